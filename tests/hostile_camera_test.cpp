// Cameras that lie, flood or say nothing, recorded through the entry points: the camera
// reader of our own keeps its bounds inside a recording, which ends clearly (one "end", no
// file, a line that says why) within the stall time, and never hands such a camera to
// libavformat's reader instead.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library.h"
#include "scripted_h264_camera.h"
#include "scripted_rtsp_server.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Request = ScriptedRtspServer::Request;
using Peer = ScriptedRtspServer::Peer;

// After PLAY, what the camera sends instead of pictures.
enum class Stream { Nothing, Garbage, UnknownChannelFloods };

struct HostileCase {
    const char* name;
    ScriptedRtspServer::Handler handler;
    Stream stream;
    std::chrono::milliseconds bound;  // from the start to "end"
    const char* says;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// bytes.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// Only DESCRIBE gets the given SDP; any other request goes to play_h264.
void answer_with_sdp(const Request& r, Peer& p, const std::string& sdp)
{
    if (r.method == "DESCRIBE") {
        p.send(ScriptedRtspServer::answer(r, 200, "Content-Type: application/sdp\r\n", sdp));
    } else {
        play_h264(r, p);
    }
}

std::string thousand_media()
{
    std::string media;
    for (int i = 0; i < 1000; ++i) {
        // Each section has its own control, t0 to t999, so none repeats another.
        media += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:t" + std::to_string(i) + "\r\n";
    }
    return sdp_of(media);
}

// Where the expected text names a timeout, the bound leaves 2 s over it: 7 s for 5 s, 12 s for 10
// s. The cases with 2 s must end without waiting for either.
const HostileCase kCases[] = {
    {"SdpOf8MB",
     [](const Request& r, Peer& p) {
         if (r.method != "DESCRIBE") {
             play_h264(r, p);
             return;
         }
         // The announced length matches the body: 8 sends of 1 << 20 bytes make 8388608, the
         // number the output must then contain. The loop stops early once send returns false.
         p.send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\nContent-Length: 8388608\r\n\r\n");
         for (int i = 0; i < 8 && p.send(std::string(1 << 20, 'a')); ++i) {
         }
     },
     Stream::Nothing, 2s, "8388608"},
    {"AThousandMediaSections", [](const Request& r, Peer& p) { answer_with_sdp(r, p, thousand_media()); },
     Stream::Nothing, 2s, "more than 64 media sections"},
    {"GarbageForAnAnswer", [](const Request&, Peer& p) { p.send(std::string(200000, '\x07')); }, Stream::Nothing, 2s,
     "not RTSP"},
    {"NeverAnswers", [](const Request&, Peer&) {}, Stream::Nothing, 7s, "did not answer within 5 s"},
    {"DigestChallengesForEver",
     [](const Request& r, Peer& p) {
         // Static, so the count runs on across requests and each challenge has a new nonce, n0, n1
         // and so on; with stale=TRUE it invites the client to try the same credentials again,
         // without end.
         static int round = 0;
         p.send(ScriptedRtspServer::answer(r, 401, "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n" +
                                                       std::to_string(round++) + "\", stale=TRUE\r\n"));
     },
     Stream::Nothing, 2s, "asked for credentials"},
    {"PlaysThenGarbage", play_h264, Stream::Garbage, 2s, "not RTSP"},
    {"PlaysThenFramesOfAChannelNeverSetUp", play_h264, Stream::UnknownChannelFloods, 12s,
     "Input did not answer within 10 s"},
};

class HostileCamera : public testing::TestWithParam<HostileCase> {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(log_report), 0); }
};

TEST_P(HostileCamera, EndsTheRecordingClearlyWithinTheStallTime)
{
    const HostileCase& c = GetParam();
    ScriptedRtspServer camera(c.handler, [&](Peer& peer) {
        std::this_thread::sleep_for(10ms);
        switch (c.stream) {
        case Stream::Nothing: return false;
        case Stream::Garbage: return peer.send(std::string(16384, '\x07'));
        // A whole interleaved frame: '$', channel 9, length 0xffff, then exactly 65535 bytes. The
        // framing holds, so unlike the garbage it is not expected to fail as "not RTSP" but to run
        // into the 10 s timeout.
        case Stream::UnknownChannelFloods: return peer.send(std::string("$\x09\xff\xff", 4) + std::string(65535, 'z'));
        }
        return false;
    });
    TempDir dir;
    const std::string id = std::string("hostile-") + c.name;
    std::string url = camera.url();
    if (std::string(c.name) == "DigestChallengesForEver") {
        url.insert(7, "user:pass@");
    }
    testing::internal::CaptureStdout();
    const Clock::time_point began = Clock::now();
    library().new_save_mp4(id.c_str(), url.c_str(), dir.file("h").c_str(), 1);
    // Longer than any bound in the table, so an end that comes late still fails with its measured
    // time below.
    const bool ended = reports().waitFor(id, "end", 1, 20s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    // Ends the capture before the first assertion, which would return from the test and leave
    // stdout captured.
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << printed;
    EXPECT_LE(took, c.bound) << printed;
    EXPECT_NE(printed.find(c.says), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Camera read through libavformat"), std::string::npos) << printed;
    // Holds for the cases that get as far as PLAY too: no picture came, so no file may be reported
    // or left on disk.
    EXPECT_TRUE(reports().files(id).empty());
    EXPECT_TRUE(dir.files().empty());
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileCamera, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
