// The reader's way from what libavformat hands over to what the writer gets: the slices of a
// picture come apart (a keyframe's each with the parameter sets in front, as a GStreamer
// server sends them), the connection's first packet has no timestamps and the next ones of a
// reordered stream no dts. Made from a fixture's pictures, passed through the first-packet
// hold and the picture assembly as the reader chains them, written with write_frame, read back.
// And the assembly alone on made-up packets: what cannot be judged, pictures that never end,
// and two video streams assembled side by side.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "media/media_records.h"
#include "media_file.h"
#include "recorder/first_packet_hold.h"
#include "recorder/picture_assembly.h"
#include "temp_dir.h"
#include "vodevidedazod.h"

namespace {

using PacketPtr = std::shared_ptr<AVPacketWrapper>;

bool is_slice(bool hevc, uint8_t header)
{
    return hevc ? ((header >> 1) & 0x3f) <= 31 : (header & 0x1f) >= 1 && (header & 0x1f) <= 5;
}

bool is_parameter_set(bool hevc, uint8_t header)
{
    const int type = hevc ? (header >> 1) & 0x3f : header & 0x1f;
    return hevc ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

PacketPtr packet_of(const std::vector<uint8_t>& data, const AVPacket& like)
{
    PacketPtr p = make_packet_record();
    av_new_packet(p->packet, static_cast<int>(data.size()));
    std::copy(data.begin(), data.end(), p->packet->data);
    av_packet_copy_props(p->packet, &like);
    return p;
}

// One packet per slice, with the units before a slice in front of it.
std::vector<PacketPtr> split_into_slices(const AVPacket& picture, bool hevc)
{
    std::vector<std::pair<const uint8_t*, size_t>> units;
    const uint8_t* d = picture.data;
    const size_t size = static_cast<size_t>(picture.size);
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            units.push_back({d + i + 3, 0});
            i += 2;
        }
    }
    for (size_t u = 0; u < units.size(); ++u) {
        const uint8_t* end = u + 1 < units.size() ? units[u + 1].first - 3 : d + size;
        units[u].second = static_cast<size_t>(end - units[u].first);
    }
    std::vector<PacketPtr> parts;
    std::vector<uint8_t> parameterSets, pending;
    for (const auto& unit : units) {
        pending.insert(pending.end(), {0, 0, 0, 1});
        pending.insert(pending.end(), unit.first, unit.first + unit.second);
        if (is_parameter_set(hevc, unit.first[0])) {
            parameterSets.insert(parameterSets.end(), {0, 0, 0, 1});
            parameterSets.insert(parameterSets.end(), unit.first, unit.first + unit.second);
        }
        if (is_slice(hevc, unit.first[0])) {
            parts.push_back(packet_of(pending, picture));
            pending = (picture.flags & AV_PKT_FLAG_KEY) ? parameterSets : std::vector<uint8_t>{};
        }
    }
    return parts;
}

struct Collect {
    std::vector<PacketPtr> packets;
    void push(PacketPtr p) { packets.push_back(std::move(p)); }
};

class SplitPictures : public testing::TestWithParam<const char*> {};

TEST_P(SplitPictures, BecomeOneSampleEachThatDecodesWithoutErrors)
{
    InputWrapper in;
    init_input(&in, fixture(GetParam()).c_str());  // B-frames, four slices a picture
    ASSERT_EQ(open_and_probe(&in), 0);
    AVCodecParameters* par = in.fmtCtx->streams[0]->codecpar;
    av_freep(&par->extradata);  // an SDP without parameter sets
    par->extradata_size = 0;
    const bool hevc = par->codec_id == AV_CODEC_ID_HEVC;

    Collect toWriter;
    FirstVideoPacketHold hold(in);
    struct {
        FirstVideoPacketHold& hold;
        Collect& toWriter;
        void take(PacketPtr p) { hold.take(std::move(p), toWriter); }
    } held{hold, toWriter};
    PictureAssembly pictures(in);
    int sent = 0;
    size_t slices = 0;
    AVPacket* packet = av_packet_alloc();
    for (; read_input(&in, packet) >= 0; ++sent) {
        if (sent == 0) {
            packet->pts = packet->dts = AV_NOPTS_VALUE;
        } else if (sent < 3) {
            packet->dts = AV_NOPTS_VALUE;
        }
        for (PacketPtr& part : split_into_slices(*packet, hevc)) {
            ++slices;
            pictures.take(std::move(part), held);
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    pictures.flush(held);
    hold.flush(toWriter);
    EXPECT_EQ(slices, 4u * sent);
    EXPECT_EQ(static_cast<int>(toWriter.packets.size()), sent);

    TempDir dir;
    const std::string path = dir.file("out.mp4");
    OutputWrapper out;
    init_output(&out, &in, path.c_str());
    ASSERT_EQ(open_output(&out), 0);
    testing::internal::CaptureStdout();
    for (const PacketPtr& p : toWriter.packets) {
        EXPECT_GE(write_frame(&out, p->packet), 0);
    }
    close_output(&out);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing refused
    close_input(&in);

    const MediaFile file = read_media_file(path);
    ASSERT_TRUE(file.ok);
    EXPECT_EQ(file.startSeconds, 0);
    const std::vector<PacketInfo> video = file.packetsOf(0);
    ASSERT_EQ(static_cast<int>(video.size()), sent);  // the first picture too
    EXPECT_TRUE(video.front().key);
    EXPECT_EQ(video.front().pts, 0);
    for (size_t i = 1; i < video.size(); ++i) {
        EXPECT_GT(video[i].dts, video[i - 1].dts) << i;
        EXPECT_GE(video[i].pts, video[i].dts) << i;
    }
    const DecodedVideo decoded = decode_video_frames(path);
    EXPECT_EQ(decoded.frames, sent);
    EXPECT_EQ(decoded.errors, 0);
    EXPECT_TRUE(decoded.firstIsKey);
}

INSTANTIATE_TEST_SUITE_P(Codecs, SplitPictures, testing::Values("bframes.ts", "hevc_bframes.ts"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

// An input of made-up streams, as RTSP gives them: H.264 in start-code form, sound.
class MadeUpInput {
public:
    explicit MadeUpInput(const std::vector<AVMediaType>& types)
    {
        init_input(&in, "made-up");
        in.fmtCtx = avformat_alloc_context();
        for (const AVMediaType type : types) {
            AVStream* st = avformat_new_stream(in.fmtCtx, nullptr);
            st->codecpar->codec_type = type;
            st->codecpar->codec_id = type == AVMEDIA_TYPE_VIDEO ? AV_CODEC_ID_H264 : AV_CODEC_ID_AAC;
            st->time_base = AVRational{1, 90000};
        }
        in.videoIndex = 0;
    }
    ~MadeUpInput()
    {
        avformat_free_context(in.fmtCtx);
        in.fmtCtx = nullptr;
        close_input(&in);
    }
    MadeUpInput(const MadeUpInput&) = delete;
    MadeUpInput& operator=(const MadeUpInput&) = delete;

    InputWrapper in;
};

// What a made-up packet holds: its units' headers (and body bytes), or bytes without a start code.
enum class Unit { Sps, Pps, KeySlice, Slice, LaterSlice, Fragment, Sound };

PacketPtr made_up(int stream, Unit unit, int64_t pts, size_t body = 16)
{
    std::vector<uint8_t> data;
    const auto nal = [&](uint8_t header, uint8_t first) {
        data.insert(data.end(), {0, 0, 0, 1, header, first});
        data.insert(data.end(), body, 0x5a);
    };
    bool key = false;
    switch (unit) {
    case Unit::Sps: nal(0x67, 0x42); break;
    case Unit::Pps: nal(0x68, 0xce); break;
    case Unit::KeySlice: nal(0x65, 0x88); key = true; break;   // first_mb_in_slice 0
    case Unit::Slice: nal(0x41, 0x9a); break;
    case Unit::LaterSlice: nal(0x41, 0x40); break;             // first_mb_in_slice > 0
    case Unit::Fragment: data.assign(body, 0x5a); break;
    case Unit::Sound: data.assign(body, 0x21); break;
    }
    AVPacket like{};
    like.stream_index = stream;
    like.pts = like.dts = pts;
    like.flags = key ? AV_PKT_FLAG_KEY : 0;
    return packet_of(data, like);
}

struct Passed {
    std::vector<PacketPtr> packets;
    void take(PacketPtr p) { packets.push_back(std::move(p)); }
    // stream:pts of each, in order
    std::string list() const
    {
        std::string out;
        for (const PacketPtr& p : packets) {
            out += (out.empty() ? "" : " ") + std::to_string(p->packet->stream_index) + ":" +
                   std::to_string(p->packet->pts);
        }
        return out;
    }
};

struct Fed {
    int stream;
    Unit unit;
    int64_t pts;
    size_t body;
};

struct AssemblyCase {
    const char* what;
    std::vector<AVMediaType> streams;
    std::vector<Fed> fed;
    size_t stallBefore;     // inputStalled() before this packet (past the end: never)
    const char* passed;     // stream:pts of what comes out, in order
    bool saysDropped;       // one line says a picture was dropped
};

class Assembly : public testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, PassesWholePicturesAndNothingThatGrowsWithoutEnd)
{
    const AssemblyCase& c = GetParam();
    MadeUpInput input(c.streams);
    PictureAssembly pictures(input.in);
    Passed passed;
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < c.fed.size(); ++i) {
        if (i == c.stallBefore) {
            pictures.inputStalled();
        }
        const Fed& f = c.fed[i];
        pictures.take(made_up(f.stream, f.unit, f.pts, f.body), passed);
    }
    pictures.flush(passed);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(passed.list(), c.passed);
    EXPECT_EQ(printed.find("dropped") != std::string::npos, c.saysDropped) << printed;
    for (const PacketPtr& p : passed.packets) {
        EXPECT_LE(p->packet->size, 2 << 20) << "a picture grew past its bound";
    }
}

constexpr size_t kBig = 300 * 1024;
constexpr size_t kNever = 1000;
const std::vector<AVMediaType> kVideo = {AVMEDIA_TYPE_VIDEO};
const std::vector<AVMediaType> kVideoSoundVideo = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO};

std::vector<Fed> fragmentThenKeyframeLaterSlices()
{
    std::vector<Fed> fed = {{0, Unit::KeySlice, 0, 16}};
    for (int i = 0; i < 10; ++i) {
        fed.push_back({0, Unit::LaterSlice, 0, kBig});  // a slice that joins, and joins, and joins
    }
    fed.push_back({0, Unit::Slice, 1, 16});  // refers to the picture dropped
    fed.push_back({0, Unit::KeySlice, 2, 16});
    fed.push_back({0, Unit::Slice, 3, 16});
    return fed;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Assembly,
    testing::Values(
        // Joined mid-picture: the first packet is a fragment without a start code or a time;
        // it is dropped, and what follows is pictures of their own, not parts of it.
        AssemblyCase{"JoinedMidPicture",
                     kVideo,
                     {{0, Unit::Fragment, AV_NOPTS_VALUE, 8000},
                      {0, Unit::Slice, 1, 16},
                      {0, Unit::Slice, 2, 16},
                      {0, Unit::Sps, 3, 16},
                      {0, Unit::Pps, 3, 16},
                      {0, Unit::KeySlice, 3, 16},
                      {0, Unit::Slice, 4, 16}},
                     kNever, "0:3 0:4", false},
        // A fragment in the middle of the stream ends the picture before it; what refers to
        // the picture it belonged to goes, up to the next keyframe.
        AssemblyCase{"FragmentMidStream",
                     kVideo,
                     {{0, Unit::KeySlice, 0, 16},
                      {0, Unit::Slice, 1, 16},
                      {0, Unit::Fragment, 2, 500},
                      {0, Unit::Slice, 3, 16},
                      {0, Unit::KeySlice, 4, 16}},
                     kNever, "0:0 0:1 0:4", false},
        // Slices that keep joining one picture: past the bound it is dropped with a line,
        // and the stream goes on at its next keyframe.
        AssemblyCase{"PictureThatNeverEnds", kVideo, fragmentThenKeyframeLaterSlices(), kNever, "0:2 0:3", true},
        // After a stall the parser hands over what it held: far more than any picture.
        AssemblyCase{"HeldAcrossAStall",
                     kVideo,
                     {{0, Unit::KeySlice, 0, 4000},
                      {0, Unit::Slice, 1, 1000},
                      {0, Unit::KeySlice, 2, kBig}},
                     2, "0:0 0:1", true},
        // The last picture before a stall, as large as the stream's pictures, is kept.
        AssemblyCase{"LastPictureBeforeAStall",
                     kVideo,
                     {{0, Unit::KeySlice, 0, 4000}, {0, Unit::Slice, 1, 1000}, {0, Unit::Slice, 2, 1200}},
                     2, "0:0 0:1 0:2", false},
        // Two video streams, each with its parameter sets sent ahead in packets of their
        // own: each assembled on its own; the sound keeps its place behind the pictures read
        // before it.
        AssemblyCase{"TwoVideoStreams",
                     kVideoSoundVideo,
                     {{0, Unit::Sps, 0, 16},
                      {2, Unit::Sps, 0, 16},
                      {0, Unit::Pps, 0, 16},
                      {2, Unit::Pps, 0, 16},
                      {0, Unit::KeySlice, 0, 16},
                      {1, Unit::Sound, 0, 16},
                      {2, Unit::KeySlice, 0, 16},
                      {0, Unit::Slice, 1, 16},
                      {1, Unit::Sound, 1, 16},
                      {2, Unit::Slice, 1, 16}},
                     kNever, "0:0 2:0 1:0 0:1 1:1 2:1", false}),
    [](const testing::TestParamInfo<AssemblyCase>& info) { return info.param.what; });

}  // namespace
