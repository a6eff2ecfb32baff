// A host calling into the library at awkward moments while many recordings report: a new
// callback registered again and again, and recordings replaced and stopped from inside the
// callback itself. No report may be lost or doubled, no call may deadlock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "library.h"
#include "recording_checks.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRecordings = kSanitized ? 8 : 16;

TestCameraOptions small_shared_camera()
{
    TestCameraOptions options;
    options.shared = true;
    options.marker = true;
    options.width = 160;
    options.height = 120;
    return options;
}

std::string id_of(const char* kind, int i)
{
    return std::string(kind) + "-" + std::to_string(i);
}

// Never destroyed: recorder threads may still report when the test binary exits.
ReportLog& logA = *new ReportLog();
ReportLog& logB = *new ReportLog();
void to_a(const char* id, const char* status, const char* detail) { logA.add(id, status, detail); }
void to_b(const char* id, const char* status, const char* detail) { logB.add(id, status, detail); }

size_t count_in(const std::vector<Report>& reports, const std::string& status)
{
    return static_cast<size_t>(std::count_if(reports.begin(), reports.end(),
                                             [&](const Report& r) { return r.status == status; }));
}

TEST(HostCalls, ANewCallbackRegisteredWhileReportsArriveGetsEachReportExactlyOnce)
{
    const Library& lib = library();
    ASSERT_EQ(lib.init_save_mp4(to_a), 0);
    TestCamera camera(small_shared_camera());
    TempDir dir;
    for (int i = 0; i < kRecordings; ++i) {
        // Segment 0: a file at every keyframe, a report a second from each recording.
        lib.new_save_mp4(id_of("reinit", i).c_str(), camera.url().c_str(), dir.file(id_of("reinit", i)).c_str(), 0);
    }
    const auto until = std::chrono::steady_clock::now() + 6s;
    int calls = 0;
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(lib.init_save_mp4(++calls % 2 ? to_b : to_a), 0);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(lib.init_save_mp4(to_a), 0);
    for (int i = 0; i < kRecordings; ++i) {
        lib.stop_save_mp4(id_of("reinit", i).c_str());
    }
    // Both logs count: an end may still have gone to the last callback but one.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < kRecordings; ++i) {
        const std::string id = id_of("reinit", i);
        while (logA.count(id, "end") + logB.count(id, "end") == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(logA.count(id, "end") + logB.count(id, "end"), 0u) << id;
    }
    std::this_thread::sleep_for(500ms);

    std::vector<std::string> reported;
    for (int i = 0; i < kRecordings; ++i) {
        const std::string id = id_of("reinit", i);
        SCOPED_TRACE(id);
        EXPECT_EQ(logA.count(id, "end") + logB.count(id, "end"), 1u);
        for (const ReportLog* log : {&logA, &logB}) {
            const std::vector<std::string> files = log->files(id);
            reported.insert(reported.end(), files.begin(), files.end());
        }
    }
    EXPECT_GT(count_in(logA.all(), "file"), 0u);
    EXPECT_GT(count_in(logB.all(), "file"), 0u);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(std::adjacent_find(reported.begin(), reported.end()), reported.end()) << "a file reported twice";
    EXPECT_EQ(dir.files(), reported) << "a file whose report was lost";
    for (const std::string& f : reported) {
        const RecordingCheck check = check_recording({f}, false);
        EXPECT_TRUE(check.problems.empty()) << check.text();
    }
}

// Each recording is replaced from inside its own first "file" report (on its writer
// thread), and the id is stopped from inside the next one.
struct InsideState {
    std::mutex mutex;
    std::string url, prefix;
    std::map<std::string, int> files;  // per id, since the start
    std::atomic<int> starts{0};
};
InsideState& inside = *new InsideState();

void act_from_inside(const char* id, const char* status, const char* detail)
{
    log_report(id, status, detail);
    if (std::string(status) != "file") {
        return;
    }
    int seen;
    std::string url, prefix;
    {
        std::lock_guard<std::mutex> lock(inside.mutex);
        seen = ++inside.files[id];
        url = inside.url;
        prefix = inside.prefix + id;
    }
    if (seen == 1) {
        ++inside.starts;
        library().new_save_mp4(id, url.c_str(), prefix.c_str(), 0);
    } else if (seen == 2) {
        library().stop_save_mp4(id);
    }
}

TEST(HostCalls, RecordingsReplacedAndStoppedFromInsideTheCallbackEndOnceEach)
{
    const Library& lib = library();
    TestCamera camera(small_shared_camera());
    TempDir dir;
    {
        std::lock_guard<std::mutex> lock(inside.mutex);
        inside.url = camera.url();
        inside.prefix = dir.file("");
    }
    ASSERT_EQ(lib.init_save_mp4(act_from_inside), 0);
    for (int i = 0; i < kRecordings; ++i) {
        ++inside.starts;
        lib.new_save_mp4(id_of("inside", i).c_str(), camera.url().c_str(), dir.file(id_of("inside", i)).c_str(), 0);
    }
    for (int i = 0; i < kRecordings; ++i) {
        ASSERT_TRUE(reports().waitFor(id_of("inside", i), "end", 2, 40s)) << id_of("inside", i);
    }
    EXPECT_EQ(inside.starts, 2 * kRecordings);
    std::vector<std::string> reported;
    for (int i = 0; i < kRecordings; ++i) {
        lib.stop_save_mp4(id_of("inside", i).c_str());  // gone already: no effect
    }
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < kRecordings; ++i) {
        const std::string id = id_of("inside", i);
        EXPECT_EQ(reports().count(id, "end"), 2u) << id;
        EXPECT_EQ(reports().of(id).back().status, "end") << id;
        const std::vector<std::string> files = reports().files(id);
        reported.insert(reported.end(), files.begin(), files.end());
    }
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(dir.files(), reported);
    for (const std::string& f : reported) {
        const RecordingCheck check = check_recording({f}, false);
        EXPECT_TRUE(check.problems.empty()) << check.text();
    }
}

}  // namespace
