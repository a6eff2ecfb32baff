// The client's whole conversation against a small RTSP server of the tests' own: a camera
// that plays, and cameras that lie, refuse, go quiet or never let go.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rtsp/authentication.h"
#include "rtsp/rtsp_client.h"
#include "scripted_h264_camera.h"
#include "scripted_rtsp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Outcome = rtsp::StartResult::Outcome;
using Request = ScriptedRtspServer::Request;
using Peer = ScriptedRtspServer::Peer;

// The low five bits of a NAL's first byte give its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS) and 0x65
// is 5 (IDR). The lengths are spelled out because a string built from a bare literal stops at the
// first zero byte, which would cost kIdr its last one.
const std::string kSps = std::string("\x67\x42\xc0\x1e", 4);
const std::string kPps = std::string("\x68\xcb\x8c", 3);
const std::string kIdr = std::string("\x65\x88\x84\x00", 4);

// The time-out decides how long a test may hang: the silence test passes 700 ms to end soon, the
// stop test 30 s so that the time-out cannot be what ends its read.
rtsp::ClientSettings settings_for(const std::string& url, int timeoutMs = 2000)
{
    rtsp::ClientSettings settings;
    settings.url = url;
    settings.timeoutMs = timeoutMs;
    return settings;
}

// The second argument of the server is the media source: each call sends one round of frames. The
// client lives in an inner block, so that its destructor has said goodbye before the camera's list
// of methods is read.
TEST(RtspClient, PlaysAndKeepsTheSessionAlive)
{
    uint16_t sequence = 0;
    uint32_t timestamp = 90000;
    ScriptedRtspServer camera(play_h264, [&](Peer& peer) {
        // One picture every 40 ms: parameter sets and IDR in a STAP-A, then frames on a
        // channel never set up, a 65,535-byte frame of it, and a sender report.
        std::string stap = "\x78";
        // In a STAP-A (0x78, type 24) a 16-bit big-endian size stands before each NAL. These NALs
        // are shorter than 256 bytes, so the high byte is 0: the SPS goes in as 00 04 67 42 c0 1e.
        for (const std::string* nal : {&kSps, &kPps, &kIdr}) {
            stap += static_cast<char>(0);
            stap += static_cast<char>(nal->size());
            stap += *nal;
        }
        std::string bytes = ScriptedRtspServer::rtp_frame(0, 96, sequence++, timestamp, true, stap);
        bytes += ScriptedRtspServer::rtp_frame(7, 96, 0, 0, false, "x");
        // Built by hand to reach the largest length the 16-bit field can hold: `$`, channel 9, ff
        // ff. The client must skip the whole body; losing count inside it would spoil the framing
        // of what follows.
        bytes += std::string("$\x09\xff\xff", 4) + std::string(65535, 'z');
        // An RTCP sender report: 0xc8 is packet type 200, and the length field 6 counts 32-bit
        // words less one, so 7 words or 28 bytes, the 8 here plus 20 of filler.
        const std::string sr = std::string("\x80\xc8\x00\x06\x00\x00\x00\x01", 8) + std::string(20, '\x01');
        // Channel 1 carries the RTCP that belongs to the RTP on channel 0. The zero high byte of
        // the length is added as a one-character string, since a literal would end at it.
        bytes += "$" + std::string(1, '\x01') + std::string(1, '\0') + std::string(1, static_cast<char>(sr.size())) + sr;
        // 3600 ticks of the 90 kHz video clock are 40 ms, the same as the pause below.
        timestamp += 3600;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        return peer.send(bytes);
    });
    rtsp::StopSignal stop;
    std::vector<std::string> sent;
    {
        rtsp::RtspClient client(settings_for(camera.url()), stop);
        const rtsp::StartResult started = client.start();
        ASSERT_EQ(started.outcome, Outcome::Playing) << started.message;
        ASSERT_EQ(client.media().size(), 1u);
        EXPECT_EQ(client.media()[0].controlUrl, camera.url() + "/track1");
        // The parameter sets come out in Annex B form, each behind a 00 00 00 01 start code, ready
        // before any picture has been read.
        EXPECT_EQ(client.media()[0].description.extradata(),
                  (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1e, 0, 0, 0, 1, 0x68, 0xcb, 0x8c}));

        std::vector<rtsp::ReceivedUnit> units;
        // At 40 ms a picture, 2.5 s give about 62 pictures. The test asks for 30, which leaves
        // room for a slow machine, and the span is long enough for a keep-alive to fall due.
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(2500);
        while (Clock::now() < until) {
            // read() adds to the vector and does not clear it, so the checks below can index the
            // pictures from the first one sent.
            ASSERT_EQ(client.read(units), rtsp::RtspClient::ReadOutcome::Units) << client.error();
        }
        ASSERT_GE(units.size(), 30u);
        const std::string expected = std::string("\0\0\0\1", 4) + kSps + std::string("\0\0\0\1", 4) + kPps +
                                     std::string("\0\0\0\1", 4) + kIdr;
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(std::string(units[i].unit.data.begin(), units[i].unit.data.end()), expected);
            // Exact equality for each index shows that no picture was lost, doubled or reordered:
            // the third, i = 2, must carry 97200.
            EXPECT_EQ(units[i].unit.timestamp, 90000 + 3600 * static_cast<int64_t>(i));
            EXPECT_TRUE(units[i].unit.keyframe);
        }
        // Two frames on unknown channels, 7 and 9, follow each picture. Those behind the last
        // picture may still be unread when the loop ends, hence the 2 taken off: 30 pictures call
        // for at least 58.
        EXPECT_GE(client.unknown_channel_frames(), 2 * units.size() - 2);
        EXPECT_TRUE(client.media()[0].lastSenderReport);
        EXPECT_GE(client.keep_alives_sent(), 1u);  // within 2 s of session time-out
    }
    // The client is gone by now, but the server reads on its own time; the pause lets it take in
    // the last request before the list is copied.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sent = camera.methods();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "GET_PARAMETER"), sent.end());
    EXPECT_EQ(sent.back(), "TEARDOWN");
}

// One row of the table below: how the camera answers, and how start() has to end and explain
// itself.
struct Shape {
    const char* name;
    ScriptedRtspServer::Handler handler;
    std::string url;  // with credentials, or empty for the server's own
    Outcome outcome;
    const char* says;  // part of the message
};

// A numbered nonce makes each challenge differ from the last, and stale=TRUE tells the client that
// its password may be right and only the nonce is old. That invites another try each time, so the
// client needs a limit of its own.
std::string digest_challenge(int round)
{
    return "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n" + std::to_string(round) + "\", stale=TRUE\r\n";
}

// Each row gets a fresh server and client, and start() is judged on three things: its outcome, its
// message and the time it took. UseLibavformat marks streams this client leaves to another reader,
// Failed those where it gives up.
TEST(RtspClient, CamerasThatDoNotPlayEndClearlyAndSoon)
{
    // The handlers hold these two by reference. The table is built before any server exists, so
    // the loop fills in redirectTo later and each handler sees the value of its own round.
    int rounds = 0;
    std::string redirectTo;
    const std::vector<Shape> shapes = {
        {"Digest challenges for ever",
         [&](const Request& r, Peer& p) { p.send(ScriptedRtspServer::answer(r, 401, digest_challenge(rounds++))); },
         "user:pass@", Outcome::Failed, "credentials"},
        {"a fresh nonce for every request",
         [&](const Request& r, Peer& p) {
             // The parity of rounds makes the camera refuse once and then accept. The first
             // request is refused at 0, its retry is served at 1, the next request is refused at 2
             // even if it carries credentials, and its retry is served at 3. Start succeeds only
             // if the challenge limit is counted per request and not over the session.
             if (!r.header("Authorization") || rounds % 2 == 0) {
                 p.send(ScriptedRtspServer::answer(r, 401, digest_challenge(rounds++)));
             } else {
                 ++rounds;
                 play_h264(r, p);
             }
         },
         "user:pass@", Outcome::Playing, ""},
        {"a camera wanting credentials the address lacks",
         [](const Request& r, Peer& p) { p.send(ScriptedRtspServer::answer(r, 401, "WWW-Authenticate: Basic realm=\"x\"\r\n")); },
         "", Outcome::Failed, "has none"},
        {"garbage for an answer",
         [](const Request&, Peer& p) { p.send(std::string(200000, '\x07')); }, "", Outcome::Failed, "not RTSP"},
        {"no answer at all", [](const Request&, Peer&) {}, "", Outcome::Failed, "did not answer"},
        {"a Content-Length that lies",
         [](const Request& r, Peer& p) { p.send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\nContent-Length: 900\r\n\r\nv=0"); },
         "", Outcome::Failed, "did not answer"},
        {"an SDP of 8 MB",
         [](const Request& r, Peer& p) {
             // OPTIONS gets a plain answer, so that the oversized body meets the client at a later
             // request.
             if (r.method == "OPTIONS") {
                 p.send(ScriptedRtspServer::answer(r, 200));
             } else {
                 // Only 1 MB of the announced 8 MB is sent. The expected message holds the
                 // announced number, so the client must refuse on the header; waiting for the rest
                 // would end in a time-out instead.
                 p.send("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\nContent-Length: 8388608\r\n\r\n");
                 p.send(std::string(1 << 20, 'a'));
             }
         },
         "", Outcome::Failed, "8388608"},
        {"a thousand media sections",
         [](const Request& r, Peer& p) {
             // A thousand sections are far beyond the 64 the client takes. The expected outcome is
             // the other reader, not a failure.
             std::string media;
             for (int i = 0; i < 1000; ++i) {
                 media += "m=audio 0 RTP/AVP 0\r\n";
             }
             p.send(ScriptedRtspServer::answer(r, 200, {}, sdp_of(media)));
         },
         "", Outcome::UseLibavformat, "more than 64 media"},
        {"SETUP over TCP refused",
         [](const Request& r, Peer& p) {
             // All other requests are served as usual, so the refusal is met at SETUP. 461 is
             // RTSP's "Unsupported Transport", and the number has to show up in the message.
             if (r.method == "SETUP") {
                 p.send(ScriptedRtspServer::answer(r, 461));
             } else {
                 play_h264(r, p);
             }
         },
         "", Outcome::UseLibavformat, "461"},
        {"a codec this reader does not take",
         [](const Request& r, Peer& p) {
             // Payload type 26 is JPEG in the standard RTP profile. It needs no rtpmap line, so
             // the client has to judge by the number alone.
             if (r.method == "DESCRIBE") {
                 p.send(ScriptedRtspServer::answer(r, 200, {}, sdp_of("m=video 0 RTP/AVP 26\r\na=control:t\r\n")));
             } else {
                 play_h264(r, p);
             }
         },
         "", Outcome::UseLibavformat, "video"},
        {"redirects without end",
         [&](const Request& r, Peer& p) {
             // The target is on this same camera, which redirects again: nothing but the client's
             // own count of hops ends the chain.
             if (r.method == "DESCRIBE") {
                 p.send(ScriptedRtspServer::answer(r, 302, "Location: " + redirectTo + "\r\n"));
             } else {
                 p.send(ScriptedRtspServer::answer(r, 200));
             }
         },
         "", Outcome::Failed, "more than 5"},
        {"a redirect to another protocol",
         [](const Request& r, Peer& p) { p.send(ScriptedRtspServer::answer(r, 302, "Location: file:///etc/passwd\r\n")); },
         "", Outcome::Failed, "not RTSP"},
    };
    for (const Shape& shape : shapes) {
        // Two rows share this counter, and the check at the end of the loop needs the challenges
        // of one camera alone.
        rounds = 0;
        ScriptedRtspServer camera(shape.handler);
        redirectTo = camera.url("/again");
        std::string url = camera.url();
        if (!shape.url.empty()) {
            url.insert(7, shape.url);
        }
        rtsp::StopSignal stop;
        rtsp::RtspClient client(settings_for(url, 1000), stop);
        const Clock::time_point began = Clock::now();
        const rtsp::StartResult started = client.start();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        EXPECT_EQ(started.outcome, shape.outcome) << shape.name << ": " << started.message;
        EXPECT_NE(started.message.find(shape.says), std::string::npos) << shape.name << ": " << started.message;
        // The limit covers the whole of start(), not one answer: with a 1000 ms time-out, a camera
        // that stays silent may not cost several time-outs in a row.
        EXPECT_LT(took, 3000) << shape.name;
        // The comparison goes through std::string because == on two char pointers compares
        // addresses. In this row the camera answers nothing but 401, so rounds is the number of
        // challenges, and it must equal the limit: neither given up early nor asked once more.
        if (shape.says == std::string("credentials")) {
            EXPECT_EQ(rounds, rtsp::RtspClient::kMaxChallengesPerRequest) << shape.name;
        }
    }

}

// The camera works out the Digest answer itself, with its own Authenticator and the decoded
// password, and compares it with what the client sent.
TEST(RtspClient, DigestCredentialsAreCheckedByTheCamera)
{
    ScriptedRtspServer camera([](const Request& r, Peer& p) {
        const std::string* authorization = r.header("Authorization");
        rtsp::Authenticator expected("admin", "p@ss word");
        const std::string challenge = "Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"";
        expected.challenged({&challenge});
        // The client chooses the cnonce and it goes into the hash, so the camera must copy it from
        // the header before it can reach the same result. `cnonce="` is 8 characters long, and the
        // 16 after it are the value.
        const size_t cnonce = authorization ? authorization->find("cnonce=\"") : std::string::npos;
        if (cnonce != std::string::npos) {
            expected.set_client_nonce(authorization->substr(cnonce + 8, 16));
        }
        // The first request arrives without credentials and is challenged here; an answer without
        // a cnonce is turned back the same way, since qop=auth requires one.
        if (!authorization || cnonce == std::string::npos) {
            p.send(ScriptedRtspServer::answer(r, 401, "WWW-Authenticate: " + challenge + "\r\n"));
            return;
        }
        // The nonce count grows with every request; the camera checks the first one only.
        if (r.method == "OPTIONS" && *authorization != expected.authorization("OPTIONS", r.url)) {
            // 403 carries no new challenge, so a wrong hash shows up as a failed start and not as
            // another round of authentication.
            p.send(ScriptedRtspServer::answer(r, 403));
            return;
        }
        play_h264(r, p);
    });
    std::string url = camera.url();
    // The @ and the space of the password must be percent-encoded in the address, as a raw @ would
    // look like the end of the credentials. The hash matches only if the client decodes them
    // first.
    url.insert(7, "admin:p%40ss%20word@");
    rtsp::StopSignal stop;
    rtsp::RtspClient client(settings_for(url), stop);
    const rtsp::StartResult started = client.start();
    EXPECT_EQ(started.outcome, Outcome::Playing) << started.message;
}

TEST(RtspClient, StopCutsABlockedReadShort)
{
    ScriptedRtspServer camera(play_h264, [](Peer&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return true;  // plays, and sends nothing
    });
    rtsp::StopSignal stop;
    rtsp::RtspClient client(settings_for(camera.url(), 30000), stop);
    ASSERT_EQ(client.start().outcome, Outcome::Playing);
    // The signal comes from a second thread, 200 ms on, when the main thread should be waiting
    // inside read().
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.raise();
    });
    const Clock::time_point began = Clock::now();
    std::vector<rtsp::ReceivedUnit> units;
    // EXPECT and not ASSERT: leaving the test here would destroy a thread that has not been
    // joined, which ends the whole program.
    EXPECT_EQ(client.read(units), rtsp::RtspClient::ReadOutcome::Stopped);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count(), 1000);
    stopper.join();
}

// The stall rule counts from the last media packet: frames on other channels, answers and
// garbage do not keep a camera that sends no pictures alive.
TEST(RtspClient, SilenceEndsTheSessionAfterTheTimeOut)
{
    ScriptedRtspServer camera(play_h264, [](Peer& peer) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Valid framing on channel 5 with stray bytes behind it keeps the socket busy without
        // bringing any media.
        return peer.send(ScriptedRtspServer::rtp_frame(5, 96, 0, 0, true, "x") + "junk");
    });
    rtsp::StopSignal stop;
    rtsp::RtspClient client(settings_for(camera.url(), 700), stop);
    ASSERT_EQ(client.start().outcome, Outcome::Playing);
    std::vector<rtsp::ReceivedUnit> units;
    const Clock::time_point began = Clock::now();
    rtsp::RtspClient::ReadOutcome outcome;
    // read() may return Units with nothing in the list, so it has to be called again until another
    // outcome appears.
    while ((outcome = client.read(units)) == rtsp::RtspClient::ReadOutcome::Units) {
        EXPECT_TRUE(units.empty());
    }
    EXPECT_EQ(outcome, rtsp::RtspClient::ReadOutcome::TimedOut);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    // The clock here starts after start() has returned, while the client may have begun counting a
    // little earlier; 650 instead of 700 allows for that.
    EXPECT_GE(took, 650);
    EXPECT_LT(took, 1500);
    EXPECT_NE(client.error().find("sent no media"), std::string::npos) << client.error();
}

// An FU-A that never ends, in 65,535-byte frames at one timestamp: the reader's memory
// stays bounded, the picture is dropped with a count, and pictures after it come through.
TEST(RtspClient, FragmentThatNeverEndsIsDroppedAndReadingGoesOn)
{
    // Also used as the sequence number, so the fragments run from 1 to 400 without a gap and the
    // whole picture follows as 401. No loss of packets can be the reason for the drop.
    int sent = 0;
    ScriptedRtspServer camera(play_h264, [&](Peer& peer) {
        const int pieces = 400;  // 26 MB
        // The 12-byte RTP header and this payload together fill a frame of exactly 65,535 bytes.
        std::string payload(65535 - 12, 'q');
        // 0x7c has type 28, an FU-A. In the next byte 0x80 marks the start and 0x40 the end: 0x85
        // opens an IDR (type 5), 0x05 continues it, and the end bit is never set.
        payload[0] = '\x7c';
        payload[1] = sent == 0 ? '\x85' : '\x05';
        if (sent < pieces) {
            ++sent;
            return peer.send(ScriptedRtspServer::rtp_frame(0, 96, static_cast<uint16_t>(sent), 1000, false, payload));
        }
        ++sent;
        // A complete IDR in one packet, at a new timestamp and with the marker set: the first
        // thing the reader can hand out.
        return peer.send(ScriptedRtspServer::rtp_frame(0, 96, static_cast<uint16_t>(sent), 4600, true, kIdr)) && false;
    });
    rtsp::StopSignal stop;
    rtsp::RtspClient client(settings_for(camera.url()), stop);
    ASSERT_EQ(client.start().outcome, Outcome::Playing);
    std::vector<rtsp::ReceivedUnit> units;
    // While the fragments pile up, read() returns Units with an empty list; a time-out or an error
    // would end the loop through the ASSERT.
    while (units.empty()) {
        ASSERT_EQ(client.read(units), rtsp::RtspClient::ReadOutcome::Units) << client.error();
    }
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].unit.timestamp, 4600);
    // The picture counts once, however many of its 400 pieces arrive after the limit was passed.
    EXPECT_EQ(client.media()[0].depacketizer->counts().oversizedUnits, 1u);
}

}  // namespace

// A server that floods pictures before it answers PLAY: what is kept of them is bounded.
TEST(RtspClient, FloodBeforeThePlayAnswerIsBounded)
{
    ScriptedRtspServer camera([](const Request& request, Peer& peer) {
        // The session is set up as usual; only the answer to PLAY is held back behind the flood.
        if (request.method != "PLAY") {
            play_h264(request, peer);
            return;
        }
        std::string pictures;
        const std::string picture = kIdr + std::string(1400, '\x11');
        for (uint16_t i = 0; i < 12000; ++i) {  // about 17 MB
            // Each packet has its own timestamp and the marker set, so each is a whole picture of
            // at least 1,404 bytes. The largest index, 11999, fits both the 16-bit sequence number
            // and, times 3600, the 32-bit timestamp.
            pictures += ScriptedRtspServer::rtp_frame(0, 96, i, 3600u * i, true, picture);
        }
        // The answer lies behind all the pictures in the stream, so the client has to read through
        // them to find it.
        peer.send(pictures);
        peer.send(ScriptedRtspServer::answer(request, 200, "Session: 4711\r\n"));
    });
    rtsp::StopSignal stop;
    rtsp::RtspClient client(settings_for(camera.url(), 5000), stop);
    ASSERT_EQ(client.start().outcome, Outcome::Playing);
    std::vector<rtsp::ReceivedUnit> units;
    ASSERT_EQ(client.read(units), rtsp::RtspClient::ReadOutcome::Units);
    size_t bytes = 0;
    for (const rtsp::ReceivedUnit& unit : units) {
        bytes += unit.unit.data.size();
    }
    // 8 MiB are 8,388,608 bytes, room for at most 5,974 pictures of 1,404 bytes, so more than half
    // of the 12,000 have to go.
    EXPECT_LE(bytes, 8u << 20);
    EXPECT_GT(client.units_dropped_before_play(), 0u);
    // Nothing vanishes unseen: a picture is either handed over by the first read or counted as
    // dropped.
    EXPECT_EQ(units.size() + client.units_dropped_before_play(), 12000u);
}
