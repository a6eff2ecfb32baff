// Inputs that fail: refused, silent, answering with an error, dying or stalling at each stage
// of a recording. Each must end the recording with its one "end" within a bound, and leave
// only files that play. The measured bound is printed and kept as the test's "end_ms".
#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "library.h"
#include "media_file.h"
#include "recording_checks.h"
#include "silent_listener.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kUser[] = "operator";
const char kPassword[] = "s3cret-Pw";

enum class Peer { ClosedPort, Silent, Camera, LongGopCamera, SharedLongGopCamera, AuthCamera, UdpOnlyCamera };
enum class Moment { BeforeStart, WhileProbing, WhileRecording };
enum class Action { None, Stall, Kill };
// Video the files hold in the end. A fault while probing may leave the frames read so far.
enum class Frames { None, Some, Any };

// What the recording connects to, for one case.
struct Peers {
    explicit Peers(Peer peer)
    {
        if (peer == Peer::Silent) {
            listener = std::make_unique<SilentListener>();
        } else if (peer != Peer::ClosedPort) {
            TestCameraOptions options;
            options.marker = true;
            if (peer == Peer::UdpOnlyCamera) {
                options.refuseTcpStatus = 461;  // recorded over UDP
            }
            if (peer == Peer::LongGopCamera || peer == Peer::SharedLongGopCamera) {
                options.gop = 100;  // 4 s: past a 1-s segment the writer waits for a keyframe
            }
            // Joined a second into its GOP, a recording waits 3 s for its first keyframe.
            options.shared = peer == Peer::SharedLongGopCamera;
            if (peer == Peer::AuthCamera) {
                options.user = kUser;
                options.password = kPassword;
            }
            camera = std::make_unique<TestCamera>(options);
        }
    }
    std::unique_ptr<TestCamera> camera;
    std::unique_ptr<SilentListener> listener;
};

struct InputFault {
    const char* name;
    Peer peer;
    std::string (*address)(const Peers&);
    Moment when;
    Action action;
    int32_t segmentSeconds;
    Frames frames;
    // Generous over what was measured, yet below what a stall cost before the stall watch
    // (10 s while recording, 15 s while probing).
    std::chrono::seconds bound;
};

void PrintTo(const InputFault& c, std::ostream* os) { *os << c.name; }

std::string camera_path0(const Peers& p) { return p.camera->url(0); }

const InputFault kFaults[] = {
    {"Refused", Peer::ClosedPort,
     [](const Peers&) { return "rtsp://127.0.0.1:" + std::to_string(closed_port()) + "/cam0"; },
     Moment::BeforeStart, Action::None, 60, Frames::None, 5s},
    {"AcceptsButNeverAnswers", Peer::Silent,
     [](const Peers& p) { return "rtsp://127.0.0.1:" + std::to_string(p.listener->port()) + "/cam0"; },
     Moment::BeforeStart, Action::None, 60, Frames::None, 8s},
    {"WrongPath404", Peer::Camera, [](const Peers& p) { return p.camera->url(7); },
     Moment::BeforeStart, Action::None, 60, Frames::None, 5s},
    {"WrongPassword401", Peer::AuthCamera,
     [](const Peers& p) { return p.camera->urlWithCredentials(kUser, "wrong"); },
     Moment::BeforeStart, Action::None, 60, Frames::None, 5s},
    {"NoCredentials401", Peer::AuthCamera, camera_path0, Moment::BeforeStart, Action::None, 60, Frames::None, 5s},
    {"StalledDuringOpen", Peer::Camera, camera_path0, Moment::BeforeStart, Action::Stall, 60, Frames::None, 8s},
    // libavformat's reader analyses the stream for about a second, over UDP as over TCP; the
    // reader of our own analyses it up to the first keyframe.
    {"StalledWhileProbing", Peer::UdpOnlyCamera, camera_path0, Moment::WhileProbing, Action::Stall, 60, Frames::Any,
     12s},
    {"StalledBeforeTheFirstKeyframe", Peer::SharedLongGopCamera, camera_path0, Moment::WhileProbing, Action::Stall,
     60, Frames::None, 8s},
    {"StalledWhileRecording", Peer::Camera, camera_path0, Moment::WhileRecording, Action::Stall, 60, Frames::Some, 8s},
    // Past the segment length the look-ahead cuts the file first; the time-out still ends it.
    {"StalledWhileRecordingShortSegments", Peer::LongGopCamera, camera_path0, Moment::WhileRecording,
     Action::Stall, 1, Frames::Some, 8s},
    {"DiesWhileProbing", Peer::UdpOnlyCamera, camera_path0, Moment::WhileProbing, Action::Kill, 60, Frames::Any, 5s},
    {"DiesBeforeTheFirstKeyframe", Peer::SharedLongGopCamera, camera_path0, Moment::WhileProbing, Action::Kill, 60,
     Frames::None, 5s},
    {"DiesWhileRecording", Peer::Camera, camera_path0, Moment::WhileRecording, Action::Kill, 60, Frames::Some, 5s},
    // Over UDP the socket time-out and the stall watch hold the same way.
    {"UdpStalledWhileRecording", Peer::UdpOnlyCamera, camera_path0, Moment::WhileRecording, Action::Stall, 60,
     Frames::Some, 8s},
    {"UdpDiesWhileRecording", Peer::UdpOnlyCamera, camera_path0, Moment::WhileRecording, Action::Kill, 60,
     Frames::Some, 8s},
};

void inflict(Action action, Peers& peers)
{
    if (action == Action::Stall) {
        peers.camera->pause();
    } else if (action == Action::Kill) {
        peers.camera->kill();
    }
}

bool wait_for_a_file(const TempDir& dir, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (dir.files().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    return !dir.files().empty();
}

class InputFaults : public testing::TestWithParam<InputFault> {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(log_report), 0); }
};

TEST_P(InputFaults, EndOnceWithinTheBoundLeavingOnlyPlayableReportedFiles)
{
    const InputFault& c = GetParam();
    Peers peers(c.peer);
    TempDir dir;
    const std::string id = std::string("input-") + c.name;
    const std::string url = c.address(peers);
    if (c.when == Moment::BeforeStart) {
        inflict(c.action, peers);
    }
    // A shared camera's stream runs from its first client on: one that holds it joins the
    // recording a second into a GOP.
    TempDir holderDir;
    const std::string holder = id + "-holder";
    if (c.peer == Peer::SharedLongGopCamera) {
        library().new_save_mp4(holder.c_str(), url.c_str(), holderDir.file("h").c_str(), 60);
        ASSERT_TRUE(wait_for_a_file(holderDir, 10s));
        std::this_thread::sleep_for(1s);
    }
    auto faultAt = Clock::now();
    library().new_save_mp4(id.c_str(), url.c_str(), dir.file("in").c_str(), c.segmentSeconds);
    if (c.when == Moment::WhileProbing) {
        // Connected and set up within milliseconds; probing goes on for about 1.2 s.
        std::this_thread::sleep_for(500ms);
        ASSERT_TRUE(dir.files().empty()) << "probing already over";
        ASSERT_EQ(reports().count(id, "end"), 0u);
        faultAt = Clock::now();
        inflict(c.action, peers);
    } else if (c.when == Moment::WhileRecording) {
        ASSERT_TRUE(wait_for_a_file(dir, 10s));
        std::this_thread::sleep_for(1500ms);
        ASSERT_EQ(reports().count(id, "end"), 0u);
        faultAt = Clock::now();
        inflict(c.action, peers);
    }
    ASSERT_TRUE(reports().waitFor(id, "end", 1, 60s));
    if (peers.camera) {
        peers.camera->resume();
    }
    if (c.peer == Peer::SharedLongGopCamera) {
        library().stop_save_mp4(holder.c_str());
        EXPECT_TRUE(reports().waitFor(holder, "end", 1, 20s));
    }
    const Report end = reports().of(id).back();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(end.at - faultAt);
    std::cout << "[ bound    ] " << c.name << ": end " << took.count() << " ms after the fault\n";
    RecordProperty("end_ms", static_cast<int>(took.count()));
    EXPECT_LE(took, c.bound);

    std::this_thread::sleep_for(500ms);  // anything after the end would show up now
    EXPECT_EQ(end_problems(reports(), id), "");
    std::vector<std::string> files = reports().files(id);
    const RecordingCheck check = check_recording(files, true);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(dir.files(), files) << "files left behind that were never reported";
    if (c.frames == Frames::Some) {
        EXPECT_GT(check.frames, 25);
    } else if (c.frames == Frames::None) {
        EXPECT_EQ(check.frames, 0);
    }
    if (c.when == Moment::WhileRecording && c.action == Action::Stall) {
        // The file after a stall is begun only once the stream is back, which it never is.
        for (const std::string& f : files) {
            const MediaFile file = read_media_file(f);
            EXPECT_FALSE(file.packetsOf(file.videoStream()).empty()) << "empty file " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, InputFaults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<InputFault>& info) { return info.param.name; });

// A stop does not sit out a stalled camera's socket time-out: the read waiting on it gives up.
struct StallCase {
    const char* name;
    Moment when;
    bool udp;
};

class StopDuringAStall : public testing::TestWithParam<StallCase> {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(log_report), 0); }
};

TEST_P(StopDuringAStall, EndsTheRecordingWellBeforeTheTimeOut)
{
    TestCameraOptions options;
    options.marker = true;
    options.refuseTcpStatus = GetParam().udp ? 461 : 0;
    TestCamera camera(options);
    TempDir dir;
    const bool recording = GetParam().when == Moment::WhileRecording;
    const std::string id = std::string("stop-stalled-") + GetParam().name;
    if (!recording) {
        camera.pause();
    }
    library().new_save_mp4(id.c_str(), camera.url().c_str(), dir.file("s").c_str(), 60);
    if (recording) {
        ASSERT_TRUE(wait_for_a_file(dir, 10s));
        std::this_thread::sleep_for(1000ms);
        camera.pause();
    }
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(reports().count(id, "end"), 0u);
    const auto stopAt = Clock::now();
    library().stop_save_mp4(id.c_str());
    ASSERT_TRUE(reports().waitFor(id, "end", 1, 20s));
    camera.resume();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(reports().of(id).back().at - stopAt);
    std::cout << "[ bound    ] " << id << ": end " << took.count() << " ms after the stop\n";
    EXPECT_LE(took, 2s);
    const std::vector<std::string> files = reports().files(id);
    EXPECT_EQ(files.size(), recording ? 1u : 0u);
    const RecordingCheck check = check_recording(files, true);
    EXPECT_TRUE(check.problems.empty()) << check.text();
}

INSTANTIATE_TEST_SUITE_P(Moments, StopDuringAStall,
                         testing::Values(StallCase{"WhileOpening", Moment::BeforeStart, false},
                                         StallCase{"WhileRecording", Moment::WhileRecording, false},
                                         StallCase{"WhileRecordingOverUdp", Moment::WhileRecording, true}),
                         [](const testing::TestParamInfo<StallCase>& info) { return info.param.name; });

}  // namespace
