// What a recording leaves when its host goes away mid-file, and what a stop keeps. Frame
// numbers are read from a second client of the same shared camera pipeline, so the test knows
// which frame the camera was sending at the moment of the kill, the exit or the stop.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "library.h"
#include "live_markers.h"
#include "media_file.h"
#include "recording_checks.h"
#include "temp_dir.h"
#include "test_camera.h"
#include "vodevidedazod.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 25;
// Frames by which the recording and the second client may see the camera apart: at a stop,
// and at a kill, where the writer must also have taken the keyframe that ends a fragment.
// A sanitizer's runtime takes its own time to end a process.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSkewFrames = 4;
constexpr int kLagFrames = 6;
constexpr std::chrono::seconds kPromptExit{3};
#else
constexpr int kSkewFrames = 1;
constexpr int kLagFrames = 3;
constexpr std::chrono::seconds kPromptExit{1};
#endif

TestCameraOptions marked_shared_camera()
{
    TestCameraOptions options;
    options.shared = true;
    options.marker = true;
    return options;
}

std::vector<std::string> files_of(const TempDir& dir, const std::string& start)
{
    std::vector<std::string> out;
    for (const std::string& f : dir.files()) {
        const std::string name = fs::path(f).filename().string();
        if (name.rfind(start, 0) == 0 && fs::path(f).extension() == ".mp4") {
            out.push_back(f);
        }
    }
    return out;
}

std::vector<int64_t> markers_of(const std::string& path)
{
    std::vector<int64_t> markers;
    decode_video(path, &markers);
    return markers;
}

struct LeftCase {
    const char* name;
    const char* mode;
    bool killed;
};

void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

class HostGoneMidFile : public testing::TestWithParam<LeftCase> {};

// The file in progress plays up to its last complete fragment (at most about a second before
// the host went), and vdz-record, started on the same prefix, finishes it into classic form
// with the same frames and says so.
TEST_P(HostGoneMidFile, LeavesAPlayableFileThatTheRecorderFinishes)
{
    TestCamera camera(marked_shared_camera());
    LiveMarkers live(camera.url());
    ASSERT_TRUE(live.waitForFirst(20s));
    TempDir dir;
    const std::string prefix = dir.file("left-");
    HostProcess host({VDZ_RELIABILITY_HOST, GetParam().mode, VDZ_LIBRARY_PATH, dir.file("results.txt"),
                      camera.url(), prefix, "1"});
    const int midFile = host.waitForLine([](const std::string& line) { return line == "mid-file"; }, 60s);
    ASSERT_GE(midFile, 0) << host.stderrText();
    const Clock::time_point gone = host.lines()[static_cast<size_t>(midFile)].at;
    if (GetParam().killed) {
        host.signal(SIGKILL);
    }
    const int code = host.wait(20s);
    const auto exitTook = Clock::now() - gone;
    if (GetParam().killed) {
        EXPECT_EQ(host.endingSignal(), SIGKILL);
    } else {
        EXPECT_EQ(code, 0) << host.stderrText();
        EXPECT_LT(exitTook, kPromptExit) << "exit waited for the recording";
    }

    const std::vector<std::string> left = files_of(dir, "left-host-0_");
    ASSERT_EQ(left.size(), 1u);
    const std::string path = left.front();
    const RecordingCheck asLeft = check_recording({path}, true, false);
    EXPECT_TRUE(asLeft.problems.empty()) << asLeft.text();
    const int64_t sentAtTheEnd = live.seenAt(gone);
    std::cout << "[ left     ] " << GetParam().name << ": frames " << asLeft.firstMarker << " to " << asLeft.lastMarker
              << " in the file, frame " << sentAtTheEnd << " sent when the host went\n";
    ASSERT_GE(sentAtTheEnd, kFps);
    // The camera's GOPs start at frame 0, so each fragment is frames k * 25 to k * 25 + 24, and
    // it is written out when the keyframe after it arrives. Every complete fragment must be in
    // the file, not left in a buffer.
    const int64_t lastKeyframe = (sentAtTheEnd - kLagFrames) / kFps * kFps;
    EXPECT_GE(asLeft.lastMarker, lastKeyframe - 1) << "a complete fragment did not reach the file";
    const std::vector<int64_t> before = markers_of(path);

    HostProcess recorder({VDZ_RECORD_BINARY, "--id", "cam", "--input", "rtsp://127.0.0.1:1/nothing", "--prefix",
                          prefix + "host-0", "--no-restart"});
    EXPECT_EQ(recorder.wait(30s), 1) << recorder.stdoutText() << recorder.stderrText();
    const int recovered = recorder.waitForLine(recorder_line("cam", "recovered", path, " bytes"), 0ms);
    EXPECT_GE(recovered, 0) << recorder.stdoutText();
    const int started = recorder.waitForLine(recorder_line("cam", "start"), 0ms);
    EXPECT_LT(recovered, started) << "recovered after the recording began";
    EXPECT_EQ(classic_form_problem(path), "");
    EXPECT_EQ(markers_of(path), before);
    EXPECT_FALSE(fs::exists(path + VDZ_FINISHING_SUFFIX));
}

INSTANTIATE_TEST_SUITE_P(Host, HostGoneMidFile,
                         testing::Values(LeftCase{"Killed", "kill-mid-file", true},
                                         LeftCase{"ReturnsFromMain", "exit-mid-file", false}),
                         [](const testing::TestParamInfo<LeftCase>& info) { return info.param.name; });

// A stop writes what was read before it: the last file ends within a frame of the stop, and
// on a normal disk nothing is left unwritten.
TEST(StopKeepsWhatWasReceived, LastFileHoldsTheFramesUpToTheStop)
{
    TestCamera camera(marked_shared_camera());
    LiveMarkers live(camera.url());
    ASSERT_TRUE(live.waitForFirst(20s));
    TempDir dir;
    ASSERT_EQ(library().init_save_mp4(log_report), 0);
    testing::internal::CaptureStdout();
    library().new_save_mp4("stop", camera.url().c_str(), dir.file("stop").c_str(), 2);
    const bool cut = reports().waitFor("stop", "file", 1, 30s);
    std::this_thread::sleep_for(1500ms);  // inside the second file, between two keyframes
    const Clock::time_point stoppedAt = Clock::now();
    library().stop_save_mp4("stop");
    const bool ended = reports().waitFor("stop", "end", 1, 20s);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(cut && ended) << printed;
    const auto stopToEnd = std::chrono::duration_cast<std::chrono::milliseconds>(reports().of("stop").back().at - stoppedAt);

    EXPECT_EQ(printed.find("not written"), std::string::npos) << printed;
    const std::vector<std::string> files = reports().files("stop");
    ASSERT_GE(files.size(), 2u);
    const RecordingCheck check = check_recording(files, true);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    const int64_t sentAtTheStop = live.seenAt(stoppedAt);
    std::cout << "[ stop     ] last frame written " << check.lastMarker << ", frame " << sentAtTheStop
              << " sent at the stop; end " << stopToEnd.count() << " ms after it\n";
    EXPECT_GE(check.lastMarker, sentAtTheStop - kSkewFrames) << "frames read before the stop were lost";
    EXPECT_EQ(end_problems(reports(), "stop"), "");
}

// A host that stops a recording from its "file" report: the keyframe that ended that file, and
// what followed it before the stop, go into one more file rather than being dropped.
void stop_at_first_file(const char* id, const char* status, const char* detail)
{
    static std::atomic<bool> stopped{false};
    log_report(id, status, detail);
    if (std::string(id) == "stop-at-file" && std::string(status) == "file" && !stopped.exchange(true)) {
        library().stop_save_mp4(id);
    }
}

TEST(StopKeepsWhatWasReceived, AStopFromTheFileReportKeepsTheKeyframeThatEndedTheFile)
{
    TestCamera camera(marked_shared_camera());
    TempDir dir;
    ASSERT_EQ(library().init_save_mp4(stop_at_first_file), 0);
    testing::internal::CaptureStdout();
    library().new_save_mp4("stop-at-file", camera.url().c_str(), dir.file("cut").c_str(), 2);
    const bool ended = reports().waitFor("stop-at-file", "end", 1, 40s);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(library().init_save_mp4(log_report), 0);
    ASSERT_TRUE(ended) << printed;

    EXPECT_EQ(printed.find("not written"), std::string::npos) << printed;
    const std::vector<std::string> files = reports().files("stop-at-file");
    ASSERT_EQ(files.size(), 2u) << printed;
    const RecordingCheck check = check_recording(files, true);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    EXPECT_EQ(end_problems(reports(), "stop-at-file"), "");
}

}  // namespace
