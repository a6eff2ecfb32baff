// Checks that the test camera behaves the way the recording tests rely on, through a
// real RTSP client (libavformat over TCP).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "frame_marker.h"
#include "media/ffmpeg_compat.h"
#include "test_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct Received {
    int stream;
    int64_t pts;
    bool key;
    double arrival;  // seconds since the input was opened
};

// One RTSP client session over TCP.
class RtspInput {
public:
    explicit RtspInput(const std::string& url, int64_t socketTimeoutUs = 5'000'000)
    {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "rtsp_transport", "tcp", 0);
        av_dict_set_int(&options, VDZ_RTSP_SOCKET_TIMEOUT_OPTION, socketTimeoutUs, 0);
        status_ = avformat_open_input(&context_, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        opened_ = Clock::now();
        packet_ = av_packet_alloc();
    }
    ~RtspInput()
    {
        av_packet_free(&packet_);
        avformat_close_input(&context_);
    }
    RtspInput(const RtspInput&) = delete;
    RtspInput& operator=(const RtspInput&) = delete;

    int status() const { return status_; }
    AVFormatContext* context() const { return context_; }

    int streamOf(AVMediaType type) const
    {
        return av_find_best_stream(context_, type, -1, -1, nullptr, 0);
    }

    // Reads one packet; the packet stays valid until the next call.
    int read(Received* info = nullptr)
    {
        av_packet_unref(packet_);
        const int status = av_read_frame(context_, packet_);
        if (status >= 0 && info) {
            *info = {packet_->stream_index, packet_->pts, (packet_->flags & AV_PKT_FLAG_KEY) != 0,
                     secondsSince(opened_)};
        }
        return status;
    }
    const AVPacket* packet() const { return packet_; }

    // Packets of one stream for a span of wall-clock time.
    std::vector<Received> readFor(int stream, double seconds)
    {
        std::vector<Received> out;
        const auto start = Clock::now();
        Received info{};
        while (secondsSince(start) < seconds) {
            const int status = read(&info);
            if (status < 0) {
                ADD_FAILURE() << "read failed: " << errorText(status);
                break;
            }
            if (info.stream == stream) {
                out.push_back(info);
            }
        }
        return out;
    }

private:
    AVFormatContext* context_ = nullptr;
    AVPacket* packet_ = nullptr;
    int status_ = 0;
    Clock::time_point opened_;
};

// Decodes H.264 and reads the frame marker out of every picture.
class MarkerDecoder {
public:
    explicit MarkerDecoder(const AVCodecParameters* parameters)
    {
        const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
        if (!codec) {
            throw std::runtime_error("no decoder");
        }
        context_ = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(context_, parameters);
        context_->thread_count = 1;
        if (avcodec_open2(context_, codec, nullptr) < 0) {
            throw std::runtime_error("cannot open decoder");
        }
        frame_ = av_frame_alloc();
    }
    ~MarkerDecoder()
    {
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    MarkerDecoder(const MarkerDecoder&) = delete;
    MarkerDecoder& operator=(const MarkerDecoder&) = delete;

    // Markers of the pictures this packet completes.
    std::vector<int32_t> decode(const AVPacket* packet)
    {
        std::vector<int32_t> markers;
        if (avcodec_send_packet(context_, packet) < 0) {
            return markers;
        }
        while (avcodec_receive_frame(context_, frame_) >= 0) {
            markers.push_back(
                vdz_marker_read(frame_->data[0], frame_->linesize[0], frame_->width, frame_->height));
        }
        return markers;
    }

private:
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
};

TEST(TestCamera, PacesFramesAndKeyframesByTheClock)
{
    TestCameraOptions options;
    options.fps = 30;
    options.gop = 12;
    TestCamera camera(options);
    RtspInput input(camera.url());
    ASSERT_EQ(input.status(), 0) << errorText(input.status());
    const int video = input.streamOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(video, 0);
    EXPECT_EQ(input.context()->streams[video]->codecpar->codec_id, AV_CODEC_ID_H264);
    const AVRational timeBase = input.context()->streams[video]->time_base;

    const std::vector<Received> packets = input.readFor(video, 2.7);
    ASSERT_GT(packets.size(), 10u);

    // Real time: after a short settling time, 2 s of wall clock bring 2 s of frames.
    const double from = packets.front().arrival + 0.5;
    int inWindow = 0;
    for (const Received& p : packets) {
        inWindow += (p.arrival >= from && p.arrival < from + 2.0) ? 1 : 0;
    }
    EXPECT_NEAR(inWindow, 2 * options.fps, 0.12 * 2 * options.fps);

    // Every frame, in order, one frame duration apart; keyframes exactly every GOP,
    // starting with the first frame this client gets.
    const int64_t frameTicks = av_rescale_q(1, AVRational{1, options.fps}, timeBase);
    ASSERT_GT(frameTicks, 0);
    int64_t base = AV_NOPTS_VALUE;
    size_t timed = 0;
    int keyframes = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        if (packets[i].pts != AV_NOPTS_VALUE) {
            if (base == AV_NOPTS_VALUE) {
                base = packets[i].pts - static_cast<int64_t>(i) * frameTicks;
            }
            EXPECT_EQ(packets[i].pts, base + static_cast<int64_t>(i) * frameTicks);
            timed++;
        }
        EXPECT_EQ(packets[i].key, i % static_cast<size_t>(options.gop) == 0);
        keyframes += packets[i].key ? 1 : 0;
    }
    EXPECT_GE(timed + 1, packets.size());
    EXPECT_GE(keyframes, 6);
}

TEST(TestCamera, ServesEveryPathWithAudio)
{
    TestCameraOptions options;
    options.paths = 2;
    options.audio = true;
    TestCamera camera(options);
    for (int path = 0; path < 2; path++) {
        SCOPED_TRACE(camera.url(path));
        RtspInput input(camera.url(path));
        ASSERT_EQ(input.status(), 0) << errorText(input.status());
        ASSERT_EQ(input.context()->nb_streams, 2u);
        const int video = input.streamOf(AVMEDIA_TYPE_VIDEO);
        const int audio = input.streamOf(AVMEDIA_TYPE_AUDIO);
        ASSERT_GE(video, 0);
        ASSERT_GE(audio, 0);
        EXPECT_EQ(input.context()->streams[video]->codecpar->codec_id, AV_CODEC_ID_H264);
        EXPECT_EQ(input.context()->streams[audio]->codecpar->codec_id, AV_CODEC_ID_AAC);
        int videoPackets = 0, audioPackets = 0;
        Received info{};
        for (int i = 0; i < 200 && (videoPackets < 5 || audioPackets < 5); i++) {
            ASSERT_GE(input.read(&info), 0);
            videoPackets += info.stream == video ? 1 : 0;
            audioPackets += info.stream == audio ? 1 : 0;
        }
        EXPECT_GE(videoPackets, 5);
        EXPECT_GE(audioPackets, 5);
    }
    RtspInput missing(camera.url(2));
    EXPECT_EQ(missing.status(), AVERROR_HTTP_NOT_FOUND) << errorText(missing.status());
}

TEST(TestCamera, RequiresCredentialsWhenConfigured)
{
    TestCameraOptions options;
    options.user = "viewer";
    options.password = "p@ss:w/rd 42";  // characters that must be escaped in a URL
    TestCamera camera(options);
    struct Case {
        const char* name;
        std::string url;
        int expected;
    };
    const Case cases[] = {
        {"no credentials", camera.url(), AVERROR_HTTP_UNAUTHORIZED},
        {"wrong password", camera.urlWithCredentials("viewer", "p@ss:w/rd 43"),
         AVERROR_HTTP_UNAUTHORIZED},
        {"wrong user", camera.urlWithCredentials("viewer2", options.password),
         AVERROR_HTTP_UNAUTHORIZED},
        {"right credentials", camera.urlWithCredentials("viewer", options.password), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtspInput input(c.url);
        ASSERT_EQ(input.status(), c.expected) << errorText(input.status());
        if (c.expected == 0) {
            EXPECT_GE(input.read(), 0);
        }
    }
}

TEST(FrameMarker, RoundTripsEveryBitThroughNoise)
{
    const int width = VDZ_MARKER_WIDTH + 5, height = VDZ_MARKER_HEIGHT + 3, linesize = width + 11;
    std::vector<uint8_t> plane(static_cast<size_t>(linesize) * height);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-70, 70);
    std::vector<uint32_t> values = {0, 0xFFFFF, 0x5A5A5, 0xA5A5A, 123456, VDZ_MARKER_MODULO + 3};
    for (int bit = 0; bit < VDZ_MARKER_VALUE_BITS; bit++) {
        values.push_back(1u << bit);
    }
    for (uint32_t value : values) {
        SCOPED_TRACE(value);
        for (uint8_t& p : plane) {
            p = static_cast<uint8_t>(random());
        }
        ASSERT_EQ(vdz_marker_draw(plane.data(), linesize, width, height, value), 0);
        for (uint8_t& p : plane) {
            p = static_cast<uint8_t>(std::clamp(p + noise(random), 0, 255));
        }
        EXPECT_EQ(vdz_marker_read(plane.data(), linesize, width, height),
                  static_cast<int32_t>(value % VDZ_MARKER_MODULO));
        // One flipped block no longer reads as a number.
        uint8_t* block = plane.data() + 9 * linesize + 5 * VDZ_MARKER_BLOCK;
        for (int y = 0; y < VDZ_MARKER_BLOCK - 2; y++) {
            for (int x = 0; x < VDZ_MARKER_BLOCK - 2; x++) {
                block[y * linesize + x] = block[y * linesize + x] < 128 ? 235 : 16;
            }
        }
        EXPECT_EQ(vdz_marker_read(plane.data(), linesize, width, height), VDZ_MARKER_INVALID);
    }
    for (uint8_t shade : {16, 128, 235}) {
        std::fill(plane.begin(), plane.end(), shade);
        EXPECT_EQ(vdz_marker_read(plane.data(), linesize, width, height), VDZ_MARKER_INVALID)
            << "uniform " << int(shade);
    }
    std::fill(plane.begin(), plane.end(), 99);
    EXPECT_EQ(vdz_marker_draw(plane.data(), linesize, VDZ_MARKER_WIDTH - 1, height, 1),
              VDZ_MARKER_TOO_SMALL);
    EXPECT_EQ(vdz_marker_draw(plane.data(), linesize, width, VDZ_MARKER_HEIGHT - 1, 1),
              VDZ_MARKER_TOO_SMALL);
    EXPECT_EQ(std::count(plane.begin(), plane.end(), 99), static_cast<long>(plane.size()));
    EXPECT_EQ(vdz_marker_read(plane.data(), linesize, VDZ_MARKER_WIDTH - 1, height),
              VDZ_MARKER_TOO_SMALL);
    EXPECT_EQ(vdz_marker_read(plane.data(), linesize, width, VDZ_MARKER_HEIGHT - 1),
              VDZ_MARKER_TOO_SMALL);
}

struct MarkerCase {
    int width, height, bitrateKbps;
};

class MarkerThroughEncoder : public testing::TestWithParam<MarkerCase> {};

TEST_P(MarkerThroughEncoder, NumbersEveryFrameFromZero)
{
    TestCameraOptions options;
    options.width = GetParam().width;
    options.height = GetParam().height;
    options.bitrateKbps = GetParam().bitrateKbps;
    options.marker = true;
    TestCamera camera(options);
    RtspInput input(camera.url());
    ASSERT_EQ(input.status(), 0) << errorText(input.status());
    const int video = input.streamOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(video, 0);
    MarkerDecoder decoder(input.context()->streams[video]->codecpar);
    std::vector<int32_t> markers;
    Received info{};
    while (markers.size() < 40) {
        ASSERT_GE(input.read(&info), 0);
        if (info.stream == video) {
            for (int32_t m : decoder.decode(input.packet())) {
                markers.push_back(m);
            }
        }
    }
    for (size_t i = 0; i < markers.size(); i++) {
        ASSERT_EQ(markers[i], static_cast<int32_t>(i)) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MarkerThroughEncoder,
                         testing::Values(MarkerCase{160, 120, 20}, MarkerCase{320, 240, 500},
                                         MarkerCase{1280, 720, 100}),
                         [](const testing::TestParamInfo<MarkerCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + "_" +
                                    std::to_string(info.param.bitrateKbps) + "kbps";
                         });

// A second client either gets its own pipeline (from a keyframe, frame 0) or joins the
// running one mid-GOP without disturbing the client already watching.
class LateClient : public testing::TestWithParam<bool> {};

TEST_P(LateClient, GetsOwnOrSharedPipeline)
{
    const bool shared = GetParam();
    TestCameraOptions options;
    options.shared = shared;
    options.marker = true;
    options.gop = 50;
    TestCamera camera(options);

    RtspInput first(camera.url());
    ASSERT_EQ(first.status(), 0) << errorText(first.status());
    const int firstVideo = first.streamOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(firstVideo, 0);
    MarkerDecoder firstDecoder(first.context()->streams[firstVideo]->codecpar);
    std::vector<int32_t> firstMarkers;
    auto readFirst = [&](double seconds) {
        const auto start = Clock::now();
        Received info{};
        while (secondsSince(start) < seconds && first.read(&info) >= 0) {
            if (info.stream == firstVideo) {
                EXPECT_EQ(info.key, firstMarkers.size() % static_cast<size_t>(options.gop) == 0)
                    << "first client, picture " << firstMarkers.size();
                for (int32_t m : firstDecoder.decode(first.packet())) {
                    firstMarkers.push_back(m);
                }
            }
        }
    };
    readFirst(0.6);

    RtspInput second(camera.url());
    ASSERT_EQ(second.status(), 0) << errorText(second.status());
    const int video = second.streamOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(video, 0);
    MarkerDecoder decoder(second.context()->streams[video]->codecpar);
    Received info{};
    bool firstPacket = true;
    int32_t firstMarker = VDZ_MARKER_INVALID;
    for (int i = 0; i < 100 && firstMarker < 0; i++) {
        ASSERT_GE(second.read(&info), 0);
        if (info.stream != video) {
            continue;
        }
        if (firstPacket) {
            EXPECT_EQ(info.key, !shared);
            firstPacket = false;
        }
        for (int32_t m : decoder.decode(second.packet())) {
            if (firstMarker < 0 && m >= 0) {
                firstMarker = m;
            }
        }
    }
    if (shared) {
        // The first picture it can decode is the running pipeline's next keyframe.
        EXPECT_GE(firstMarker, options.gop);
        EXPECT_EQ(firstMarker % options.gop, 0) << firstMarker;
    } else {
        EXPECT_EQ(firstMarker, 0);
    }

    readFirst(1.0);
    ASSERT_GT(firstMarkers.size(), 30u);
    for (size_t i = 0; i < firstMarkers.size(); i++) {
        ASSERT_EQ(firstMarkers[i], static_cast<int32_t>(i)) << "first client, picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Factories, LateClient, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Shared" : "PerClient";
                         });

TEST(TestCamera, StallsDiesAndComesBackOnTheSamePort)
{
    TestCamera camera;
    const int port = camera.port();
    const pid_t firstPid = camera.pid();

    RtspInput stalled(camera.url(), 1'000'000);
    ASSERT_EQ(stalled.status(), 0) << errorText(stalled.status());
    ASSERT_FALSE(stalled.readFor(stalled.streamOf(AVMEDIA_TYPE_VIDEO), 0.5).empty());
    camera.pause();
    // What was already in flight comes out quickly, then the read times out.
    const auto paused = Clock::now();
    int status = 0;
    while ((status = stalled.read()) >= 0 && secondsSince(paused) < 10) {
    }
    EXPECT_LT(status, 0);
    EXPECT_GE(secondsSince(paused), 0.8);
    EXPECT_LT(secondsSince(paused), 4.0);

    camera.resume();
    RtspInput afterResume(camera.url());
    ASSERT_EQ(afterResume.status(), 0) << errorText(afterResume.status());
    EXPECT_GE(afterResume.read(), 0);

    // Killed with a client still connected: the port must be reusable at once.
    camera.kill();
    camera.kill();
    EXPECT_EQ(camera.pid(), -1);
    RtspInput refused(camera.url());
    EXPECT_EQ(refused.status(), AVERROR(ECONNREFUSED)) << errorText(refused.status());

    camera.restart();
    EXPECT_EQ(camera.port(), port);
    EXPECT_NE(camera.pid(), firstPid);
    RtspInput afterRestart(camera.url());
    ASSERT_EQ(afterRestart.status(), 0) << errorText(afterRestart.status());
    EXPECT_GE(afterRestart.read(), 0);
}

TEST(TestCamera, ReportsWhyItDidNotStart)
{
    TestCameraOptions options;
    options.fps = 0;
    try {
        TestCamera camera(options);
        FAIL() << "camera started with fps 0";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::strstr(error.what(), "--fps"), nullptr) << error.what();
        EXPECT_NE(std::strstr(error.what(), "exited with code 2"), nullptr) << error.what();
    }
}

}  // namespace
