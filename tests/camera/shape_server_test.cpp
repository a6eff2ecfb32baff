// The tests' own RTSP server: plain H.264 and H.265 as libavformat reads them, the shapes
// it makes as they go over the wire and as libavformat hands them on, and its answers to
// requests it cannot take.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "live_input.h"
#include "rtsp_wire_session.h"
#include "shape_server.h"

namespace {

using Codec = TestCameraOptions::Codec;
using Shape = ShapeServer::Shape;

bool startsWithStartCode(const AVPacket* packet)
{
    const uint8_t* d = packet->data;
    return packet->size >= 4 && d[0] == 0 && d[1] == 0 && (d[2] == 1 || (d[2] == 0 && d[3] == 1));
}

// The NAL type an RTP payload carries, and for fragments the one they are part of.
struct PayloadKind {
    int type;          // of the payload itself (28 FU-A, 49 FU: a fragment)
    int unitType;      // of the unit a fragment belongs to, else as type
    bool start, end;   // fragment flags
};

bool isKeySlice(int type, bool h265)
{
    return h265 ? type >= 16 && type <= 21 : type == 5;
}

PayloadKind kindOf(const std::vector<uint8_t>& payload, bool h265)
{
    PayloadKind kind{};
    kind.type = h265 ? (payload.at(0) >> 1) & 0x3F : payload.at(0) & 0x1F;
    kind.unitType = kind.type;
    if (kind.type == (h265 ? 49 : 28)) {
        const uint8_t fu = payload.at(h265 ? 2 : 1);
        kind.start = (fu & 0x80) != 0;
        kind.end = (fu & 0x40) != 0;
        kind.unitType = h265 ? fu & 0x3F : fu & 0x1F;
    }
    return kind;
}

std::string codecName(const testing::TestParamInfo<Codec>& info)
{
    return info.param == Codec::H265 ? "H265" : "H264";
}

class PlainStreams : public testing::TestWithParam<Codec> {};

// Every session plays the stream from its first picture: numbered from 0, one picture per
// packet 1/25 s apart, a keyframe every 25, its parameter sets in the SDP.
TEST_P(PlainStreams, PlayFromTheFirstPictureOnTheClock)
{
    const bool h265 = GetParam() == Codec::H265;
    ShapeServer server;
    const std::string url = server.url(GetParam());
    {
        RtspWireSession describer(url);
        const std::string sdp = describer.describe();
        EXPECT_NE(sdp.find(h265 ? "H265/90000" : "H264/90000"), std::string::npos) << sdp;
        EXPECT_NE(sdp.find(h265 ? "sprop-vps=" : "sprop-parameter-sets="), std::string::npos) << sdp;
    }
    for (int session = 0; session < 2; session++) {
        SCOPED_TRACE("session " + std::to_string(session));
        RtspInput input(url);
        ASSERT_EQ(input.status(), 0) << errorText(input.status()) << server.stderrText();
        ASSERT_EQ(input.context()->nb_streams, 1u);
        const AVCodecParameters* parameters = input.context()->streams[0]->codecpar;
        EXPECT_EQ(parameters->codec_id, h265 ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        MarkerDecoder decoder(parameters);
        std::vector<int32_t> markers;
        std::vector<Received> packets;
        const auto start = Clock::now();
        Received info{};
        while (markers.size() < 60) {
            ASSERT_GE(input.read(&info), 0);
            packets.push_back(info);
            for (int32_t m : decoder.decode(input.packet())) {
                markers.push_back(m);
            }
        }
        EXPECT_GT(secondsSince(start), 60 / 25.0 - 0.5) << "faster than the clock";
        for (size_t i = 0; i < markers.size(); i++) {
            ASSERT_EQ(markers[i], static_cast<int32_t>(i));
        }
        // libavformat gives the first packet of a session no time (as it does with the
        // camera); all later ones follow on.
        for (size_t i = 0; i < packets.size(); i++) {
            EXPECT_EQ(packets[i].key, i % 25 == 0) << "packet " << i;
            if (i > 1) {
                EXPECT_EQ(packets[i].pts - packets[i - 1].pts, 3600) << "packet " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, PlainStreams, testing::Values(Codec::H264, Codec::H265),
                         codecName);

class JoinMidFu : public testing::TestWithParam<Codec> {};

// On the wire the first packet is the middle of a fragmented keyframe slice; libavformat
// hands it on as a packet without a start code or a timestamp; the next keyframe decodes.
TEST_P(JoinMidFu, FirstPacketIsTheMiddleOfAFragmentedUnit)
{
    const bool h265 = GetParam() == Codec::H265;
    ShapeServer server;
    const std::string url = server.url(GetParam(), Shape::JoinMidFu);
    {
        RtspWireSession wire(url);
        wire.describe();
        ASSERT_EQ(wire.setupInterleaved(), 200);
        wire.play();
        RtspWireSession::RtpPacket packet;
        ASSERT_TRUE(wire.readRtp(packet));
        const PayloadKind first = kindOf(packet.payload, h265);
        EXPECT_EQ(first.type, h265 ? 49 : 28);
        EXPECT_FALSE(first.start);
        EXPECT_FALSE(first.end) << "the slice is in at least three parts";
        EXPECT_TRUE(isKeySlice(first.unitType, h265)) << "a keyframe's slice, not " << first.unitType;
    }
    RtspInput input(url);
    ASSERT_EQ(input.status(), 0) << errorText(input.status());
    ASSERT_GE(input.read(), 0);
    EXPECT_EQ(input.packet()->pts, AV_NOPTS_VALUE);
    EXPECT_FALSE(startsWithStartCode(input.packet()));
    std::printf("%s: first packet %d bytes, pts %s, flags %d\n", h265 ? "H.265" : "H.264", input.packet()->size,
                input.packet()->pts == AV_NOPTS_VALUE ? "none" : "set", input.packet()->flags);
    MarkerDecoder decoder(input.context()->streams[0]->codecpar);
    int32_t firstShown = VDZ_MARKER_INVALID;
    for (int i = 0; i < 100 && firstShown < 0; i++) {
        ASSERT_GE(input.read(), 0);
        EXPECT_NE(input.packet()->pts, AV_NOPTS_VALUE) << "packet " << i + 1;
        for (int32_t m : decoder.decode(input.packet())) {
            if (firstShown < 0 && m >= 0) {
                firstShown = m;
            }
        }
    }
    EXPECT_EQ(firstShown, 25) << "the first whole picture is the next keyframe";
}

INSTANTIATE_TEST_SUITE_P(Codecs, JoinMidFu, testing::Values(Codec::H264, Codec::H265),
                         codecName);

class EndlessFu : public testing::TestWithParam<Codec> {};

// From the first keyframe after a second on, the wire carries one unit's first part and
// then only its middle parts, a picture's worth per frame period with the pictures'
// timestamps and marker bits, and never its end.
TEST_P(EndlessFu, NeverEndsTheUnitWhileTheStreamGoesOn)
{
    const bool h265 = GetParam() == Codec::H265;
    ShapeServerOptions options;
    options.endlessAfterSeconds = 1;
    ShapeServer server(options);
    RtspWireSession wire(server.url(GetParam(), Shape::EndlessFu));
    wire.describe();
    ASSERT_EQ(wire.setupInterleaved(), 200);
    wire.play();
    RtspWireSession::RtpPacket packet;
    int pictures = 0, middles = 0, markersAfter = 0;
    bool started = false;
    uint32_t startedAt = 0, last = 0;
    const auto begin = Clock::now();
    while (secondsSince(begin) < 3.0) {
        ASSERT_TRUE(wire.readRtp(packet));
        const PayloadKind kind = kindOf(packet.payload, h265);
        if (!started) {
            if (pictures >= 25 && kind.start && isKeySlice(kind.unitType, h265)) {
                started = true;
                startedAt = last = packet.timestamp;
                EXPECT_EQ(pictures, 25) << "the first keyframe after a second";
            }
            pictures += packet.marker ? 1 : 0;
            continue;
        }
        ASSERT_EQ(kind.type, h265 ? 49 : 28) << "after the start, only parts of the one unit";
        ASSERT_FALSE(kind.start);
        ASSERT_FALSE(kind.end);
        EXPECT_TRUE(isKeySlice(kind.unitType, h265)) << kind.unitType;
        middles++;
        if (packet.marker) {
            EXPECT_EQ(packet.timestamp - last, markersAfter ? 3600u : 0u) << "picture " << markersAfter;
            markersAfter++;
            last = packet.timestamp;
        }
    }
    ASSERT_TRUE(started);
    EXPECT_GT(middles, 40);
    EXPECT_NEAR(markersAfter, 50, 12) << "a picture's worth each frame period";
    EXPECT_EQ(last - startedAt, static_cast<uint32_t>(markersAfter - 1) * 3600u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, EndlessFu, testing::Values(Codec::H264, Codec::H265),
                         codecName);

// Sends raw bytes on a fresh connection and returns what comes back.
std::string exchange(int port, const std::string& bytes, bool* closed)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    *closed = false;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect";
        if (fd >= 0) {
            ::close(fd);
        }
        return answer;
    }
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server may close before it has read everything
        }
        sent += static_cast<size_t>(n);
    }
    // Until it closes, or a little after a whole answer came.
    auto deadline = Clock::now() + std::chrono::seconds(2);
    bool answered = false;
    while (Clock::now() < deadline) {
        if (!answered && answer.find("\r\n\r\n") != std::string::npos) {
            answered = true;
            deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(300));
        }
        pollfd descriptor = {fd, POLLIN, 0};
        if (::poll(&descriptor, 1, 100) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(ShapeServer, AnswersWhatItCannotServeAndDropsWhatIsNoRtsp)
{
    ShapeServer server;
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* what;
        std::string request;
        const char* status;
        bool closes;
    };
    const Case cases[] = {
        {"unknown path", "DESCRIBE " + base + "/h266 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 404", false},
        {"unknown shape", "DESCRIBE " + base + "/h264/odd RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 404", false},
        {"RTP over UDP", "SETUP " + base + "/h264/track0 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP;unicast;client_port=5000-5001\r\n\r\n",
         "RTSP/1.0 461", false},
        {"PLAY before SETUP", "PLAY " + base + "/h264/ RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 455", false},
        {"unknown method", "RECORD " + base + "/h264 RTSP/1.0\r\nCSeq: 1\r\n\r\n", "RTSP/1.0 501", false},
        {"no RTSP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "RTSP/1.0 400", true},
        {"a head without end", std::string(20000, 'A'), "RTSP/1.0 400", true},
        {"a body that lies", "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999\r\n\r\n", "RTSP/1.0 400", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool closed = false;
        const std::string answer = exchange(server.port(), c.request, &closed);
        EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
        EXPECT_EQ(closed, c.closes);
    }
    // It still serves after all that.
    RtspInput input(server.url(Codec::H264));
    ASSERT_EQ(input.status(), 0) << errorText(input.status());
    EXPECT_GE(input.read(), 0);
}

}  // namespace
