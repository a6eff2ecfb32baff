// The camera reader against the real test camera, side by side with libavformat's RTSP
// reader on the same shared stream: the same access units, byte for byte, with timestamps
// that differ only by a constant origin, and the same decoder configuration from the SDP.
#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/rtsp_client.h"
#include "test_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kNoPts = INT64_MIN;
constexpr auto kReadFor = std::chrono::seconds(4);

struct Packet {
    std::vector<uint8_t> data;
    int64_t pts = kNoPts;  // in the stream's RTP clock
    bool keyframe = false;
};

struct LibavformatStream {
    std::vector<Packet> packets;
    std::vector<uint8_t> extradata;
};

struct LibavformatRead {
    std::vector<LibavformatStream> streams;
    std::string error;
};

int past_deadline(void* opaque)
{
    return Clock::now() > *static_cast<Clock::time_point*>(opaque) ? 1 : 0;
}

// libavformat's RTSP reader over TCP, every stream, for kReadFor. Its timestamps are in the
// streams' RTP clocks already (time base 1/clock rate).
LibavformatRead read_with_libavformat(const std::string& url)
{
    LibavformatRead read;
    Clock::time_point deadline = Clock::now() + kReadFor + std::chrono::seconds(5);
    AVFormatContext* context = avformat_alloc_context();
    context->interrupt_callback = {&past_deadline, &deadline};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    const int opened = avformat_open_input(&context, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        read.error = "libavformat could not open the camera";
        return read;
    }
    read.streams.resize(context->nb_streams);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* parameters = context->streams[i]->codecpar;
        read.streams[i].extradata.assign(parameters->extradata, parameters->extradata + parameters->extradata_size);
    }
    const Clock::time_point until = Clock::now() + kReadFor;
    AVPacket* packet = av_packet_alloc();
    while (Clock::now() < until && av_read_frame(context, packet) >= 0) {
        Packet copy;
        copy.data.assign(packet->data, packet->data + packet->size);
        copy.keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        copy.pts = packet->pts == AV_NOPTS_VALUE ? kNoPts : packet->pts;
        read.streams[static_cast<size_t>(packet->stream_index)].packets.push_back(std::move(copy));
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return read;
}

struct OwnRead {
    std::vector<rtsp::MediaDescription> media;
    std::vector<std::vector<Packet>> units;  // per media
    std::string error;
};

OwnRead read_with_own_reader(const std::string& url)
{
    OwnRead read;
    rtsp::StopSignal stop;
    rtsp::ClientSettings settings;
    settings.url = url;
    settings.depacketizing.hevcSplitsInsideStartCodes = LIBAVCODEC_VERSION_MAJOR < 61;
    rtsp::RtspClient client(settings, stop);
    const rtsp::StartResult started = client.start();
    if (started.outcome != rtsp::StartResult::Outcome::Playing) {
        read.error = "the reader did not play: " + started.message;
        return read;
    }
    for (const rtsp::PlayedMedia& media : client.media()) {
        read.media.push_back(media.description);
    }
    read.units.resize(read.media.size());
    const Clock::time_point until = Clock::now() + kReadFor;
    std::vector<rtsp::ReceivedUnit> received;
    while (Clock::now() < until) {
        if (client.read(received) != rtsp::RtspClient::ReadOutcome::Units) {
            read.error = "reading ended: " + client.error();
            break;
        }
        for (rtsp::ReceivedUnit& unit : received) {
            read.units[unit.media].push_back({std::move(unit.unit.data), unit.unit.timestamp, unit.unit.keyframe});
        }
        received.clear();
    }
    return read;
}

// Aligns the two reads at the first keyframe libavformat gave (its first packets of a live
// join may lack timestamps) and compares from there up to the shorter one's end, less the
// last. With more than one stream libavformat moves its timestamps' origin once, at the
// stream's first RTCP sender report: then leading packets may sit on another origin than
// the rest, but none after the first on the final one.
void expect_same_units(const std::vector<Packet>& theirs, const std::vector<Packet>& ours, const char* what,
                       size_t atLeast, bool originMayMoveOnce)
{
    size_t first = 0;
    while (first < theirs.size() && (!theirs[first].keyframe || theirs[first].pts == kNoPts)) {
        ++first;
    }
    ASSERT_LT(first, theirs.size()) << what << ": libavformat gave no keyframe with a timestamp";
    size_t match = 0;
    while (match < ours.size() && ours[match].data != theirs[first].data) {
        ++match;
    }
    ASSERT_LT(match, ours.size()) << what << ": libavformat's first keyframe (" << theirs[first].data.size()
                                  << " bytes) is not among the reader's " << ours.size() << " units";
    const size_t count = std::min(theirs.size() - first, ours.size() - match) - 1;
    ASSERT_GE(count, atLeast) << what;
    const int64_t origin = theirs[first + count - 1].pts - ours[match + count - 1].pts;
    size_t differentBytes = 0, differentKeys = 0, offOrigin = 0, lastOffOrigin = 0;
    for (size_t i = 0; i < count; ++i) {
        const Packet& a = theirs[first + i];
        const Packet& b = ours[match + i];
        differentBytes += a.data != b.data;
        differentKeys += a.keyframe != b.keyframe;
        if (a.pts != kNoPts && a.pts - b.pts != origin) {
            ++offOrigin;
            lastOffOrigin = i + 1;
        }
    }
    EXPECT_EQ(differentBytes, 0u) << what << " of " << count;
    EXPECT_EQ(differentKeys, 0u) << what << " of " << count;
    if (originMayMoveOnce) {
        EXPECT_EQ(offOrigin, lastOffOrigin) << what << ": timestamps off the origin after it settled";
        EXPECT_GE(count - lastOffOrigin, 10u) << what << ": too few on the settled origin to tell";
    } else {
        EXPECT_EQ(offOrigin, 0u) << what << " of " << count;
    }
}

struct Kind {
    const char* name;
    TestCameraOptions options;
};

std::vector<Kind> kinds()
{
    TestCameraOptions h264;
    h264.shared = true;
    TestCameraOptions h265 = h264;
    h265.codec = TestCameraOptions::Codec::H265;
    TestCameraOptions withAac = h264;
    withAac.audio = true;
    TestCameraOptions basic = h264;
    basic.user = "viewer";
    basic.password = "se:cret pass";
    return {{"H.264", h264}, {"H.265", h265}, {"H.264 with AAC", withAac}, {"H.264 with Basic auth", basic}};
}

class RtspCameraTest : public ::testing::TestWithParam<size_t> {};

TEST_P(RtspCameraTest, SameAccessUnitsAsLibavformat)
{
    const Kind kind = kinds()[GetParam()];
    TestCamera camera(kind.options);
    const std::string url = kind.options.user.empty()
                                ? camera.url()
                                : camera.urlWithCredentials(kind.options.user, kind.options.password);
    avformat_network_init();
    OwnRead own;
    LibavformatRead theirs;
    std::thread ours([&] { own = read_with_own_reader(url); });
    std::thread libavformat([&] { theirs = read_with_libavformat(url); });
    ours.join();
    libavformat.join();
    ASSERT_TRUE(own.error.empty()) << own.error;
    ASSERT_TRUE(theirs.error.empty()) << theirs.error;
    const size_t streams = kind.options.audio ? 2 : 1;
    ASSERT_EQ(own.media.size(), streams);
    ASSERT_EQ(theirs.streams.size(), streams);

    const rtsp::MediaDescription& videoMedia = own.media[0];
    EXPECT_EQ(videoMedia.codec, kind.options.codec == TestCameraOptions::Codec::H265 ? rtsp::Codec::H265 : rtsp::Codec::H264);
    EXPECT_EQ(videoMedia.extradata(), theirs.streams[0].extradata);
    // 4 s at 25 fps, joined up to a second apart and aligned at a keyframe.
    expect_same_units(theirs.streams[0].packets, own.units[0], "video", 40, streams > 1);
    size_t keyframes = 0;
    for (const Packet& unit : own.units[0]) {
        keyframes += unit.keyframe;
    }
    EXPECT_GE(keyframes, 3u);  // one a second

    if (kind.options.audio) {
        const rtsp::MediaDescription& audioMedia = own.media[1];
        EXPECT_EQ(audioMedia.codec, rtsp::Codec::AAC);
        EXPECT_EQ(audioMedia.extradata(), theirs.streams[1].extradata);
        std::vector<Packet>& audio = theirs.streams[1].packets;
        for (Packet& packet : audio) {
            packet.keyframe = true;  // every AAC frame starts anywhere
        }
        // 16 kHz in 1024-sample frames: 15.6 a second.
        expect_same_units(audio, own.units[1], "audio", 25, true);
    }
}

std::string kind_name(const ::testing::TestParamInfo<size_t>& info)
{
    static const char* const kNames[] = {"H264", "H265", "H264WithAac", "H264WithBasicAuth"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Kinds, RtspCameraTest, ::testing::Range<size_t>(0, 4), kind_name);

}  // namespace

namespace {

// What the test camera refuses, the reader says in one line: a camera that takes RTP over
// UDP only goes to libavformat, wrong or missing credentials end the session.
TEST(RtspCamera, RefusalsAreSaid)
{
    struct Case {
        const char* name;
        TestCameraOptions options;
        std::string user, password;
        rtsp::StartResult::Outcome outcome;
        const char* says;
    };
    TestCameraOptions udpOnly461;
    udpOnly461.refuseTcpStatus = 461;
    TestCameraOptions udpOnly400;
    udpOnly400.refuseTcpStatus = 400;
    TestCameraOptions locked;
    locked.user = "viewer";
    locked.password = "right";
    const std::vector<Case> cases = {
        {"UDP only, 461", udpOnly461, {}, {}, rtsp::StartResult::Outcome::UseLibavformat, "461"},
        {"UDP only, 400", udpOnly400, {}, {}, rtsp::StartResult::Outcome::UseLibavformat, "400"},
        {"a wrong password", locked, "viewer", "wrong", rtsp::StartResult::Outcome::Failed, "refused the credentials"},
        {"no credentials", locked, {}, {}, rtsp::StartResult::Outcome::Failed, "has none"},
    };
    for (const Case& c : cases) {
        TestCamera camera(c.options);
        rtsp::StopSignal stop;
        rtsp::ClientSettings settings;
        settings.url = c.user.empty() ? camera.url() : camera.urlWithCredentials(c.user, c.password);
        rtsp::RtspClient client(settings, stop);
        const rtsp::StartResult started = client.start();
        EXPECT_EQ(started.outcome, c.outcome) << c.name << ": " << started.message;
        EXPECT_NE(started.message.find(c.says), std::string::npos) << c.name << ": " << started.message;
        EXPECT_EQ(started.message.find("wrong"), std::string::npos) << c.name << ": the password is not said";
    }
}

}  // namespace
