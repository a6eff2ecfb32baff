// The output half of the media layer: files written through init_output, open_output,
// write_frame and close_output, then read back with libavformat.
#include <algorithm>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "fixtures.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "descriptors_used_up.h"
#include "media_file.h"
#include "temp_dir.h"
#include "test_camera.h"
#include "vodevidedazod.h"

namespace {

struct PacketDeleter {
    // av_packet_free takes the address of a pointer and nulls it; here that is the by-value
    // parameter, so only the local copy changes. The packet's reference to its data goes with it.
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

// An opened and probed input, read packet by packet.
struct Source {
    InputWrapper in;
    // A constructor cannot carry a failed ASSERT to the test, so the outcome is kept in ok for the
    // test to check. The destructor closes the input whether or not it opened.
    explicit Source(const std::string& url)
    {
        init_input(&in, url.c_str());
        ok = open_and_probe(&in) == 0;
    }
    ~Source() { close_input(&in); }
    // Each call allocates a packet of its own, so one that a test keeps is not overwritten by the
    // next read. Any negative result, at the end or on an error, gives nullptr, which is what ends
    // the tests' while loops.
    Packet next()
    {
        Packet packet(av_packet_alloc());
        return read_input(&in, packet.get()) >= 0 ? std::move(packet) : nullptr;
    }
    // The next packet of the video stream that is (or is not) a keyframe.
    Packet nextVideo(bool key)
    {
        // Packets that do not match are read and dropped, so each call moves the source forward
        // for good: asking for a keyframe also discards every other packet in front of it.
        while (Packet p = next()) {
            if (p->stream_index == in.videoIndex && ((p->flags & AV_PKT_FLAG_KEY) != 0) == key) {
                return p;
            }
        }
        return nullptr;
    }
    bool ok = false;
};

// Borrows the Source it is built from: init_output gets a pointer to its input. Declare the Source
// first in a test, so that it is destroyed last.
struct Output {
    OutputWrapper out;
    // Only prepares the output; the test calls open_output itself to check its result. A list
    // given by the caller replaces the default one entirely, so a test that passes just a
    // timescale runs without faststart.
    Output(Source& source, const std::string& path,
           const std::vector<std::pair<std::string, std::string>>& options = {{"movflags", "faststart"},
                                                                             {"vcodec", "copy"}})
    {
        init_output(&out, &source.in, path.c_str());
        for (const auto& option : options) {
            set_avdic(&out.options, option.first.c_str(), option.second.c_str());
        }
    }
    ~Output() { close(); }
    // May be called more than once. Tests close early to read the finished file back, and the
    // destructor then finds nothing left to do; when an ASSERT leaves the test before that, the
    // destructor does the closing.
    void close()
    {
        if (!closed) {
            close_output(&out);
            closed = true;
        }
    }
    bool closed = false;
};

// The sound keeps its distance from the pictures: it is rebased on the video keyframe's
// time, not on its own first packet, so it starts a little after the pictures, as the camera
// sent it; and none from before the keyframe is written.
TEST(OutputWrapper, FileStartsAtTheFirstVideoKeyframeWithTheSoundInStepWithIt)
{
    TempDir dir;
    Source source(fixture("audio_video.mkv"));  // audio at index 0, video at 1
    ASSERT_TRUE(source.ok);
    const std::string path = dir.file("out.mp4");
    Output output(source, path);
    ASSERT_EQ(open_output(&output.out), 0);

    // Skip into the stream so that audio and a non-key video frame come before a keyframe.
    Packet first_key = source.nextVideo(true);
    // This keyframe is read but never fed. Writing therefore begins among frames 1 to 24, which
    // depend on it, and the gate has to stay shut until frame 25.
    ASSERT_NE(first_key, nullptr);
    int videoWritten = 0;
    int skipped = 0;
    double keySeconds = -1;
    double firstSoundSeconds = -1;  // the first sound packet at or after the keyframe
    while (Packet p = source.next()) {
        // State and packet fields are copied before write_frame, because a packet that is written
        // loses its contents to the muxer. The earlier value of started is what identifies the
        // very packet that opened the gate.
        const bool wasStarted = output.out.started != 0;
        const int stream = p->stream_index;
        const int64_t pts = p->pts;
        const int size = p->size;
        // Each stream counts in its own time base, so seconds are what make a sound packet
        // comparable with the keyframe.
        const double seconds = static_cast<double>(pts) * av_q2d(source.in.fmtCtx->streams[stream]->time_base);
        if (stream == 1 && !wasStarted && (p->flags & AV_PKT_FLAG_KEY)) {
            // Set by the keyframe that finds the gate still shut. Sound read after it but stamped
            // earlier does not count as the first sound, hence the comparison of times below and
            // not just of reading order.
            keySeconds = seconds;
        } else if (stream == 0 && keySeconds >= 0 && firstSoundSeconds < 0 && seconds >= keySeconds) {
            firstSoundSeconds = seconds;
        }
        // Zero or more is expected for a packet that is held back as well as for one that is
        // written; holding back is no error.
        EXPECT_GE(write_frame(&output.out, p.get()), 0);
        if (!output.out.started) {
            // Held back untouched: still the owner's, with its data and timestamps.
            EXPECT_EQ(p->pts, pts);
            EXPECT_EQ(p->size, size);
            EXPECT_NE(p->data, nullptr);
            ++skipped;
        } else {
            EXPECT_TRUE(wasStarted || stream == 1);  // the gate opens on a video keyframe
            videoWritten += stream == 1 ? 1 : 0;
        }
    }
    output.close();
    EXPECT_GT(skipped, 0);

    const MediaFile file = read_media_file(path);
    ASSERT_TRUE(file.ok);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.streams[0].codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(file.streams[1].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(file.streams[1].width, 160);
    EXPECT_EQ(file.streams[1].height, 120);
    const std::vector<PacketInfo> video = file.packetsOf(1);
    ASSERT_FALSE(video.empty());
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(video.front().pts, 0);
    EXPECT_EQ(video.front().dts, 0);
    ASSERT_GE(firstSoundSeconds, keySeconds);
    const double soundStarts = file.firstSeconds(0);
    EXPECT_NEAR(soundStarts, firstSoundSeconds - keySeconds, 0.001);
    // If both began at the same moment, a sound track rebased on its own first packet would pass
    // the check above as well. This makes sure the fixture can tell the two apart.
    EXPECT_GT(soundStarts, 0) << "the fixture's sound does not start with the keyframe";
    EXPECT_EQ(static_cast<int>(video.size()), videoWritten);
    EXPECT_EQ(videoWritten, 75);  // frames 25 to 99 of the fixture

    // faststart: the index is in front of the media data.
    const std::vector<std::string> boxes = mp4_top_level_boxes(path);
    const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
    const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
    ASSERT_NE(moov, boxes.end());
    ASSERT_NE(mdat, boxes.end());
    // Both are iterators into the same vector, so comparing them compares the positions of the
    // boxes in the file.
    EXPECT_LT(moov, mdat);

    EXPECT_EQ(decode_video(path, nullptr, 1), 1);
}

// A second video stream begins at a keyframe of its own, shown where it belongs beside the
// first stream's pictures; what it sent before that keyframe is left out, not written to
// decode as garbage.
TEST(OutputWrapper, ASecondVideoStreamBeginsAtItsOwnKeyframeInStepWithTheFirst)
{
    TempDir dir;
    Source source(fixture("two_video.mkv"));  // both GOP 25, keyframes at 0, 1 s, 2 s, ...
    ASSERT_TRUE(source.ok);
    const std::string path = dir.file("out.mp4");
    Output output(source, path);
    ASSERT_EQ(open_output(&output.out), 0);
    bool droppedItsKeyframe = false;
    int leftOut = 0;
    while (Packet p = source.next()) {
        const bool key = (p->flags & AV_PKT_FLAG_KEY) != 0;
        if (p->stream_index == 1 && key && !droppedItsKeyframe) {
            droppedItsKeyframe = true;  // as if it had been sent before the recording began
            continue;
        }
        // The input counts in milliseconds and the second keyframe is at 1000. With 25 frames to
        // the second, the frames that lost their keyframe are those at 40, 80, ... 960, which
        // makes the 24 expected below.
        const bool before = p->stream_index == 1 && !key && p->pts < 1000;
        const int64_t pts = p->pts;
        EXPECT_GE(write_frame(&output.out, p.get()), 0);
        if (before) {
            EXPECT_EQ(p->pts, pts) << "written, or its timestamps changed";
            ++leftOut;
        }
    }
    output.close();
    EXPECT_EQ(leftOut, 24);
    const MediaFile file = read_media_file(path);
    ASSERT_TRUE(file.ok);
    ASSERT_EQ(file.streams.size(), 2u);
    EXPECT_EQ(file.packetsOf(0).front().pts, 0);
    const std::vector<PacketInfo> second = file.packetsOf(1);
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(second.front().key);
    // Not zero: both streams share the origin set by the first stream's keyframe at 0, so a
    // picture taken at 1 s stays at 1 s.
    EXPECT_NEAR(file.firstSeconds(1), 1.0, 0.001);
}

TEST(OutputWrapper, PtsAndDtsShareOneOriginThatPresentsTheKeyframeAtZero)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));  // video time base 1/1000
    ASSERT_TRUE(source.ok);
    const std::string path = dir.file("out.mp4");
    // A timescale of 1000 makes an output tick equal to an input tick, so the numbers read back
    // are the ones fed less the origin, with no rounding in between.
    Output output(source, path, {{"video_track_timescale", "1000"}});
    ASSERT_EQ(open_output(&output.out), 0);

    Packet key = source.nextVideo(true);
    // The origin for both clocks is the keyframe's pts, 12. So 12/10 becomes 0/-2, and 14/11
    // becomes 2/-1. Taking 10 as a separate origin for dts would turn the keyframe into 0/0 and
    // lose the two ticks between decoding and showing it.
    key->pts = 12;
    key->dts = 10;
    EXPECT_EQ(write_frame(&output.out, key.get()), 0);
    Packet second = source.nextVideo(false);
    second->pts = 14;
    second->dts = 11;
    EXPECT_EQ(write_frame(&output.out, second.get()), 2);
    EXPECT_EQ(output.out.firstPts[0], 12);
    EXPECT_EQ(output.out.firstDts[0], 12);
    output.close();

    const MediaFile file = read_media_file(path);
    const std::vector<PacketInfo> video = file.packetsOf(0);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].pts, 0);
    EXPECT_EQ(video[0].dts, -2);
    EXPECT_EQ(video[1].pts, 2);
    EXPECT_EQ(video[1].dts, -1);
    EXPECT_EQ(file.startSeconds, 0);
}

// Reordered frames (B-frames) as an RTSP camera sends them, in start-code form with the
// parameter sets in the stream, written from a keyframe in the middle of the stream. The
// decoder configuration the input came with (from the SDP, for a camera) may be missing or
// not parse: the file's comes from the keyframe.
struct ReorderedCase {
    const char* name;
    const char* fixture;
    std::vector<uint8_t> extradata;  // replaces the input's; {} for none, {1} to keep it
};

class ReorderedStream : public testing::TestWithParam<ReorderedCase> {};

TEST_P(ReorderedStream, IsWrittenWholeStartingWithTheKeyframeShownAtZero)
{
    TempDir dir;
    Source source(fixture(GetParam().fixture));
    ASSERT_TRUE(source.ok);
    AVCodecParameters* par = source.in.fmtCtx->streams[0]->codecpar;
    // The one-byte vector is a marker and never reaches the stream. The swap is made before
    // open_output, so the output is created while the input already carries the replaced or
    // missing configuration.
    if (GetParam().extradata != std::vector<uint8_t>{1}) {
        av_freep(&par->extradata);
        par->extradata_size = 0;
        const std::vector<uint8_t>& replaced = GetParam().extradata;
        if (!replaced.empty()) {
            // The buffer has to come from FFmpeg's allocator, because the stream's parameters own
            // it and it is freed along with them. The zeroed padding is there for bit readers that
            // run past the end, and it is not counted in extradata_size.
            par->extradata = static_cast<uint8_t*>(av_mallocz(replaced.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::copy(replaced.begin(), replaced.end(), par->extradata);
            par->extradata_size = static_cast<int>(replaced.size());
        }
    }
    const std::string path = dir.file("out.mp4");
    Output output(source, path);
    ASSERT_EQ(open_output(&output.out), 0);
    ASSERT_NE(source.nextVideo(true), nullptr);  // begin at the second keyframe
    // The capture spans the closing too, since refused packets are reported only when the file is
    // closed.
    testing::internal::CaptureStdout();
    int fed = 0;
    while (Packet p = source.next()) {
        // Decided before the call, which may change both started and the packet. A packet counts
        // if the file is under way or if it is the keyframe about to start it, so fed is the exact
        // number of samples the file must hold.
        const bool counted = output.out.started || (p->flags & AV_PKT_FLAG_KEY);
        EXPECT_GE(write_frame(&output.out, p.get()), 0);
        fed += counted ? 1 : 0;
    }
    output.close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing refused

    const MediaFile file = read_media_file(path);
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.startSeconds, 0);
    EXPECT_GT(file.streams[0].extradataSize, 0);
    const std::vector<PacketInfo> video = file.packetsOf(0);
    ASSERT_EQ(static_cast<int>(video.size()), fed);
    EXPECT_EQ(fed, 75);
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(video.front().pts, 0);
    EXPECT_LT(video.front().dts, 0);  // decoded before it is shown: the B-frames come between
    // The muxer refuses a packet whose dts does not increase or whose pts lies before its dts.
    // Checking the same two rules in the file shows that rebasing and filling in timestamps kept
    // them for every sample.
    for (size_t i = 1; i < video.size(); ++i) {
        EXPECT_GT(video[i].dts, video[i - 1].dts) << i;
        EXPECT_GE(video[i].pts, video[i].dts) << i;
    }
    // Timestamps and sample counts can be right even with a useless decoder configuration.
    // Decoding every frame without an error is what shows that the keyframe's parameter sets made
    // it into the file.
    const DecodedVideo decoded = decode_video_frames(path);
    EXPECT_EQ(decoded.frames, fed);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_TRUE(decoded.firstIsKey);
    EXPECT_EQ(decoded.firstPts, 0);
}

// Start code, then a NAL header of the codec's SPS type, then bytes that parse as nothing.
const std::vector<uint8_t> kGarbageH264{0, 0, 0, 1, 0x67, 0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1, 0x68, 0xff};
const std::vector<uint8_t> kGarbageHevc{0, 0, 0, 1, 0x42, 0x01, 0xde, 0xad, 0xbe, 0xef};

// Each codec runs with its configuration kept, removed and replaced by garbage. The names become
// part of the test names, so they must be unique and made of letters, digits or underscores only.
INSTANTIATE_TEST_SUITE_P(
    Streams, ReorderedStream,
    testing::Values(ReorderedCase{"H264", "bframes.ts", {1}}, ReorderedCase{"H264NoExtradata", "bframes.ts", {}},
                    ReorderedCase{"H264GarbageExtradata", "bframes.ts", kGarbageH264},
                    ReorderedCase{"Hevc", "hevc_bframes.ts", {1}},
                    ReorderedCase{"HevcNoExtradata", "hevc_bframes.ts", {}},
                    ReorderedCase{"HevcGarbageExtradata", "hevc_bframes.ts", kGarbageHevc}),
    [](const testing::TestParamInfo<ReorderedCase>& info) { return info.param.name; });

struct ElapsedCase {
    const char* timescale;  // the output stream's time base is 1/timescale
    int64_t inputMs;        // the second packet's offset from the keyframe, in input ticks (ms)
    int32_t expected;
};

class ElapsedTime : public testing::TestWithParam<ElapsedCase> {};

TEST_P(ElapsedTime, IsTheRebasedPtsInMillisecondsTruncated)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    ASSERT_TRUE(source.ok);
    Output output(source, dir.file("out.mp4"), {{"video_track_timescale", GetParam().timescale}});
    ASSERT_EQ(open_output(&output.out), 0);
    // The muxer may settle on a time base other than the one asked for when the header is written.
    // The expected values hold only for the requested one, so it is checked before any packet is
    // fed.
    const AVRational tb = output.out.fmtCtx->streams[0]->time_base;
    ASSERT_EQ(tb.num, 1);
    ASSERT_EQ(tb.den, std::stoi(GetParam().timescale));

    Packet key = source.nextVideo(true);
    // With the keyframe at 0 the origin is 0, and the second packet's timestamp is its offset
    // unchanged.
    key->pts = key->dts = 0;
    EXPECT_EQ(write_frame(&output.out, key.get()), 0);
    Packet next = source.nextVideo(false);
    next->pts = next->dts = GetParam().inputMs;
    EXPECT_EQ(write_frame(&output.out, next.get()), GetParam().expected);
}

// Two steps are at work: the offset is rounded to the nearest output tick, then the ticks are
// turned into milliseconds and the fraction is dropped. For 333 ms at 1/3, 0.999 of a tick becomes
// 1, which is 333.33 ms and gives 333; cutting off in the first step too would give 0.
INSTANTIATE_TEST_SUITE_P(TimeBases, ElapsedTime,
                         testing::Values(ElapsedCase{"100", 250, 250},      // pts 25 at 1/100
                                         ElapsedCase{"3", 333, 333},        // pts 1 at 1/3
                                         ElapsedCase{"1000", 4007, 4006},   // double gives 4006.99..
                                         ElapsedCase{"1000", 1000, 1000}),
                         [](const testing::TestParamInfo<ElapsedCase>& info) {
                             // The timescale alone would not do as a name, since 1000 appears
                             // twice; with the offset added the names differ, as in
                             // timescale_1000_4007.
                             return std::string("timescale_") + info.param.timescale + "_" +
                                    std::to_string(info.param.inputMs);
                         });

TEST(OutputWrapper, ElapsedTimeSaturatesBeyondThe32BitRange)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    Output output(source, dir.file("out.mp4"), {{"video_track_timescale", "1000"}});
    ASSERT_EQ(open_output(&output.out), 0);
    Packet key = source.nextVideo(true);
    key->pts = key->dts = 0;
    write_frame(&output.out, key.get());
    Packet late = source.nextVideo(false);
    // The leading int64_t makes the whole product 64 bits wide, as it is multiplied from left to
    // right. A signed 32-bit count of milliseconds ends after about 24.8 days, so the result must
    // stop at its maximum instead of wrapping to a negative number, which would read as an error.
    late->pts = late->dts = int64_t{3} * 1000 * 1000 * 1000 * 1000;  // about 95 years in
    EXPECT_EQ(write_frame(&output.out, late.get()), 2147483647);
}

TEST(OutputWrapper, RefusedPacketsAreCountedAndSaidOnceWhenTheFileIsClosed)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    const std::string path = dir.file("out.mp4");
    Output output(source, path, {{"video_track_timescale", "1000"}});
    ASSERT_EQ(open_output(&output.out), 0);
    testing::internal::CaptureStdout();

    struct Timing {
        int64_t pts, dts;
        int32_t result;
    };
    // The origin is 100, so the written dts are -100, -60 and -20. The last packet's dts of 80 is
    // above the last one accepted, 40, but below the 180 of the packet refused just before it: a
    // refusal must not move the mark that later packets are compared with. A refused packet
    // returns 0, not an error.
    const Timing timings[] = {
        {100, 0, 0},
        {140, 40, 40},
        {180, 40, 0},   // dts does not increase: refused
        {170, 180, 0},  // shown before it is decoded: refused
        {220, 80, 120},
    };
    for (const Timing& t : timings) {
        // The first entry is recognised by its address, which works only because the loop variable
        // is a reference. It needs a keyframe, as nothing else starts the file.
        Packet p = source.nextVideo(&t == timings ? true : false);
        p->pts = t.pts;
        p->dts = t.dts;
        EXPECT_EQ(write_frame(&output.out, p.get()), t.result) << t.pts;
        EXPECT_EQ(p->data, nullptr);  // it reached the muxer, which took its data
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Reading the captured text ended the first capture, so a second one is needed to show that
    // the line comes from closing and not from the refusals themselves.
    testing::internal::CaptureStdout();
    output.close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "2 packets refused in " + path + "\n");

    const std::vector<PacketInfo> video = read_media_file(path).packetsOf(0);
    ASSERT_EQ(video.size(), 3u);
    EXPECT_EQ(video[1].dts, -60);
    EXPECT_EQ(video[2].dts, -20);
}

TEST(OutputWrapper, AKeyframeWithoutDtsStartsTheFileDecodedWhereItIsShown)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    const std::string path = dir.file("out.mp4");
    Output output(source, path, {{"video_track_timescale", "1000"}});
    ASSERT_EQ(open_output(&output.out), 0);
    Packet key = source.nextVideo(true);
    key->pts = 500;
    // With no dts to go by, the keyframe's pts stands in for it. Both are 500, and less the origin
    // of 500 both become 0.
    key->dts = AV_NOPTS_VALUE;
    EXPECT_EQ(write_frame(&output.out, key.get()), 0);
    EXPECT_EQ(output.out.started, 1);
    Packet next = source.nextVideo(false);
    next->pts = 540;
    // The missing dts becomes one tick more than the last one written, 0 + 1 = 1, and not the
    // packet's own pts of 40.
    next->dts = AV_NOPTS_VALUE;  // placed right after the keyframe
    EXPECT_EQ(write_frame(&output.out, next.get()), 40);
    output.close();
    const std::vector<PacketInfo> video = read_media_file(path).packetsOf(0);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].pts, 0);
    EXPECT_EQ(video[0].dts, 0);
    EXPECT_EQ(video[1].pts, 40);
    EXPECT_EQ(video[1].dts, 1);
}

// Files may not grow past a size limit, so writing fails partway like on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with EFBIG instead,
        // so this has to come before the limit is lowered.
        previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        rlimit limit = previous;
        // Only the soft limit is lowered. An unprivileged process could not raise the hard limit
        // again, and the destructor could not restore it.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // Undone in reverse order: the limit goes first, so no write can meet it once the signal
        // has its old effect back. Both settings apply to the whole process, so keep the object's
        // scope short.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
    }

private:
    rlimit previous{};
    void (*previousHandler)(int);
};

TEST(OutputWrapper, AnotherMuxingErrorReturnsMinusOneWithItsMessage)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    Output output(source, dir.file("out.mp4"), {});
    ASSERT_EQ(open_output(&output.out), 0);
    std::vector<Packet> fixturePackets;
    while (Packet p = source.next()) {
        fixturePackets.push_back(std::move(p));
    }
    // Writes are buffered (up to 256 KiB for files), so feed the fixture again and again,
    // later each time, until the first flush meets the limit.
    int result = 0;
    int written = 0;
    testing::internal::CaptureStdout();
    {
        // Far below the write buffer's size, so the first flush already crosses it. The scope
        // begins after the file is opened and ends before the captured text is read and the output
        // is closed.
        const FileSizeLimit limit(40000);
        // The bound on the rounds makes the test fail, not run forever, if the error never comes.
        for (int64_t round = 0; round < 20 && result >= 0; ++round) {
            for (const Packet& original : fixturePackets) {
                // A clone is a new reference to the same data. write_frame may take the clone and
                // the shifted timestamps touch only the clone, so the original can be fed again in
                // the next round.
                Packet p(av_packet_clone(original.get()));
                // Each round moves on by 4000 ticks of 1/1000 s. Without the shift dts would fall
                // back at the start of a round, and those packets would be refused without adding
                // a byte to the file.
                p->pts += round * 4000;
                p->dts += round * 4000;
                result = write_frame(&output.out, p.get());
                if (result < 0) {
                    break;
                }
                ++written;
            }
        }
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, -1) << "after " << written << " packets";
    // The return value is -1 whatever went wrong; the cause, here the exceeded file size, appears
    // only in the printed code.
    EXPECT_EQ(printed, "Error muxing packet.error code " + std::to_string(AVERROR(EFBIG)) + "\n");
}

TEST(OutputWrapper, PacketsOfStreamsTheFileCannotHoldAreLeftWithTheirOwner)
{
    TempDir dir;
    Source source(fixture("seventeen_streams.mkv"));
    ASSERT_TRUE(source.ok);
    ASSERT_EQ(source.in.fmtCtx->nb_streams, 17u);
    const std::string path = dir.file("out.mp4");
    Output output(source, path);
    ASSERT_EQ(open_output(&output.out), 0);
    EXPECT_EQ(output.out.fmtCtx->nb_streams, 16u);  // streams beyond 16 are left out

    int refused = 0;
    while (Packet p = source.next()) {
        // Indexes 0 to 15 have a place in the file, so the seventeenth stream, index 16, is the
        // one left out. Its packets are passed over without an error and stay intact.
        const bool beyond = p->stream_index >= 16;
        const int64_t pts = p->pts;
        EXPECT_GE(write_frame(&output.out, p.get()), 0);
        if (beyond) {
            EXPECT_EQ(p->pts, pts);
            EXPECT_NE(p->data, nullptr);
            ++refused;
        }
    }
    output.close();
    EXPECT_GT(refused, 0);
    const MediaFile file = read_media_file(path);
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.streams.size(), 16u);
    EXPECT_EQ(file.packetsOf(0).size(), 25u);
}

struct OpenFailure {
    const char* name;
    std::string path;  // relative to the test's folder
    std::string message;
};

class OpenOutputFailure : public testing::TestWithParam<OpenFailure> {};

TEST_P(OpenOutputFailure, PrintsItsMessageAndLeavesNothingToClose)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    const std::string path = dir.file(GetParam().path);
    Output output(source, path);
    testing::internal::CaptureStdout();
    EXPECT_EQ(open_output(&output.out), -1);
    // The full path is known only once the temporary folder exists, after the cases were made, so
    // a case marks its place with %s. A message without the marker is compared as it stands.
    std::string expected = GetParam().message;
    const auto at = expected.find("%s");
    if (at != std::string::npos) {
        expected.replace(at, 2, path);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    EXPECT_EQ(output.out.fmtCtx, nullptr);
    output.close();  // no trailer on a file without header, and no leak
    EXPECT_EQ(output.out.options, nullptr);
}

// The long name alone fills VDZ_PATH_CAPACITY, so the path is too long whatever the temporary
// folder is called. It fails at an earlier stage than the missing folder does, hence the different
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenOutputFailure,
    testing::Values(OpenFailure{"MissingDirectory", "missing/out.mp4", "Could not open output URL '%s'\n"},
                    OpenFailure{"PathTooLong", std::string(VDZ_PATH_CAPACITY, 'a') + ".mp4",
                                "Could not create output context\n"}),
    [](const testing::TestParamInfo<OpenFailure>& info) { return info.param.name; });

// A path is a local file whatever it looks like, and an MP4 file whatever its extension.
// Relative names are where FFmpeg would read a protocol prefix.
TEST(OutputWrapper, EveryPathIsAnMp4FileAtThatVeryPath)
{
    TempDir dir;
    const WorkingDirectory inside(dir.path());
    // Opening an output does not create folders, so they are made beforehand. In a local path a
    // doubled slash counts as one, which is why the name with the tcp prefix ends up in these
    // folders and is listed with a single slash at the end.
    std::filesystem::create_directories("tcp:/127.0.0.1:1");
    std::filesystem::create_directories("file:sub");
    const std::vector<std::string> names = {"out.nomuxer", "pipe:x", "tcp://127.0.0.1:1/x", "file:sub/x"};
    for (const std::string& name : names) {
        Source source(fixture("video_only.mkv"));
        testing::internal::CaptureStdout();
        {
            Output output(source, name);
            ASSERT_EQ(open_output(&output.out), 0) << name;
            for (int i = 0; i < 10; ++i) {
                Packet p = source.next();
                ASSERT_GE(write_frame(&output.out, p.get()), 0);
            }
        }  // closed here: faststart opens the file again to move its index
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;  // "pipe:" is stdout
        EXPECT_EQ(mp4_top_level_boxes(name).front(), "ftyp") << name;
        EXPECT_EQ(read_media_file(name).packetsOf(0).size(), 10u) << name;
    }
    // The complete listing also shows that nothing else was left behind under another name.
    EXPECT_EQ(dir.filesBelow(), (std::vector<std::string>{"file:sub/x", "out.nomuxer", "pipe:x", "tcp:/127.0.0.1:1/x"}));
}

TEST(OutputWrapper, NoDescriptorLeftForTheFileIsSaidBeforeTheUsualMessage)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    const std::string path = dir.file("out.mp4");
    Output output(source, path);
    // googletest captures into a temporary file, which needs a descriptor itself. The capture
    // therefore starts before the descriptors run out and is read only after the inner scope has
    // given them back.
    testing::internal::CaptureStdout();
    {
        const DescriptorsUsedUp full;
        EXPECT_EQ(open_output(&output.out), -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Too many open files\nCould not open output URL '" + path + "'\n");
    EXPECT_EQ(output.out.fmtCtx, nullptr);
}

TEST(OutputWrapper, OptionsTheMuxerDoesNotUseStayUntilClose)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    Output output(source, dir.file("out.mp4"));
    ASSERT_EQ(open_output(&output.out), 0);
    ASSERT_NE(output.out.options, nullptr);
    // libavformat takes the options it recognises out of the dictionary and leaves the others. The
    // entry looked up next belongs to the dictionary, so it must not be used after close.
    EXPECT_EQ(av_dict_get(output.out.options, "movflags", nullptr, 0), nullptr);  // used
    const AVDictionaryEntry* vcodec = av_dict_get(output.out.options, "vcodec", nullptr, 0);
    ASSERT_NE(vcodec, nullptr);
    EXPECT_STREQ(vcodec->value, "copy");
    output.close();
    EXPECT_EQ(output.out.options, nullptr);
    EXPECT_EQ(output.out.fmtCtx, nullptr);
}

TEST(OutputWrapper, CloseWithoutOpenFreesOnlyTheOptions)
{
    Source source(fixture("video_only.mkv"));
    // A bare wrapper and not an Output, so that close_output runs exactly once, on something that
    // was prepared but never opened.
    OutputWrapper out;
    init_output(&out, &source.in, "/never/opened.mp4");
    set_avdic(&out.options, "movflags", "faststart");
    close_output(&out);
    EXPECT_EQ(out.options, nullptr);
    EXPECT_FALSE(std::filesystem::exists("/never/opened.mp4"));
}

TEST(OutputWrapper, WithoutAVideoStreamNothingIsEverWritten)
{
    TempDir dir;
    Source source(fixture("audio_only.mkv"));
    ASSERT_EQ(source.in.videoIndex, -1);
    Output output(source, dir.file("out.mp4"));
    ASSERT_EQ(open_output(&output.out), 0);
    int fed = 0;
    // The gate waits for a video keyframe, which cannot come here, so every packet is turned away
    // with 0 and keeps its data.
    while (Packet p = source.next()) {
        EXPECT_EQ(write_frame(&output.out, p.get()), 0);
        EXPECT_NE(p->data, nullptr);
        ++fed;
    }
    EXPECT_GT(fed, 0);
    EXPECT_EQ(output.out.started, 0);
}

TEST(OutputWrapper, KeyframeWithoutTimestampsCannotStartAFile)
{
    TempDir dir;
    Source source(fixture("video_only.mkv"));
    const std::string path = dir.file("out.mp4");
    Output output(source, path, {{"video_track_timescale", "1000"}});
    ASSERT_EQ(open_output(&output.out), 0);

    Packet untimed = source.nextVideo(true);
    // Without pts and dts there is no origin to subtract from later packets, so this keyframe is
    // held back like any packet before the start and the file waits for the next one.
    untimed->pts = untimed->dts = AV_NOPTS_VALUE;
    EXPECT_EQ(write_frame(&output.out, untimed.get()), 0);
    EXPECT_EQ(output.out.started, 0);
    EXPECT_NE(untimed->data, nullptr);

    Packet key = source.nextVideo(true);  // 1000 ms into the fixture
    EXPECT_EQ(write_frame(&output.out, key.get()), 0);
    EXPECT_EQ(output.out.started, 1);
    EXPECT_EQ(output.out.firstPts[0], 1000);
    Packet next = source.nextVideo(false);
    // The next frame is at 1040, and less the origin of 1000 that gives 40 ms.
    EXPECT_EQ(write_frame(&output.out, next.get()), 40);
    output.close();
    const std::vector<PacketInfo> video = read_media_file(path).packetsOf(0);
    ASSERT_EQ(video.size(), 2u);
    EXPECT_EQ(video[0].pts, 0);
}

TEST(OutputWrapper, WritesALiveCameraStreamThatStartsAtAKeyframeAndPlays)
{
    TestCamera camera;
    TempDir dir;
    InputWrapper in;
    init_input(&in, camera.url().c_str());
    set_avdic(&in.options, "rtsp_transport", "tcp");
    set_avdic(&in.options, "allowed_media_types", "video");
    ASSERT_EQ(open_and_probe(&in), 0);
    ASSERT_EQ(in.videoIndex, 0);
    // Does the same as Source::next. Source itself does not fit here, because it opens the input
    // at once and leaves no room to set the RTSP options first.
    auto next = [&in] {
        Packet packet(av_packet_alloc());
        return read_input(&in, packet.get()) >= 0 ? std::move(packet) : nullptr;
    };
    // Begin mid-stream, as every file after a recording's first does.
    for (int i = 0; i < 30; ++i) {
        ASSERT_NE(next(), nullptr);
    }
    const std::string path = dir.file("live.mp4");
    OutputWrapper out;
    init_output(&out, &in, path.c_str());
    set_avdic(&out.options, "movflags", "faststart");
    ASSERT_EQ(open_output(&out), 0);
    int written = 0;
    int32_t lastMs = 0;
    for (int i = 0; i < 75; ++i) {
        Packet p = next();
        ASSERT_NE(p, nullptr);
        const bool counted = out.started || (p->flags & AV_PKT_FLAG_KEY);
        lastMs = write_frame(&out, p.get());
        ASSERT_GE(lastMs, 0);
        // Asking for started again after the call leaves out a keyframe that did not open the
        // gate.
        written += counted && out.started ? 1 : 0;
    }
    // The output was set up with a pointer to the input, so it is closed first.
    close_output(&out);
    close_input(&in);

    const MediaFile file = read_media_file(path);
    ASSERT_TRUE(file.ok);
    ASSERT_EQ(file.streams.size(), 1u);
    EXPECT_EQ(file.streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(file.streams[0].width, 320);
    EXPECT_EQ(file.streams[0].height, 240);
    const std::vector<PacketInfo> video = file.packetsOf(0);
    ASSERT_EQ(static_cast<int>(video.size()), written);
    // How many of the 75 packets come before the first keyframe depends on where reading began, so
    // only a lower bound is checked here.
    EXPECT_GE(written, 25);
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(video.front().pts, 0);
    EXPECT_EQ(video.front().dts, 0);
    const double tick = av_q2d(file.streams[0].timeBase);
    for (size_t i = 1; i < video.size(); ++i) {
        EXPECT_NEAR((video[i].dts - video[i - 1].dts) * tick, 0.040, 0.002) << i;
    }
    // The last packet's elapsed time covers one gap fewer than there are packets: 75 written
    // packets would give 74 * 40 = 2960 ms. The tolerance of 1 allows for the dropped fraction.
    EXPECT_NEAR(lastMs, (written - 1) * 40, 1);
    EXPECT_EQ(decode_video(path), written);
}

}  // namespace
