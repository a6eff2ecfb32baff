// Checks that the test camera behaves the way the recording tests rely on, through a
// real RTSP client (libavformat over TCP, or UDP where the camera allows only that), and
// a bare one for what libavformat hides (the SDP, SETUP answers, raw RTP timestamps).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/base64.h>
#include <libavutil/error.h>
}

#include "frame_marker.h"
#include "live_input.h"
#include "media/ffmpeg_compat.h"
#include "rtsp_wire_session.h"
#include "test_camera.h"

namespace {

// Starts test cameras with differing options and checks from the client side that each option has
// its promised effect. RtspInput supplies packets through libavformat, MarkerDecoder turns them
// into the numbers drawn in the pictures, and RtspWireSession shows the protocol itself. Since the
// numbers count up from zero, comparing them with list positions reveals a lost, repeated or
// reordered picture. The stream kinds share one test, which fills a StreamCapture and hands it,
// with the camera still running, to the kind's own check. Other tests cover the marker on a bare
// plane, pausing, killing and restarting the camera, a burst of connections and refused options.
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

    // The window counted below ends 2.5 s after the first packet, so the reading has to last
    // longer than that.
    const std::vector<Received> packets = input.readFor(video, 2.7);
    ASSERT_GT(packets.size(), 10u);

    // Real time: after a short settling time, 2 s of wall clock bring 2 s of frames.
    const double from = packets.front().arrival + 0.5;
    int inWindow = 0;
    for (const Received& p : packets) {
        inWindow += (p.arrival >= from && p.arrival < from + 2.0) ? 1 : 0;
    }
    // At 30 fps this is 60 frames give or take 7.2, so 53 to 67 pass.
    EXPECT_NEAR(inWindow, 2 * options.fps, 0.12 * 2 * options.fps);

    // Every frame, in order, one frame duration apart; keyframes exactly every GOP,
    // starting with the first frame this client gets.
    const int64_t frameTicks = av_rescale_q(1, AVRational{1, options.fps}, timeBase);
    // A step of zero would let a stream with a frozen timestamp pass the comparison below. With a
    // 90 kHz time base, one frame at 30 fps is 3000 ticks.
    ASSERT_GT(frameTicks, 0);
    int64_t base = AV_NOPTS_VALUE;
    size_t timed = 0;
    int keyframes = 0;
    for (size_t i = 0; i < packets.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        if (packets[i].pts != AV_NOPTS_VALUE) {
            if (base == AV_NOPTS_VALUE) {
                // The first packet with a timestamp need not be packet 0, so the base is worked
                // back from its position. If packet 1 is the first and carries 3000, the base is
                // 0.
                base = packets[i].pts - static_cast<int64_t>(i) * frameTicks;
            }
            EXPECT_EQ(packets[i].pts, base + static_cast<int64_t>(i) * frameTicks);
            timed++;
        }
        EXPECT_EQ(packets[i].key, i % static_cast<size_t>(options.gop) == 0);
        keyframes += packets[i].key ? 1 : 0;
    }
    // At most one packet may arrive without a timestamp.
    EXPECT_GE(timed + 1, packets.size());
    // Reading 2.7 s at 30 fps gives about 81 packets, with keyframes at 0, 12 and so on up to 72,
    // which makes seven. Six already need 61 packets, which leaves room for a slow start.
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
        // The limit of 200 packets, counted over both streams, ends the loop when one stream stays
        // silent. The counts after it then report which one.
        for (int i = 0; i < 200 && (videoPackets < 5 || audioPackets < 5); i++) {
            ASSERT_GE(input.read(&info), 0);
            videoPackets += info.stream == video ? 1 : 0;
            audioPackets += info.stream == audio ? 1 : 0;
        }
        EXPECT_GE(videoPackets, 5);
        EXPECT_GE(audioPackets, 5);
    }
    // Paths are numbered from 0, so with two of them 2 is the first that does not exist. The
    // status must be the 404 itself, not just some failure to open.
    RtspInput missing(camera.url(2));
    EXPECT_EQ(missing.status(), AVERROR_HTTP_NOT_FOUND) << errorText(missing.status());
}

// Refusals must show up as 401 in particular, so a camera that is merely unreachable does not
// pass. The wrong password differs from the right one in its last character only. With the right
// credentials a packet must arrive as well, because a successful open alone does not prove that
// media flows.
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
    // The plane is wider and taller than the marker, and its rows are 11 bytes longer than the
    // picture is wide. Code that mixed up width and linesize would read the wrong pixels.
    const int width = VDZ_MARKER_WIDTH + 5, height = VDZ_MARKER_HEIGHT + 3, linesize = width + 11;
    std::vector<uint8_t> plane(static_cast<size_t>(linesize) * height);
    // The fixed seed repeats the same noise on every run, so a failure can be reproduced.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-70, 70);
    // The last value lies beyond the modulo and must come back as 3. The loop below adds every
    // value with a single bit set, so each bit is tested on its own.
    std::vector<uint32_t> values = {0, 0xFFFFF, 0x5A5A5, 0xA5A5A, 123456, VDZ_MARKER_MODULO + 3};
    for (int bit = 0; bit < VDZ_MARKER_VALUE_BITS; bit++) {
        values.push_back(1u << bit);
    }
    for (uint32_t value : values) {
        SCOPED_TRACE(value);
        for (uint8_t& p : plane) {
            // The plane starts out random, so whatever the reader depends on has to be written by
            // the drawing call and cannot be left over from the previous value.
            p = static_cast<uint8_t>(random());
        }
        ASSERT_EQ(vdz_marker_draw(plane.data(), linesize, width, height, value), 0);
        for (uint8_t& p : plane) {
            // With noise of up to 70 either way, a pixel of 16 can rise to 86 and one of 235 can
            // fall to 165, so both stay on their own side of 128. Clamping keeps the sum from
            // wrapping around in the byte.
            p = static_cast<uint8_t>(std::clamp(p + noise(random), 0, 255));
        }
        EXPECT_EQ(vdz_marker_read(plane.data(), linesize, width, height),
                  static_cast<int32_t>(value % VDZ_MARKER_MODULO));
        // One flipped block no longer reads as a number.
        uint8_t* block = plane.data() + 9 * linesize + 5 * VDZ_MARKER_BLOCK;
        for (int y = 0; y < VDZ_MARKER_BLOCK - 2; y++) {
            for (int x = 0; x < VDZ_MARKER_BLOCK - 2; x++) {
                // Each pixel is turned over separately because the noise left the block uneven: 90
                // becomes 235 and 200 becomes 16.
                block[y * linesize + x] = block[y * linesize + x] < 128 ? 235 : 16;
            }
        }
        EXPECT_EQ(vdz_marker_read(plane.data(), linesize, width, height), VDZ_MARKER_INVALID);
    }
    // A blank picture, whether dark, grey or bright, must not pass for a number, least of all for
    // 0.
    for (uint8_t shade : {16, 128, 235}) {
        std::fill(plane.begin(), plane.end(), shade);
        EXPECT_EQ(vdz_marker_read(plane.data(), linesize, width, height), VDZ_MARKER_INVALID)
            << "uniform " << int(shade);
    }
    // The fill value shows up stray writes. A drawing call that reports too small a picture must
    // leave the whole plane at 99, the bytes past each row's end included.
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

// Each size and bitrate runs as a test of its own, so a failure names the combination at which the
// numbers no longer survive encoding.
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
    // The loop has no time limit of its own. It ends with 40 pictures or when a read fails, and
    // one packet may add no picture or several.
    while (markers.size() < 40) {
        ASSERT_GE(input.read(&info), 0);
        if (info.stream == video) {
            for (int32_t m : decoder.decode(input.packet())) {
                markers.push_back(m);
            }
        }
    }
    for (size_t i = 0; i < markers.size(); i++) {
        // This stops at the first mismatch, since one lost picture shifts every later number and
        // would be reported again for each.
        ASSERT_EQ(markers[i], static_cast<int32_t>(i)) << "picture " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MarkerThroughEncoder,
                         testing::Values(MarkerCase{160, 120, 20}, MarkerCase{320, 240, 500},
                                         MarkerCase{1280, 720, 100}),
                         [](const testing::TestParamInfo<MarkerCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, which gives for example 320x240_500kbps.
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
    // The GOP has to outlast the first client's 0.6 s head start and the opening of the second.
    // Otherwise the second could join a shared pipeline right at a keyframe, and the check of its
    // first packet would fail.
    options.gop = 50;
    TestCamera camera(options);

    RtspInput first(camera.url());
    ASSERT_EQ(first.status(), 0) << errorText(first.status());
    const int firstVideo = first.streamOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(firstVideo, 0);
    MarkerDecoder firstDecoder(first.context()->streams[firstVideo]->codecpar);
    std::vector<int32_t> firstMarkers;
    // Called before and after the second client joins. The markers pile up in one list across both
    // calls, so the numbering check spans the moment of joining. A failed read only ends the loop,
    // and the shortage shows up in the size check at the end.
    auto readFirst = [&](double seconds) {
        const auto start = Clock::now();
        Received info{};
        while (secondsSince(start) < seconds && first.read(&info) >= 0) {
            if (info.stream == firstVideo) {
                // The number of pictures decoded so far stands in for the packet's number. This
                // works as long as the decoder returns one picture for each packet; with 50
                // collected, the next packet has to be a keyframe.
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
    // One hundred packets span two GOPs of 50, enough to reach the next keyframe from any joining
    // point. The loop starts only because VDZ_MARKER_INVALID is negative.
    for (int i = 0; i < 100 && firstMarker < 0; i++) {
        ASSERT_GE(second.read(&info), 0);
        if (info.stream != video) {
            continue;
        }
        if (firstPacket) {
            // A client's own pipeline opens with a keyframe, whereas a shared one hands over
            // whatever it is sending, here a packet from the middle of a GOP.
            EXPECT_EQ(info.key, !shared);
            firstPacket = false;
        }
        for (int32_t m : decoder.decode(second.packet())) {
            // Negative results are pictures without a readable number and are passed over, and
            // only the first valid number is kept.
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

    // Nothing has read from the first client while the second was opened and read. Its numbers
    // must still continue without a gap.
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
    // Packets must have arrived before the pause, so that the stall hits a stream that is already
    // playing.
    ASSERT_FALSE(stalled.readFor(stalled.streamOf(AVMEDIA_TYPE_VIDEO), 0.5).empty());
    camera.pause();
    // What was already in flight comes out quickly, then the read times out.
    const auto paused = Clock::now();
    int status = 0;
    // The 10 s limit applies between successful reads. If the camera kept sending, the loop would
    // end with a status of zero or more and the next check would fail.
    while ((status = stalled.read()) >= 0 && secondsSince(paused) < 10) {
    }
    EXPECT_LT(status, 0);
    // The client was opened with a limit of 1'000'000, and its failure has to fall between 0.8 and
    // 4 s after the pause: neither at once nor much later.
    EXPECT_GE(secondsSince(paused), 0.8);
    EXPECT_LT(secondsSince(paused), 4.0);

    camera.resume();
    RtspInput afterResume(camera.url());
    ASSERT_EQ(afterResume.status(), 0) << errorText(afterResume.status());
    EXPECT_GE(afterResume.read(), 0);

    // Killed with a client still connected: the port must be reusable at once.
    camera.kill();
    // Killing a camera that is already dead must do no harm, and its pid then reads -1.
    camera.kill();
    EXPECT_EQ(camera.pid(), -1);
    RtspInput refused(camera.url());
    // A refused connection proves that nothing listens on the port any more, which a timeout would
    // not.
    EXPECT_EQ(refused.status(), AVERROR(ECONNREFUSED)) << errorText(refused.status());

    camera.restart();
    // The same port lets clients reconnect with the URL they already have, while the changed pid
    // proves that a new process serves it.
    EXPECT_EQ(camera.port(), port);
    EXPECT_NE(camera.pid(), firstPid);
    RtspInput afterRestart(camera.url());
    ASSERT_EQ(afterRestart.status(), 0) << errorText(afterRestart.status());
    EXPECT_GE(afterRestart.read(), 0);
}

// A paused camera accepts nothing, so every handshake that completes meanwhile is one its
// listen queue holds: as many as tests open at once, each answered once it runs again.
TEST(TestCamera, HoldsABurstOfConnectionsUntilItAcceptsThem)
{
    constexpr size_t kBurst = 200;
    TestCamera camera;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(camera.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ASSERT and FAIL return from the middle of the test, so the destructor closes the sockets on
    // every way out. A descriptor enters the list only after it was found valid.
    struct Clients : std::vector<pollfd> {
        ~Clients()
        {
            for (const pollfd& client : *this) {
                ::close(client.fd);
            }
        }
    } clients;
    camera.pause();
    for (size_t i = 0; i < kBurst; ++i) {
        // Without the non-blocking flag, connect would wait for each handshake in turn, and a
        // single one dropped by the queue would hold up the loop.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        clients.push_back({fd, POLLOUT, 0});
        const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // EINPROGRESS is the usual answer here and means that the handshake is still running.
        // errno counts only when connect did not return 0.
        ASSERT_TRUE(connected == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }
    // A dropped handshake is tried again only after a second, and dropped again.
    const auto begun = Clock::now();
    size_t connected = 0;
    while (connected < kBurst && secondsSince(begun) < 3.0) {
        ASSERT_GE(::poll(clients.data(), clients.size(), 100), 0) << std::strerror(errno);
        // The count is taken afresh in every round from the cleared event masks, so a client
        // connected earlier is not counted twice.
        connected = 0;
        for (pollfd& client : clients) {
            if (client.revents & (POLLERR | POLLHUP)) {
                FAIL() << "a connection failed while the camera was paused";
            }
            if (client.revents & POLLOUT) {
                // A connected socket stays writable and would make every later poll return at
                // once. With an empty mask poll still reports errors and hang-ups, so a connection
                // lost afterwards is noticed.
                client.events = 0;  // no longer polled
            }
            connected += client.events == 0 ? 1 : 0;
        }
    }
    camera.resume();
    // A shortfall is recorded without ending the test, so the answers are counted too.
    EXPECT_EQ(connected, kBurst);

    const std::string options = "OPTIONS " + camera.url() + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    size_t answered = 0;
    for (const pollfd& client : clients) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
        // would end the test program. A client whose request was not sent in full counts as
        // unanswered.
        if (::send(client.fd, options.data(), options.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(options.size())) {
            continue;
        }
        std::string reply;
        pollfd readable{client.fd, POLLIN, 0};
        char buffer[1024];
        // TCP may deliver the answer in pieces, so reading goes on to the blank line that ends the
        // header. Silence for 10 s, an error or a closed connection ends it early.
        while (reply.find("\r\n\r\n") == std::string::npos && ::poll(&readable, 1, 10000) > 0) {
            const ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            reply.append(buffer, static_cast<size_t>(n));
        }
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        answered += reply.rfind("RTSP/1.0 200 ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, kBurst);
}

// What a client sees of one stream kind over a few seconds.
struct VideoPacket {
    int64_t pts, dts;
    bool key;
    int size;
    double arrival;
    // The order is that of the packet, because the test looks for parameter sets ahead of the
    // first slice.
    std::vector<int> nalTypes;
    std::vector<uint8_t> sps;  // the first in-band H.264 SPS, if any
};

struct StreamCapture {
    std::string sdp;
    const AVCodecParameters* parameters = nullptr;  // valid while input lives
    AVRational timeBase{};
    // Packets are listed as they arrived and pictures as the decoder put them out. With B-frames
    // the same index can therefore mean different frames in the two lists.
    std::vector<VideoPacket> packets;
    std::vector<Picture> pictures;
};

bool isH265(const TestCameraOptions& options)
{
    return options.codec == TestCameraOptions::Codec::H265;
}

int nalType(uint8_t header, bool h265)
{
    // H.264 keeps the type in the low five bits, so 0x67 is 7. H.265 has it in the six bits above
    // the lowest one, so 0x42 is 33.
    return h265 ? (header >> 1) & 0x3F : header & 0x1F;
}

// NAL unit types of an Annex B packet, in order.
std::vector<int> nalTypes(const uint8_t* data, int size, bool h265)
{
    std::vector<int> types;
    for (int i = 0; i + 3 < size; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            types.push_back(nalType(data[i + 3], h265));
            // Together with the loop's own step this moves on to the header byte. A four-byte
            // start code needs no case of its own, since its last three bytes match.
            i += 2;
        }
    }
    return types;
}

// The first H.264 SPS of an Annex B packet, without its NAL header.
std::vector<uint8_t> firstH264Sps(const uint8_t* data, int size)
{
    for (int i = 0; i + 4 < size; i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && (data[i + 3] & 0x1F) == 7) {
            // At most four bytes are kept, because only the first, the profile, is used. The
            // loop's bound guarantees at least one byte, so an empty result always means that no
            // SPS was found.
            return std::vector<uint8_t>(data + i + 4, data + std::min(size, i + 8));
        }
    }
    return {};
}

int h264Profile(const VideoPacket& packet)
{
    // The value -1 matches no profile, so a packet without an SPS fails the comparison.
    return packet.sps.empty() ? -1 : packet.sps[0];
}

bool isSlice(int type, bool h265)
{
    // The codec has to be known, because the same number means different things: 7 is a slice type
    // in H.265 but the SPS in H.264.
    return h265 ? type < 32 : type >= 1 && type <= 5;
}

// The parameter sets a decoder needs before a keyframe: SPS and PPS, and VPS for H.265.
std::vector<int> parameterSetTypes(bool h265)
{
    // The order matters, as the test compares this list element by element with the types found in
    // the SDP.
    return h265 ? std::vector<int>{32, 33, 34} : std::vector<int>{7, 8};
}

// The base64 values of the SDP's parameter set attributes.
std::vector<std::string> sdpParameterSets(const std::string& sdp, bool h265)
{
    std::vector<std::string> values;
    // H.265 announces each kind of parameter set in an attribute of its own, while H.264 puts them
    // into one list separated by commas.
    const std::vector<std::string> keys =
        h265 ? std::vector<std::string>{"sprop-vps=", "sprop-sps=", "sprop-pps="}
             : std::vector<std::string>{"sprop-parameter-sets="};
    for (const std::string& key : keys) {
        const size_t at = sdp.find(key);
        if (at == std::string::npos) {
            continue;
        }
        const size_t end = sdp.find_first_of(";\r\n", at);
        // When nothing follows the value, end is npos and the length becomes huge, which substr
        // cuts down to the rest of the string.
        std::string list = sdp.substr(at + key.size(), end - at - key.size());
        // The comparison includes the end, so the last entry needs no comma: "A,B" gives A, then
        // B, and stops at 4. An attribute with an empty value still yields one empty entry and
        // thus counts as present.
        for (size_t from = 0; from <= list.size();) {
            const size_t comma = std::min(list.find(',', from), list.size());
            values.push_back(list.substr(from, comma - from));
            from = comma + 1;
        }
    }
    return values;
}

// The NAL type a base64 parameter set decodes to, or -1 if it is no valid NAL header.
int decodedNalType(const std::string& base64, bool h265)
{
    // Decoded data is shorter than its base64 text, so a buffer of the text's length is enough.
    std::vector<uint8_t> bytes(base64.size());
    const int n = av_base64_decode(bytes.data(), base64.c_str(), static_cast<int>(bytes.size()));
    // Invalid base64 gives a negative count. The top bit of a NAL header must be zero in both
    // codecs, so a set bit also rules the value out.
    if (n < 2 || (bytes[0] & 0x80)) {
        return -1;
    }
    return nalType(bytes[0], h265);
}

struct StreamKind {
    const char* name;
    TestCameraOptions options;
    double seconds;  // of reading
    const char* transport = "tcp";
    // What this kind promises beyond what every kind does.
    std::function<void(TestCamera&, const StreamCapture&)> check;
};

// GoogleTest finds this function by its name and argument type and prints the kind's name in
// messages instead of the raw bytes of the struct.
void PrintTo(const StreamKind& kind, std::ostream* out)
{
    *out << kind.name;
}

int64_t frameTicks(const StreamCapture& capture, int fps)
{
    return av_rescale_q(1, AVRational{1, fps}, capture.timeBase);
}

// A pair is skipped when either timestamp is missing, so there may be fewer steps than packet
// gaps. Steps are signed, which lets a jump back appear as a negative number.
std::vector<int64_t> ptsSteps(const StreamCapture& capture)
{
    std::vector<int64_t> steps;
    for (size_t i = 1; i < capture.packets.size(); i++) {
        if (capture.packets[i - 1].pts != AV_NOPTS_VALUE &&
            capture.packets[i].pts != AV_NOPTS_VALUE) {
            steps.push_back(capture.packets[i].pts - capture.packets[i - 1].pts);
        }
    }
    return steps;
}

// Raw RTP timestamps start just below 2^32, wrap to small values and advance by one
// frame at a time across the wrap.
void checkTimestampsWrap(TestCamera& camera, const StreamCapture& capture)
{
    const TestCameraOptions& options = camera.options();
    // RTP video runs on a 90 kHz clock, so 30 fps would give 3000 ticks a frame.
    const uint32_t frame = 90000 / options.fps;
    // The raw timestamps come from a session of its own, opened after the capture, because
    // libavformat has already unwrapped those in the capture. Describe, setup and play must follow
    // in this order.
    RtspWireSession session(camera.url());
    session.describe();
    ASSERT_EQ(session.setupInterleaved(), 200);
    session.play();
    RtspWireSession::RtpPacket packet;
    ASSERT_TRUE(session.readRtp(packet));
    const uint32_t first = packet.timestamp;
    // With a wrap after 1.5 s the first timestamp must lie within 2.5 s, or 225000 ticks, of the
    // top of the range.
    EXPECT_GT(first, UINT32_MAX - static_cast<uint32_t>((options.wrapAfterSeconds + 1) * 90000))
        << first;
    uint32_t previous = first, lowest = first;
    const size_t frames = static_cast<size_t>((options.wrapAfterSeconds + 1) * options.fps);
    for (size_t seen = 0; seen < frames && session.readRtp(packet);) {
        // Unsigned subtraction carries the step across the wrap: from 4294966296 to 2000 it still
        // gives 3000.
        const uint32_t step = packet.timestamp - previous;  // modulo 2^32
        ASSERT_TRUE(step == 0 || step == frame) << previous << " -> " << packet.timestamp;
        // Packets of one frame share a timestamp and give a step of 0, so only a change counts as
        // another frame.
        seen += step ? 1 : 0;
        previous = packet.timestamp;
        lowest = std::min(lowest, packet.timestamp);
    }
    // Without a wrap the lowest value would stay close to 2^32. A value below 90000, one second of
    // ticks, can only come from after it.
    EXPECT_LT(lowest, 90000u) << "no wrap within " << options.wrapAfterSeconds + 1 << " s";
    // libavformat unwraps them: one frame per packet throughout.
    for (int64_t step : ptsSteps(capture)) {
        ASSERT_EQ(step, frameTicks(capture, options.fps));
    }
}

void checkTimestampJumps(TestCamera& camera, const StreamCapture& capture)
{
    const TestCameraOptions& options = camera.options();
    const int64_t frame = frameTicks(capture, options.fps);
    // The jump replaces an ordinary step, so one frame is still included. Going back 2 s at 90 kHz
    // gives one frame less 180000 ticks, and going forward 3.5 s gives one frame plus 315000.
    const int64_t back = frame - av_rescale_q(static_cast<int64_t>(options.jumpBackSeconds * 1000),
                                              AVRational{1, 1000}, capture.timeBase);
    const int64_t forward = frame + av_rescale_q(
        static_cast<int64_t>(options.jumpForwardSeconds * 1000), AVRational{1, 1000},
        capture.timeBase);
    std::vector<int64_t> jumps;
    for (int64_t step : ptsSteps(capture)) {
        if (step != frame) {
            jumps.push_back(step);
        }
    }
    // The whole list is compared, so a further irregular step, a missing jump or the reverse order
    // fails as well.
    EXPECT_EQ(jumps, (std::vector<int64_t>{back, forward}));
    // Pictures kept their pace through the jumps.
    const double span = capture.packets.back().arrival - capture.packets.front().arrival;
    // There is one gap fewer than there are packets. The average gap may be off by a quarter of a
    // frame's duration.
    EXPECT_NEAR(span / static_cast<double>(capture.packets.size() - 1), 1.0 / options.fps,
                0.25 / options.fps);
}

void checkResize(TestCamera& camera, const StreamCapture& capture)
{
    const TestCameraOptions& options = camera.options();
    ASSERT_FALSE(capture.pictures.empty());
    size_t change = 0;
    // Ends at the first picture that no longer has the old size, so the index equals the number of
    // pictures before the change.
    while (change < capture.pictures.size() && capture.pictures[change].width == options.width &&
           capture.pictures[change].height == options.height) {
        change++;
    }
    EXPECT_NEAR(static_cast<double>(change), options.resizeAfterSeconds * options.fps, 2.0);
    // If the size never changed, the index equals the list's length, and this stops the test
    // before it is used below.
    ASSERT_LT(change + 10, capture.pictures.size()) << "too few pictures after the change";
    for (size_t i = change; i < capture.pictures.size(); i++) {
        ASSERT_EQ(capture.pictures[i].width, options.resizeWidth) << "picture " << i;
        ASSERT_EQ(capture.pictures[i].height, options.resizeHeight) << "picture " << i;
    }
    // A picture index can serve for the packets here even with B-frames: everything shown before a
    // keyframe that starts a new size has to be sent before it, so both lists have the same count
    // up to that point.
    EXPECT_TRUE(capture.packets[change].key) << "the new size starts with a keyframe";
}

void checkOneFrameASecond(TestCamera& camera, const StreamCapture& capture)
{
    const TestCameraOptions& options = camera.options();
    ASSERT_GE(capture.packets.size(), 4u);
    for (size_t i = 0; i < capture.packets.size(); i++) {
        EXPECT_EQ(capture.packets[i].key, i % static_cast<size_t>(options.gop) == 0) << i;
        if (i > 0) {
            // Gaps from 0.6 to 1.4 s pass, so a camera that sends its frames in bursts is caught
            // even if their number is right.
            EXPECT_NEAR(capture.packets[i].arrival - capture.packets[i - 1].arrival, 1.0, 0.4) << i;
        }
    }
}

void checkSizeAndBitrate(TestCamera& camera, const StreamCapture& capture)
{
    const TestCameraOptions& options = camera.options();
    for (const Picture& picture : capture.pictures) {
        ASSERT_EQ(picture.width, options.width);
        ASSERT_EQ(picture.height, options.height);
    }
    // Frames are counted by their timestamps, not their arrival, so a late burst on a
    // loaded machine does not change the rate. The first GOP is left out: the rate control
    // settles in it.
    int64_t bytes = 0;
    size_t counted = 0;
    // If the capture is no longer than one GOP, the loop does not run and the check for a second
    // of frames fails.
    for (size_t i = static_cast<size_t>(options.gop); i < capture.packets.size(); i++) {
        bytes += capture.packets[i].size;
        counted++;
    }
    ASSERT_GE(counted, static_cast<size_t>(options.fps)) << "need a second of frames";
    // For example, 20 frames at 10 fps stand for 2 s, and 5,000,000 bytes in them make 20000
    // kbit/s.
    const double kbps = 8.0 * bytes / 1000.0 / (static_cast<double>(counted) / options.fps);
    EXPECT_NEAR(kbps, options.bitrateKbps, 0.25 * options.bitrateKbps);
}

void checkUdpOnly(TestCamera& camera, const StreamCapture&)
{
    RtspWireSession session(camera.url());
    session.describe();
    // The bare client sees the status of the refusal itself, which must be the one configured. The
    // libavformat client below only has to fail, while the capture before it was read over UDP.
    EXPECT_EQ(session.setupInterleaved(), camera.options().refuseTcpStatus);
    RtspInput overTcp(camera.url());
    EXPECT_LT(overTcp.status(), 0);
}

// The options come in by value, so the marker is set in a copy and the caller's variable stays as
// it was. Every kind passes through here because the common test checks the picture numbers.
TestCameraOptions withMarker(TestCameraOptions options)
{
    options.marker = true;
    return options;
}

// One options variable runs through the whole list and keeps its settings until it is assigned {}.
// BFramesH265, for instance, has its codec from the kind before it, so moving or inserting an
// entry can change those that follow.
std::vector<StreamKind> streamKinds()
{
    using Options = TestCameraOptions;
    std::vector<StreamKind> kinds;
    Options o;
    o.bframes = 2;
    kinds.push_back({"BFramesH264", withMarker(o), 2.0, "tcp", nullptr});
    o = {};
    o.codec = Options::Codec::H265;
    kinds.push_back({"H265", withMarker(o), 2.0, "tcp", nullptr});
    o.bframes = 2;
    kinds.push_back({"BFramesH265", withMarker(o), 2.0, "tcp", nullptr});
    o = {};
    o.sdpParameterSets = Options::SdpParameterSets::Omit;
    kinds.push_back({"ParameterSetsInBandOnly", withMarker(o), 2.0, "tcp", nullptr});
    o.slices = 4;
    kinds.push_back({"SlicedInBandOnly", withMarker(o), 2.0, "tcp", nullptr});
    o.codec = Options::Codec::H265;
    kinds.push_back({"SlicedInBandOnlyH265", withMarker(o), 2.0, "tcp", nullptr});
    o = {};
    o.sdpParameterSets = Options::SdpParameterSets::Garbage;
    kinds.push_back({"GarbageParameterSetsInSdp", withMarker(o), 2.0, "tcp", nullptr});
    o.codec = Options::Codec::H265;
    kinds.push_back({"GarbageParameterSetsInSdpH265", withMarker(o), 2.0, "tcp", nullptr});
    o = {};
    // The reading time of 2.5 s reaches past the wrap at 1.5 s, so the capture contains it too.
    o.wrapAfterSeconds = 1.5;
    kinds.push_back({"TimestampsWrap", withMarker(o), 2.5, "tcp", checkTimestampsWrap});
    o = {};
    o.jumpAfterSeconds = 1;
    o.jumpBackSeconds = 2;
    o.jumpForwardSeconds = 3.5;
    // Both jumps have to fall within the 2.6 s of reading, as the check expects exactly these two.
    kinds.push_back({"TimestampsJump", withMarker(o), 2.6, "tcp", checkTimestampJumps});
    o = {};
    o.resizeWidth = 640;
    o.resizeHeight = 360;
    o.resizeAfterSeconds = 1;
    kinds.push_back({"SizeChanges", withMarker(o), 2.2, "tcp", checkResize});
    // The new size is still set from the kind before, so this one combines the change with
    // B-frames, slices and parameter sets sent only in-band.
    o.bframes = 2;
    o.slices = 4;
    o.sdpParameterSets = Options::SdpParameterSets::Omit;
    kinds.push_back({"SizeChangesSlicedBFramesInBandOnly", withMarker(o), 2.2, "tcp", checkResize});
    o = {};
    o.fps = 1;
    o.gop = 2;
    kinds.push_back({"OneFpsGopTwo", withMarker(o), 4.5, "tcp", checkOneFrameASecond});
    o = {};
    o.width = 3840;
    o.height = 2160;
    o.fps = 10;
    o.bitrateKbps = 20000;
    kinds.push_back({"Uhd20Mbps", withMarker(o), 3.5, "tcp", checkSizeAndBitrate});
    o = {};
    o.refuseTcpStatus = 461;
    kinds.push_back({"UdpOnly461", withMarker(o), 1.5, "udp", checkUdpOnly});
    o.refuseTcpStatus = 400;
    kinds.push_back({"UdpOnly400", withMarker(o), 1.5, "udp", checkUdpOnly});
    return kinds;
}

class StreamKinds : public testing::TestWithParam<StreamKind> {};

// Every kind numbers its pictures, carries its parameter sets in-band before every
// keyframe, has the codec, B-frames, slices and SDP it was asked for, and then shows
// what makes it that kind.
TEST_P(StreamKinds, ShowTheShapeTheyPromise)
{
    const StreamKind& kind = GetParam();
    const TestCameraOptions& options = kind.options;
    const bool h265 = isH265(options);
    TestCamera camera(options);

    StreamCapture capture;
    {
        // The inner block ends this session before the capturing client connects.
        RtspWireSession describer(camera.url());
        capture.sdp = describer.describe();
    }
    RtspInput input(camera.url(), 5'000'000, kind.transport);
    ASSERT_EQ(input.status(), 0) << errorText(input.status());
    const int video = input.streamOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(video, 0);
    // This points into the input's context, so the input must outlive every use of the capture,
    // including the kind's check at the end.
    capture.parameters = input.context()->streams[video]->codecpar;
    capture.timeBase = input.context()->streams[video]->time_base;
    EXPECT_EQ(capture.parameters->codec_id, h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    MarkerDecoder decoder(capture.parameters);
    const auto start = Clock::now();
    Received info{};
    while (secondsSince(start) < kind.seconds) {
        const int status = input.read(&info);
        ASSERT_GE(status, 0) << errorText(status);
        if (info.stream != video) {
            continue;
        }
        const AVPacket* packet = input.packet();
        capture.packets.push_back({packet->pts, packet->dts, info.key, packet->size, info.arrival,
                                   nalTypes(packet->data, packet->size, h265),
                                   h265 ? std::vector<uint8_t>{}
                                        : firstH264Sps(packet->data, packet->size)});
        for (const Picture& picture : decoder.decodePictures(packet)) {
            capture.pictures.push_back(picture);
        }
    }
    ASSERT_GE(capture.packets.size(), 3u);

    for (size_t i = 0; i < capture.pictures.size(); i++) {
        // The decoder returns pictures in display order, so the numbers match the index even when
        // B-frames are sent out of order.
        ASSERT_EQ(capture.pictures[i].marker, static_cast<int32_t>(i))
            << "picture " << i << " of " << capture.pictures[i].width << "x"
            << capture.pictures[i].height;
    }
    // The decoder is not flushed at the end, so up to three pictures may still be held back in it.
    EXPECT_GE(capture.pictures.size() + 3, capture.packets.size());

    const std::vector<int> needed = parameterSetTypes(h265);
    bool reordered = false;
    for (size_t i = 0; i < capture.packets.size(); i++) {
        SCOPED_TRACE("packet " + std::to_string(i));
        const std::vector<int>& types = capture.packets[i].nalTypes;
        const auto slice = [&](int type) { return isSlice(type, h265); };
        const auto firstSlice = std::find_if(types.begin(), types.end(), slice);
        // An option of 0 or 1 slices both mean one slice per picture.
        EXPECT_EQ(std::count_if(types.begin(), types.end(), slice), std::max(options.slices, 1));
        if (capture.packets[i].key) {
            for (int type : needed) {
                // The search covers only the part before the first slice, so reaching firstSlice
                // means that the set is missing or comes too late.
                EXPECT_NE(std::find(types.begin(), firstSlice, type), firstSlice)
                    << "no NAL " << type << " before the keyframe's first slice";
            }
        }
        reordered = reordered || (i > 0 && capture.packets[i].pts < capture.packets[i - 1].pts);
    }
    // A jump back also makes a timestamp fall, which would look like reordering, so kinds with
    // such a jump are left out.
    if (options.jumpBackSeconds == 0) {
        EXPECT_EQ(reordered, options.bframes > 0) << "pictures sent out of display order";
    }
    if (!h265 && options.bframes > 0) {
        // The profile is read from the SPS inside the first packet. Baseline H.264 has no
        // B-frames, so a stream that carries them must declare a higher profile.
        EXPECT_EQ(h264Profile(capture.packets.front()), 77) << "main profile";
    }

    const std::vector<std::string> sdpSets = sdpParameterSets(capture.sdp, h265);
    switch (options.sdpParameterSets) {
    case TestCameraOptions::SdpParameterSets::Keep: {
        std::vector<int> types;
        for (const std::string& set : sdpSets) {
            types.push_back(decodedNalType(set, h265));
        }
        // Number, order and type of the sets must all match.
        EXPECT_EQ(types, needed) << capture.sdp;
        break;
    }
    case TestCameraOptions::SdpParameterSets::Omit:
        EXPECT_TRUE(sdpSets.empty()) << capture.sdp;
        break;
    case TestCameraOptions::SdpParameterSets::Garbage:
        // Garbage keeps the usual number of entries, but none may decode to a needed type. An
        // entry that is no valid header gives -1 and passes too.
        EXPECT_EQ(sdpSets.size(), needed.size()) << capture.sdp;
        for (const std::string& set : sdpSets) {
            const int type = decodedNalType(set, h265);
            EXPECT_EQ(std::find(needed.begin(), needed.end(), type), needed.end()) << set;
        }
        break;
    }

    // An empty function means that the common checks are enough. The camera is still running here,
    // so a check can open further sessions to it.
    if (kind.check) {
        kind.check(camera, capture);
    }
}

INSTANTIATE_TEST_SUITE_P(RealCameras, StreamKinds, testing::ValuesIn(streamKinds()),
                         [](const testing::TestParamInfo<StreamKind>& info) {
                             // The names must be unique and made of letters and digits, since they
                             // become part of the test names.
                             return info.param.name;
                         });

TEST(TestCamera, ReportsWhyItDidNotStart)
{
    struct Case {
        const char* option;
        std::function<void(TestCameraOptions&)> set;
    };
    const Case cases[] = {
        {"--fps", [](TestCameraOptions& o) { o.fps = 0; }},
        {"--bframes", [](TestCameraOptions& o) { o.bframes = 5; }},
        {"--slices", [](TestCameraOptions& o) { o.slices = 16; }},  // 240 lines hold 15
        {"--resize-width", [](TestCameraOptions& o) { o.resizeWidth = 641, o.resizeHeight = 480; }},
        {"--refuse-tcp", [](TestCameraOptions& o) { o.refuseTcpStatus = 403; }},
        {"--audio-marker", [](TestCameraOptions& o) { o.audio = o.audioMarker = true, o.fps = 50; }},
        {"--substream-offset", [](TestCameraOptions& o) { o.subStream = true, o.subStreamKeyframeOffset = 10001; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        TestCameraOptions options;
        // Every case starts from fresh default options and changes only what it needs to be
        // refused, so cases do not affect one another.
        c.set(options);
        try {
            TestCamera camera(options);
            ADD_FAILURE() << "camera started";
        } catch (const std::runtime_error& error) {
            // The message must name the offending option and the exit code 2. A camera that
            // crashed or was refused for another reason therefore does not pass.
            EXPECT_NE(std::strstr(error.what(), c.option), nullptr) << error.what();
            EXPECT_NE(std::strstr(error.what(), "exited with code 2"), nullptr) << error.what();
        }
    }
}

}  // namespace
