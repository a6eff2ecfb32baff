// The three entry points as a host uses them: the library loaded with dlopen, one status
// callback, recordings started and stopped by id against a real RTSP test camera.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "library.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kEndTimeout = 20s;
const char kEndDetail[] = "err, exception end ...";
const char kUnreachable[] = "rtsp://127.0.0.1:1/nothing";  // port 1: connection refused

class HostApi : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(library().init_save_mp4(log_report), 0); }

    // Reports for id that arrive within the given time (after what is already there).
    // Time for reports that must not come to arrive anyway; what a test then finds missing
    // did not come late.
    static void allowLateReports(std::chrono::milliseconds time = 1500ms) { std::this_thread::sleep_for(time); }

    // Until the recordings have their first files open (their names are reserved on disk).
    static bool waitForFirstFile(const TempDir& dir, size_t recordings = 1,
                                 std::chrono::milliseconds timeout = 10000ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (dir.files().size() < recordings) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    static std::string prefix(const TempDir& dir, const std::string& name) { return dir.file(name); }

    const Library& lib = library();
    ReportLog& log = reports();
};

TEST_F(HostApi, UnreachableInputEndsOnceOnARecorderThreadWithoutAFile)
{
    TempDir dir;
    lib.new_save_mp4("unreachable", kUnreachable, prefix(dir, "u").c_str(), 2);
    ASSERT_TRUE(log.waitFor("unreachable", "end", 1, kEndTimeout));
    lib.stop_save_mp4("unreachable");  // gone from the registry already: no effect
    allowLateReports();
    const std::vector<Report> got = log.of("unreachable");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "end");
    EXPECT_EQ(got[0].detail, kEndDetail);
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(dir.files().empty());
}

TEST_F(HostApi, StoppingTwiceGivesOneEndAndStoppingAnUnknownIdNothing)
{
    TestCamera camera;
    TempDir dir;
    lib.stop_save_mp4("never-started");
    lib.new_save_mp4("twice", camera.url().c_str(), prefix(dir, "t").c_str(), 60);
    ASSERT_TRUE(waitForFirstFile(dir));
    std::this_thread::sleep_for(500ms);  // frames in it, so the file is reported
    lib.stop_save_mp4("twice");
    lib.stop_save_mp4("twice");
    ASSERT_TRUE(log.waitFor("twice", "end", 1, kEndTimeout));
    allowLateReports();
    EXPECT_EQ(log.count("twice", "end"), 1u);
    EXPECT_EQ(log.count("twice", "file"), 1u);  // the file it was writing
    EXPECT_TRUE(log.of("never-started").empty());
}

TEST_F(HostApi, AReplacementKeepsRunningAfterTheReplacedRecorderEnds)
{
    TestCamera camera;
    TempDir dir;
    lib.new_save_mp4("replaced", camera.url().c_str(), prefix(dir, "old").c_str(), 1);
    ASSERT_TRUE(waitForFirstFile(dir));
    lib.new_save_mp4("replaced", camera.url().c_str(), prefix(dir, "new").c_str(), 1);
    ASSERT_TRUE(log.waitFor("replaced", "end", 1, kEndTimeout));  // the old one's

    // The new recorder goes on: more files come, and no second "end" until it is stopped.
    const size_t filesAtOldEnd = log.count("replaced", "file");
    EXPECT_TRUE(log.waitFor("replaced", "file", filesAtOldEnd + 3, 15s));
    EXPECT_EQ(log.count("replaced", "end"), 1u);
    lib.stop_save_mp4("replaced");
    ASSERT_TRUE(log.waitFor("replaced", "end", 2, kEndTimeout));
    bool newFile = false;
    for (const Report& r : log.of("replaced")) {
        newFile |= r.status == "file" && r.detail.find("/new_") != std::string::npos;
    }
    EXPECT_TRUE(newFile);
}

// Every line of FFmpeg's log, with the recording save_mp4_current_id() named on its thread.
struct LoggedLine {
    std::string id;  // "(none)" off the recordings' threads
    std::string context;
    std::string text;
};
std::mutex loggedMutex;
std::vector<LoggedLine> logged;

void keep_log_line(void* context, int level, const char* format, va_list args)
{
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    const char* id = library().save_mp4_current_id();
    const AVClass* avClass = context ? *static_cast<const AVClass**>(context) : nullptr;
    (void)level;
    std::lock_guard<std::mutex> lock(loggedMutex);
    logged.push_back({id ? id : "(none)", avClass ? avClass->class_name : "", text});
}

bool was_logged(const std::string& id, const std::string& context, const std::string& part)
{
    std::lock_guard<std::mutex> lock(loggedMutex);
    for (const LoggedLine& line : logged) {
        if (line.id == id && (context.empty() || line.context == context) && line.text.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A host's av_log callback learns whose line it has: FFmpeg's lines about a camera come on
// its reader thread, about its files on its writer thread, and the library's own messages,
// once asked for there, come through the log too.
TEST_F(HostApi, FfmpegsLinesAndTheLibrarysMessagesNameTheirRecording)
{
    TestCamera camera;
    TempDir dir;
    av_log_set_callback(keep_log_line);
    lib.log_save_mp4_messages(1);
    EXPECT_EQ(lib.save_mp4_current_id(), nullptr);
    lib.new_save_mp4("refused", kUnreachable, prefix(dir, "r").c_str(), 1);
    lib.new_save_mp4("recorded", camera.url().c_str(), prefix(dir, "k").c_str(), 1);
    ASSERT_TRUE(log.waitFor("refused", "end", 1, kEndTimeout));
    ASSERT_TRUE(log.waitFor("recorded", "file", 1, kEndTimeout));
    lib.stop_save_mp4("recorded");
    ASSERT_TRUE(log.waitFor("recorded", "end", 1, kEndTimeout));
    lib.log_save_mp4_messages(0);
    av_log_set_callback(av_log_default_callback);

    EXPECT_TRUE(was_logged("refused", "vodevidedazod", "Could not open input file."));
    EXPECT_TRUE(was_logged("refused", "", "Connection refused"));
    // The writer's line on the file it closed (FFmpeg's debug level).
    EXPECT_TRUE(was_logged("recorded", "", "ended: "));
    std::lock_guard<std::mutex> lock(loggedMutex);
    for (const LoggedLine& line : logged) {
        EXPECT_TRUE(line.id != "refused" || line.text.find(camera.url()) == std::string::npos) << line.text;
        EXPECT_TRUE(line.id != "recorded" || line.text.find("127.0.0.1:1/") == std::string::npos) << line.text;
    }
}

// State for the callback that restarts a recording from inside its "end" report.
std::mutex restartMutex;
std::string restartUrl;
std::string restartPrefix;
std::atomic<int> restarts{0};

void restart_on_end(const char* id, const char* status, const char* detail)
{
    const bool first = std::string(id) == "restarted" && std::string(status) == "end" && restarts++ == 0;
    log_report(id, status, detail);
    if (first) {
        std::lock_guard<std::mutex> lock(restartMutex);
        library().new_save_mp4(id, restartUrl.c_str(), restartPrefix.c_str(), 1);
        library().stop_save_mp4("also-from-inside");  // any entry point may be called here
    }
}

TEST_F(HostApi, ARecordingStartedFromInsideTheEndCallbackRuns)
{
    TestCamera camera;
    TempDir dir;
    {
        std::lock_guard<std::mutex> lock(restartMutex);
        restartUrl = camera.url();
        restartPrefix = prefix(dir, "again");
    }
    ASSERT_EQ(lib.init_save_mp4(restart_on_end), 0);
    lib.new_save_mp4("restarted", kUnreachable, prefix(dir, "first").c_str(), 1);
    ASSERT_TRUE(log.waitFor("restarted", "end", 1, kEndTimeout));
    ASSERT_TRUE(log.waitFor("restarted", "file", 2, kEndTimeout));  // the new one records
    EXPECT_EQ(log.count("restarted", "end"), 1u);
    lib.stop_save_mp4("restarted");
    ASSERT_TRUE(log.waitFor("restarted", "end", 2, kEndTimeout));
    EXPECT_EQ(restarts, 2);  // the callback ran for both ends, restarting only once
}

TEST_F(HostApi, IdsAreComparedBytewise)
{
    TestCamera camera;
    TempDir dir;
    for (const char* id : {"cam", "CAM", "cam ", ""}) {
        lib.new_save_mp4(id, camera.url().c_str(), prefix(dir, std::string("x") + id).c_str(), 60);
    }
    ASSERT_TRUE(waitForFirstFile(dir, 4));
    std::this_thread::sleep_for(500ms);
    lib.stop_save_mp4("cam");
    lib.stop_save_mp4("");
    ASSERT_TRUE(log.waitFor("cam", "end", 1, kEndTimeout));
    ASSERT_TRUE(log.waitFor("", "end", 1, kEndTimeout));
    allowLateReports();
    EXPECT_EQ(log.count("CAM", "end"), 0u);
    EXPECT_EQ(log.count("cam ", "end"), 0u);
    lib.stop_save_mp4("CAM");
    lib.stop_save_mp4("cam ");
    EXPECT_TRUE(log.waitFor("CAM", "end", 1, kEndTimeout));
    EXPECT_TRUE(log.waitFor("cam ", "end", 1, kEndTimeout));
}

// Never destroyed: a recorder thread may still be returning from the callback at exit.
ReportLog& secondLog = *new ReportLog();
void second_callback(const char* id, const char* status, const char* detail)
{
    secondLog.add(id, status, detail);
}

TEST_F(HostApi, ASecondInitRedirectsLaterReports)
{
    TempDir dir;
    lib.new_save_mp4("to-first", kUnreachable, prefix(dir, "a").c_str(), 1);
    ASSERT_TRUE(log.waitFor("to-first", "end", 1, kEndTimeout));
    ASSERT_EQ(lib.init_save_mp4(second_callback), 0);
    lib.new_save_mp4("to-second", kUnreachable, prefix(dir, "b").c_str(), 1);
    ASSERT_TRUE(secondLog.waitFor("to-second", "end", 1, kEndTimeout));
    EXPECT_TRUE(log.of("to-second").empty());
    EXPECT_TRUE(secondLog.of("to-first").empty());
}

TEST_F(HostApi, NullStringsAreIgnored)
{
    lib.new_save_mp4(nullptr, kUnreachable, "/tmp/x", 1);
    lib.new_save_mp4("null-url", nullptr, "/tmp/x", 1);
    lib.new_save_mp4("null-prefix", kUnreachable, nullptr, 1);
    lib.stop_save_mp4(nullptr);
    // A recording started anyway would end at once on its unreachable input: no report of any
    // id, the null one included, may come.
    allowLateReports();
    EXPECT_TRUE(log.all().empty()) << log.all().front().id;
}

struct CameraFault {
    const char* name;
    void (*inflict)(TestCamera&);
};

class CameraFaults : public HostApi, public testing::WithParamInterface<CameraFault> {};

TEST_P(CameraFaults, EndTheRecordingWithItsLastFileClosedAndReported)
{
    TestCamera camera;
    TempDir dir;
    const std::string id = std::string("fault-") + GetParam().name;
    lib.new_save_mp4(id.c_str(), camera.url().c_str(), prefix(dir, "f").c_str(), 60);
    ASSERT_TRUE(waitForFirstFile(dir));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log.count(id, "end"), 0u);
    GetParam().inflict(camera);
    ASSERT_TRUE(log.waitFor(id, "end", 1, kEndTimeout));
    camera.resume();
    const std::vector<Report> got = log.of(id);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, "file");
    EXPECT_EQ(got[1].status, "end");
}

INSTANTIATE_TEST_SUITE_P(
    Camera, CameraFaults,
    testing::Values(CameraFault{"stalled", [](TestCamera& c) { c.pause(); }},
                    CameraFault{"killed", [](TestCamera& c) { c.kill(); }}),
    [](const testing::TestParamInfo<CameraFault>& info) { return info.param.name; });

}  // namespace
