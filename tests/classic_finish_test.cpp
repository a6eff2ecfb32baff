// finish_save_mp4_file: a file written in fragments, whole or cut off by a crash, becomes a
// classic MP4 (index in front, no fragments) holding exactly the packets its complete
// fragments held; anything else is left as it was. The box-level path takes every file a
// recording writes and gives what the remux gives; what it declines the remux finishes.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "finish/classic_finish.h"
#include "finish/fragments_to_classic.h"
#include "finish/in_place_finish.h"
#include "library_output.h"
#include "media/classic_remux.h"
#include "media/save_mp4_output.h"
#include "media_file.h"
#include "mp4/classic_moov.h"
#include "mp4/layout.h"
#include "temp_dir.h"
#include "vodevidedazod.h"

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name)
{
    return std::string(VDZ_FIXTURE_DIR) + "/" + name;
}

// The muxer options a recording writes its files with (control/option_sets.cpp).
void set_recording_options(AVDictionary** options)
{
    av_dict_set(options, "movflags", kRecordingMovflags, 0);
    av_dict_set(options, "frag_duration", "1000000", 0);
    av_dict_set(options, "flush_packets", "1", 0);
}

// Stream-copies source into a fragmented MP4 as a recording writes one.
bool write_fragmented(const std::string& source, const std::string& path)
{
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, source.c_str(), nullptr, nullptr) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(
        in, [](AVFormatContext* c) { avformat_close_input(&c); });
    AVFormatContext* out = nullptr;
    if (avformat_find_stream_info(in, nullptr) < 0 ||
        avformat_alloc_output_context2(&out, nullptr, "mp4", path.c_str()) < 0) {
        return false;
    }
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> output(out, [](AVFormatContext* c) {
        avio_closep(&c->pb);
        avformat_free_context(c);
    });
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(out, nullptr);
        avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar);
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
    }
    AVDictionary* options = nullptr;
    set_recording_options(&options);
    const bool opened = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
                        avformat_write_header(out, &options) >= 0;
    av_dict_free(&options);
    if (!opened) {
        return false;
    }
    AVPacket* packet = av_packet_alloc();
    bool ok = true;
    while (ok && av_read_frame(in, packet) >= 0) {
        av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base,
                             out->streams[packet->stream_index]->time_base);
        packet->pos = -1;
        ok = av_interleaved_write_frame(out, packet) >= 0;
    }
    av_packet_free(&packet);
    return ok && av_write_trailer(out) >= 0;
}

// Writes source into a fragmented MP4 through the library's own output, with the options a
// recording's files get: the files the recorder itself writes.
bool write_by_library(const std::string& source, const std::string& path)
{
    InputWrapper in;
    init_input(&in, source.c_str());
    std::unique_ptr<InputWrapper, void (*)(InputWrapper*)> input(&in, close_input);
    return open_and_probe(&in) == 0 && write_with_library_output(&in, path);
}

std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void cut_at(const std::string& path, uintmax_t bytes)
{
    fs::resize_file(path, bytes);
}

// Stream by stream: a classic file may interleave the streams other than its fragments did.
void expect_same_packets(const MediaFile& gotFile, const MediaFile& wantFile)
{
    ASSERT_EQ(gotFile.streams.size(), wantFile.streams.size());
    for (size_t s = 0; s < gotFile.streams.size(); ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        EXPECT_EQ(av_cmp_q(gotFile.streams[s].timeBase, wantFile.streams[s].timeBase), 0);
        const std::vector<PacketInfo> got = gotFile.packetsOf(static_cast<int>(s));
        const std::vector<PacketInfo> want = wantFile.packetsOf(static_cast<int>(s));
        ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_EQ(got[i].stream, want[i].stream);
        EXPECT_EQ(got[i].pts, want[i].pts);
        EXPECT_EQ(got[i].dts, want[i].dts);
        // A classic index stores a duration as the step to the next dts; a fragment may say
        // otherwise (a source whose timestamps jitter), and only then may they differ. With
        // several streams the last frame ends where the movie's edit ends.
        const bool last = i + 1 == want.size();
        if ((last && wantFile.streams.size() == 1) || (!last && want[i + 1].dts - want[i].dts == want[i].duration)) {
            EXPECT_EQ(got[i].duration, want[i].duration);
        }
        EXPECT_EQ(got[i].key, want[i].key);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].dataHash, want[i].dataHash);
        }
    }
}

struct Box {
    std::string type;
    int64_t start, end;
};

std::vector<Box> top_level_boxes(const std::string& bytes)
{
    std::vector<Box> boxes;
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t size = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3];
        if (size < 8) {
            break;
        }
        boxes.push_back({bytes.substr(at + 4, 4), static_cast<int64_t>(at), static_cast<int64_t>(at + size)});
        at += size;
    }
    return boxes;
}

// The last fragment's two boxes.
struct Fragment {
    Box moof, mdat;
};

Fragment last_fragment(const std::string& path)
{
    const std::vector<Box> boxes = top_level_boxes(contents(path));
    const auto moof = std::find_if(boxes.rbegin(), boxes.rend(), [](const Box& b) { return b.type == "moof"; });
    if (moof == boxes.rend() || moof == boxes.rbegin()) {
        return {};
    }
    return {*moof, *std::prev(moof)};
}

// The file with only its packets that lie wholly before byte `end`.
MediaFile packets_before(const MediaFile& full, int64_t end)
{
    MediaFile kept = full;
    kept.packets.clear();
    for (const PacketInfo& p : full.packets) {
        if (p.pos + p.size <= end) {
            kept.packets.push_back(p);
        }
    }
    return kept;
}

// Classic form: ftyp first, one moov before the media data, no fragment.
void expect_classic(const std::string& path)
{
    const std::vector<std::string> boxes = mp4_top_level_boxes(path);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front(), "ftyp");
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    EXPECT_LT(moov, mdat);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_EQ(std::find(boxes.begin(), boxes.end(), "moof"), boxes.end());
}

enum class BoxLevel { kCopy, kInPlace };

// Finishes the fragmented file at path both ways, beside it, and requires the box-level path
// (copying the samples, or in place on a copy of the file) to have taken it and to give the
// remux's packets exactly, durations included.
void expect_box_level_as_remux(const std::string& path, BoxLevel how = BoxLevel::kCopy)
{
    const std::string boxes = path + ".boxes";
    const std::string remuxed = path + ".remuxed";
    if (how == BoxLevel::kInPlace) {
        fs::copy_file(path, boxes);
        ASSERT_EQ(finish_in_place(boxes), 1) << "the in-place path declined the file";
    } else {
        ASSERT_EQ(write_classic_from_fragments(path, boxes), 1) << "the box-level path declined the file";
    }
    Mp4Layout layout;
    ASSERT_EQ(read_file_layout(path, layout), 0);
    ASSERT_GE(write_classic_by_remux(path, remuxed, layout), 0);
    expect_classic(boxes);
    const MediaFile got = read_media_file(boxes);
    const MediaFile want = read_media_file(remuxed);
    ASSERT_TRUE(got.ok);
    ASSERT_TRUE(want.ok);
    EXPECT_EQ(got.startSeconds, want.startSeconds);
    ASSERT_EQ(got.streams.size(), want.streams.size());
    for (size_t s = 0; s < got.streams.size(); ++s) {
        SCOPED_TRACE("stream " + std::to_string(s));
        EXPECT_EQ(got.streams[s].codec, want.streams[s].codec);
        EXPECT_EQ(got.streams[s].extradataSize, want.streams[s].extradataSize);
        EXPECT_EQ(av_cmp_q(got.streams[s].timeBase, want.streams[s].timeBase), 0);
        const std::vector<PacketInfo> a = got.packetsOf(static_cast<int>(s));
        const std::vector<PacketInfo> b = want.packetsOf(static_cast<int>(s));
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE("packet " + std::to_string(i));
            EXPECT_EQ(a[i].pts, b[i].pts);
            EXPECT_EQ(a[i].dts, b[i].dts);
            EXPECT_EQ(a[i].duration, b[i].duration);
            EXPECT_EQ(a[i].key, b[i].key);
            EXPECT_EQ(a[i].size, b[i].size);
            EXPECT_EQ(a[i].dataHash, b[i].dataHash);
        }
    }
    EXPECT_EQ(decode_video(boxes), decode_video(remuxed));
    fs::remove(boxes);
    fs::remove(remuxed);
}

struct Source {
    const char* name;
    const char* fixture;
    bool sameTimeBases;  // an MP4 source: its packets compare one for one
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

class FinishWholeFile : public testing::TestWithParam<Source> {};

TEST_P(FinishWholeFile, BecomesClassicWithTheSamePacketsAndStartTimeZero)
{
    struct Writer {
        const char* name;
        bool (*write)(const std::string& source, const std::string& path);
        bool keepsTimestamps;  // the library's output moves the first keyframe to 0
    };
    for (const Writer writer : {Writer{"muxed as a recording is", write_fragmented, true},
                                Writer{"written by the library's output", write_by_library, false}}) {
        SCOPED_TRACE(writer.name);
        TempDir dir;
        const std::string path = dir.file("cam_1700000000.mp4");
        ASSERT_TRUE(writer.write(fixture(GetParam().fixture), path));
        const MediaFile fragmented = read_media_file(path);
        ASSERT_TRUE(fragmented.ok);
        const std::vector<std::string> before = mp4_top_level_boxes(path);
        ASSERT_NE(std::find(before.begin(), before.end(), "moof"), before.end());
        expect_box_level_as_remux(path);
        if (!writer.keepsTimestamps) {
            // The library's own output keeps room for the index: the close finishes in place.
            expect_box_level_as_remux(path, BoxLevel::kInPlace);
        }

        ASSERT_EQ(finish_save_mp4_file(path.c_str()), 1);
        expect_classic(path);
        const MediaFile classic = read_media_file(path);
        ASSERT_TRUE(classic.ok);
        expect_same_packets(classic, fragmented);
        if (GetParam().sameTimeBases && writer.keepsTimestamps) {
            expect_same_packets(classic, read_media_file(fixture(GetParam().fixture)));
        }
        EXPECT_EQ(classic.startSeconds, 0);
        // Every frame shows: the index's durations end the track after its last frame.
        EXPECT_EQ(decode_video(path), static_cast<int>(classic.packetsOf(classic.videoStream()).size()));
        EXPECT_EQ(dir.files(), std::vector<std::string>{path}) << "a temporary file was left";

        // Finished once is finished: a second call leaves the file as it is.
        const std::string finished = contents(path);
        EXPECT_EQ(finish_save_mp4_file(path.c_str()), 0);
        EXPECT_EQ(contents(path), finished);
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, FinishWholeFile,
                         testing::Values(Source{"KeyframeEverySecond", "video_only.mkv", false},
                                         Source{"BFrames", "bframes.mp4", true},
                                         Source{"HevcBFrames", "hevc_bframes.mp4", true},
                                         Source{"FourSecondGop", "gop100.mkv", false},
                                         Source{"AudioAndVideo", "audio_video.mkv", false}),
                         [](const testing::TestParamInfo<Source>& info) { return info.param.name; });

// A crash leaves the last fragment cut off anywhere: in its media data, in its header, or
// right after the previous fragment. The finished file holds exactly the frames before it.
TEST(FinishCrashedFile, KeepsEveryCompleteSampleAndNothingOfTheCutOffOne)
{
    TempDir dir;
    const std::string whole = dir.file("whole.mp4");
    ASSERT_TRUE(write_fragmented(fixture("bframes.mp4"), whole));
    const MediaFile full = read_media_file(whole);
    ASSERT_TRUE(full.ok);
    const Fragment last = last_fragment(whole);
    const Box& lastMoof = last.moof;
    const Box& lastMdat = last.mdat;
    ASSERT_EQ(lastMdat.type, "mdat");
    struct Cut {
        const char* where;
        int64_t at;
        bool headerSurvives;
    };
    for (const Cut cut : {Cut{"in the media data", (lastMdat.start + lastMdat.end) / 2, true},
                          Cut{"in the fragment's header", lastMoof.start + 20, false},
                          Cut{"right after the fragment before", lastMoof.start, false}}) {
        SCOPED_TRACE(cut.where);
        const std::string path = dir.file("cam_1700000001.mp4");
        fs::copy_file(whole, path, fs::copy_options::overwrite_existing);
        cut_at(path, static_cast<uintmax_t>(cut.at));
        expect_box_level_as_remux(path);
        ASSERT_EQ(finish_save_mp4_file(path.c_str()), 1);
        expect_classic(path);
        const MediaFile finished = read_media_file(path);
        ASSERT_TRUE(finished.ok);
        // Every sample that lay wholly before the cut in a fragment whose header survived.
        const MediaFile expected = packets_before(full, cut.headerSurvives ? cut.at : std::min(cut.at, lastMoof.start));
        ASSERT_GT(expected.packets.size(), 25u);
        ASSERT_LT(expected.packets.size(), full.packets.size());
        expect_same_packets(finished, expected);
        EXPECT_EQ(finished.startSeconds, 0);
        EXPECT_TRUE(finished.packets.front().key);
        EXPECT_EQ(decode_video(path), static_cast<int>(expected.packets.size()));
    }
}

// A kill may stop the in-place finish after any of its writes. At each such point the file
// plays with every frame the fragments held, and finishing it then gives, byte for byte, the
// file an uninterrupted finish gives.
TEST(FinishInPlaceKilled, PlaysAtEveryWriteAndIsCompletedByTheNextFinish)
{
    for (const char* source : {"bframes.mp4", "audio_video.mkv"}) {
        SCOPED_TRACE(source);
        TempDir dir;
        const std::string fragments = dir.file("fragments.mp4");
        ASSERT_TRUE(write_by_library(fixture(source), fragments));
        const MediaFile fragmented = read_media_file(fragments);
        ASSERT_TRUE(fragmented.ok);
        const std::string uninterrupted = dir.file("uninterrupted.mp4");
        fs::copy_file(fragments, uninterrupted);
        ASSERT_EQ(finish_in_place(uninterrupted), 1);
        const std::string finished = contents(uninterrupted);

        const std::string path = dir.file("cam_1700000004.mp4");
        bool reachedTheEnd = false;
        for (int k = 0; !reachedTheEnd && k < 1000; ++k) {
            SCOPED_TRACE("stopped after " + std::to_string(k) + " writes");
            fs::copy_file(fragments, path, fs::copy_options::overwrite_existing);
            ASSERT_EQ(finish_in_place(path, k), 1);
            reachedTheEnd = contents(path) == finished;
            const MediaFile stopped = read_media_file(path);
            ASSERT_TRUE(stopped.ok);
            ASSERT_FALSE(stopped.packets.empty());
            EXPECT_TRUE(stopped.packets.front().key);
            expect_same_packets(stopped, fragmented);
            EXPECT_EQ(decode_video(path), static_cast<int>(fragmented.packetsOf(fragmented.videoStream()).size()));

            EXPECT_EQ(finish_save_mp4_file(path.c_str()), reachedTheEnd ? 0 : 1);
            EXPECT_TRUE(contents(path) == finished) << "not the file an uninterrupted finish gives";
        }
        EXPECT_TRUE(reachedTheEnd);
    }
}

// The in-place path takes a file that kept room for its index, also when a crash or a power
// cut left its last fragment cut off, or zeros where a fragment's write never reached the
// disk: the samples before stay where they are, indexed, and the rest lies inside the one
// mdat. A file without the room is left untouched for the copy path, which finishes it.
TEST(FinishInPlace, TakesFilesWithRoomWhateverTheirEndAndLeavesTheOthersToTheCopy)
{
    TempDir dir;
    const std::string whole = dir.file("whole.mp4");
    ASSERT_TRUE(write_by_library(fixture("bframes.mp4"), whole));
    const MediaFile full = read_media_file(whole);
    ASSERT_TRUE(full.ok);
    const Fragment last = last_fragment(whole);
    const Box& lastMoof = last.moof;
    const Box* mdat = &last.mdat;
    ASSERT_EQ(mdat->type, "mdat");
    struct Case {
        const char* name;
        int64_t keptBefore;  // samples wholly before it are kept
        void (*damage)(const std::string& path, const Box& moof, const Box& mdat);
    };
    for (const Case c : {Case{"cut off in its last media data", (mdat->start + mdat->end) / 2,
                              [](const std::string& path, const Box&, const Box& m) {
                                  cut_at(path, static_cast<uintmax_t>((m.start + m.end) / 2));
                              }},
                         Case{"its last fragment's write lost, a later one on the disk", lastMoof.start,
                              [](const std::string& path, const Box& moof, const Box& m) {
                                  std::string bytes = contents(path);
                                  std::fill(bytes.begin() + moof.start, bytes.begin() + m.end, '\0');
                                  std::ofstream(path, std::ios::binary | std::ios::trunc)
                                      << bytes << bytes.substr(static_cast<size_t>(moof.start));
                              }}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("cam_1700000005.mp4");
        fs::copy_file(whole, path, fs::copy_options::overwrite_existing);
        c.damage(path, lastMoof, *mdat);
        const auto bytes = fs::file_size(path);
        ASSERT_EQ(finish_in_place(path), 1);
        EXPECT_EQ(fs::file_size(path), bytes) << "in place, nothing is copied or cut";
        expect_classic(path);
        const MediaFile expected = packets_before(full, c.keptBefore);
        ASSERT_GT(expected.packets.size(), 25u);
        ASSERT_LT(expected.packets.size(), full.packets.size());
        const MediaFile finished = read_media_file(path);
        ASSERT_TRUE(finished.ok);
        expect_same_packets(finished, expected);
        EXPECT_EQ(decode_video(path), static_cast<int>(expected.packets.size()));
        EXPECT_EQ(finish_save_mp4_file(path.c_str()), 0);
    }

    const std::string path = dir.file("cam_1700000006.mp4");
    ASSERT_TRUE(write_fragmented(fixture("bframes.mp4"), path));
    const std::string before = contents(path);
    EXPECT_EQ(finish_in_place(path), 0);
    EXPECT_TRUE(contents(path) == before) << "the declined file was changed";
    ASSERT_EQ(finish_save_mp4_file(path.c_str()), 1);
    expect_classic(path);
    const MediaFile classic = read_media_file(path);
    ASSERT_TRUE(classic.ok);
    EXPECT_TRUE(classic.packets.front().key);
    EXPECT_EQ(classic.startSeconds, 0);
}

// A trun flag this path does not know, which the demuxer passes over: the box-level path
// declines the file rather than guess at its layout, and the remux finishes it.
TEST(FinishDeclinedFile, FallsBackToTheRemux)
{
    TempDir dir;
    const std::string path = dir.file("cam_1700000003.mp4");
    ASSERT_TRUE(write_fragmented(fixture("video_only.mkv"), path));
    const MediaFile fragmented = read_media_file(path);
    std::string bytes = contents(path);
    const size_t trun = bytes.find("trun");
    ASSERT_NE(trun, std::string::npos);
    bytes[trun + 7] = static_cast<char>(bytes[trun + 7] | 0x02);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    EXPECT_EQ(write_classic_from_fragments(path, path + ".boxes"), 0);
    EXPECT_FALSE(fs::exists(path + ".boxes"));
    ASSERT_EQ(finish_save_mp4_file(path.c_str()), 1);
    expect_classic(path);
    const MediaFile classic = read_media_file(path);
    ASSERT_TRUE(classic.ok);
    expect_same_packets(classic, fragmented);
    EXPECT_EQ(dir.files(), std::vector<std::string>{path});
}

// Offsets past 4 GiB take the 64-bit table; below it, the 32-bit one.
TEST(ChunkOffsetBox, TakesCo64OnlyForOffsetsBeyond32Bits)
{
    struct Case {
        std::vector<uint64_t> offsets;
        std::string type;
        size_t entryBytes;
    };
    for (const Case& c : {Case{{40, 0xffffffffull}, "stco", 4}, Case{{40, 0x100000000ull, 0x123456789abull}, "co64", 8}}) {
        SCOPED_TRACE(c.type);
        const std::vector<unsigned char> box = chunk_offset_box(c.offsets);
        ASSERT_EQ(box.size(), 16 + c.entryBytes * c.offsets.size());
        EXPECT_EQ(std::string(box.begin() + 4, box.begin() + 8), c.type);
        EXPECT_EQ((size_t(box[0]) << 24 | size_t(box[1]) << 16 | size_t(box[2]) << 8 | box[3]), box.size());
        EXPECT_EQ(box[15], c.offsets.size());
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            uint64_t value = 0;
            for (size_t b = 0; b < c.entryBytes; ++b) {
                value = value << 8 | box[16 + i * c.entryBytes + b];
            }
            EXPECT_EQ(value, c.offsets[i]) << "entry " << i;
        }
    }
}

struct Unfinishable {
    const char* name;
    void (*make)(const std::string& path, const std::string& whole);
    int result;  // 0: classic already; AVERROR(ENODATA); 1 for any other negative value
};

void PrintTo(const Unfinishable& u, std::ostream* os) { *os << u.name; }

class FinishLeavesAlone : public testing::TestWithParam<Unfinishable> {};

TEST_P(FinishLeavesAlone, FilesItCannotOrNeedNotFinish)
{
    TempDir dir;
    const std::string whole = dir.file("whole.fragments");
    ASSERT_TRUE(write_fragmented(fixture("video_only.mkv"), whole));
    const std::string path = dir.file("cam_1700000002.mp4");
    GetParam().make(path, whole);
    const bool exists = fs::exists(path);
    const std::string before = exists ? contents(path) : "";

    testing::internal::CaptureStdout();
    const int result = finish_save_mp4_file(path.c_str());
    const std::string said = testing::internal::GetCapturedStdout();
    if (GetParam().result == 1) {
        EXPECT_LT(result, 0);
        EXPECT_NE(result, AVERROR(ENODATA));
    } else {
        EXPECT_EQ(result, GetParam().result);
    }
    // A refusal says what it refused and why, on one line.
    if (result < 0) {
        EXPECT_EQ(said.rfind("Could not finish " + path + ": ", 0), 0u) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
        EXPECT_EQ(said, "");
    }
    EXPECT_EQ(fs::exists(path), exists);
    if (exists) {
        EXPECT_EQ(contents(path), before);
    }
    EXPECT_FALSE(fs::exists(path + VDZ_FINISHING_SUFFIX));
}

INSTANTIATE_TEST_SUITE_P(
    Files, FinishLeavesAlone,
    testing::Values(
        Unfinishable{"Classic",
                     [](const std::string& p, const std::string& w) {
                         fs::copy_file(w, p);
                         ASSERT_EQ(finish_save_mp4_file(p.c_str()), 1);
                     },
                     0},
        Unfinishable{"Empty", [](const std::string& p, const std::string&) { std::ofstream{p}; }, AVERROR(ENODATA)},
        Unfinishable{"CutInItsIndex",
                     [](const std::string& p, const std::string& w) {
                         fs::copy_file(w, p);
                         cut_at(p, 200);
                     },
                     AVERROR(ENODATA)},
        Unfinishable{"IndexButNoFragment",
                     [](const std::string& p, const std::string& w) {
                         fs::copy_file(w, p);
                         const std::string bytes = contents(p);
                         cut_at(p, bytes.find("moof") - 4);
                     },
                     AVERROR(ENODATA)},
        Unfinishable{"OnlyTheRoomForItsIndex",
                     [](const std::string& p, const std::string&) {
                         // Stopped before its first fragment: the room kept at the front, cut short.
                         std::ofstream(p, std::ios::binary) << std::string("\0\1\0\0free", 8) << std::string(100, '\0');
                     },
                     AVERROR(ENODATA)},
        Unfinishable{"ClassicCutInsideItsIndex",
                     [](const std::string& p, const std::string& w) {
                         fs::copy_file(w, p);
                         ASSERT_EQ(finish_save_mp4_file(p.c_str()), 1);
                         cut_at(p, contents(p).find("moov") + 100);
                     },
                     AVERROR(ENODATA)},
        Unfinishable{"NotAnMp4", [](const std::string& p, const std::string&) { std::ofstream{p} << "not a video"; }, 1},
        Unfinishable{"ZeroFilled",
                     [](const std::string& p, const std::string&) {
                         std::ofstream(p, std::ios::binary) << std::string(256 * 1024, '\0');
                     },
                     1},
        Unfinishable{"RandomBytes",
                     [](const std::string& p, const std::string&) {
                         std::string bytes(256 * 1024, '\0');
                         uint32_t x = 2463534242u;
                         for (char& c : bytes) {
                             x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                             c = static_cast<char>(x);
                         }
                         std::ofstream(p, std::ios::binary) << bytes;
                     },
                     1},
        Unfinishable{"ForeignVideo", [](const std::string& p, const std::string&) { fs::copy_file(fixture("video_only.mkv"), p); },
                     1},
        Unfinishable{"Missing", [](const std::string&, const std::string&) {}, 1}),
    [](const testing::TestParamInfo<Unfinishable>& info) { return info.param.name; });

// A classic file whose index names samples past its end (the size of an older release's
// finish lost to a power cut): damaged, not finished. It is rebuilt by a copy, with the
// samples that are there, and the next finish takes it as finished.
TEST(FinishClassicFile, AnIndexPastTheEndIsRebuiltWithTheFramesThatAreThere)
{
    TempDir dir;
    const std::string path = dir.file("cam_1700000007.mp4");
    ASSERT_TRUE(write_by_library(fixture("bframes.mp4"), path));
    ASSERT_EQ(finish_save_mp4_file(path.c_str()), 1);
    const MediaFile full = read_media_file(path);
    ASSERT_TRUE(full.ok);
    const int64_t cut = static_cast<int64_t>(fs::file_size(path)) * 2 / 3;
    cut_at(path, static_cast<uintmax_t>(cut));
    const MediaFile expected = packets_before(full, cut);
    ASSERT_GT(expected.packets.size(), 25u);

    testing::internal::CaptureStdout();
    ASSERT_EQ(finish_save_mp4_file(path.c_str()), 1);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find(path + ": its index named samples past its end; rebuilt with the " +
                        std::to_string(expected.packets.size()) + " frames in it"),
              std::string::npos)
        << said;
    expect_classic(path);
    const MediaFile rebuilt = read_media_file(path);
    ASSERT_TRUE(rebuilt.ok);
    ASSERT_EQ(rebuilt.packets.size(), expected.packets.size());
    for (size_t i = 0; i < expected.packets.size(); ++i) {
        EXPECT_EQ(rebuilt.packets[i].pts, expected.packets[i].pts);
        EXPECT_EQ(rebuilt.packets[i].dataHash, expected.packets[i].dataHash);
    }
    EXPECT_EQ(decode_video(path), static_cast<int>(expected.packets.size()));
    EXPECT_EQ(finish_save_mp4_file(path.c_str()), 0);
    EXPECT_EQ(dir.files(), std::vector<std::string>{path});
}

TEST(FinishSaveMp4File, NullOrEmptyPathIsRefused)
{
    EXPECT_EQ(finish_save_mp4_file(nullptr), AVERROR(EINVAL));
    EXPECT_EQ(finish_save_mp4_file(""), AVERROR(EINVAL));
}

}  // namespace
