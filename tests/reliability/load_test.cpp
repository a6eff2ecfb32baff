// Many recordings of one camera at once, for a minute (fewer and shorter in sanitizer builds):
// every recording's files join without a gap or a repeat, every recording ends once after its
// stop, and the process's memory stops growing once all are running. And recordings started
// together see no jump in the camera's timestamps that is not there.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "library.h"
#include "media_file.h"
#include "recording_checks.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sanitizers' allocators hold on to freed memory: memory is not measured there.
constexpr int kRecordings = kSanitized ? 20 : 100;
constexpr auto kRun = kSanitized ? 15s : 60s;
constexpr int32_t kSegmentSeconds = 10;
// Once every recording is past its first cut, what is allocated is in use for good.
constexpr auto kSettled = 20s;

long resident_kb()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string id_of(int i) { return "load-" + std::to_string(i); }

TEST(Load, ManyRecordingsOfOneCameraStayGaplessEndOnceAndKeepTheirMemory)
{
    TestCameraOptions options;
    options.shared = true;
    options.marker = true;
    options.width = 160;
    options.height = 120;
    TestCamera camera(options);
    TempDir dir;
    ASSERT_EQ(library().init_save_mp4(log_report), 0);

    const auto begun = Clock::now();
    for (int i = 0; i < kRecordings; ++i) {
        library().new_save_mp4(id_of(i).c_str(), camera.url().c_str(), dir.file(id_of(i)).c_str(), kSegmentSeconds);
    }
    long settledKb = 0, peakAfterKb = 0;
    while (Clock::now() - begun < kRun) {
        std::this_thread::sleep_for(1s);
        const long kb = resident_kb();
        if (Clock::now() - begun < kSettled) {
            settledKb = kb;
        } else {
            peakAfterKb = std::max(peakAfterKb, kb);
        }
        ASSERT_EQ(reports().count(id_of(kRecordings - 1), "end"), 0u) << "a recording ended by itself";
    }
    for (int i = 0; i < kRecordings; ++i) {
        library().stop_save_mp4(id_of(i).c_str());
    }
    for (int i = 0; i < kRecordings; ++i) {
        ASSERT_TRUE(reports().waitFor(id_of(i), "end", 1, 30s)) << id_of(i);
    }
    std::this_thread::sleep_for(500ms);
    if (!kSanitized) {
        std::cout << "[ memory   ] " << kRecordings << " recordings: " << settledKb / 1024 << " MB at "
                  << std::chrono::duration_cast<std::chrono::seconds>(kSettled).count() << " s, at most "
                  << peakAfterKb / 1024 << " MB after\n";
        RecordProperty("settled_kb", static_cast<int>(settledKb));
        RecordProperty("peak_after_kb", static_cast<int>(peakAfterKb));
    }

    std::vector<std::string> all;
    // Far below the run: opening a hundred at once on two cores takes seconds. It catches a
    // recording that stopped writing long before its stop.
    const int minFrames = static_cast<int>((std::chrono::duration_cast<std::chrono::seconds>(kRun).count() - 10) * 25);
    for (int i = 0; i < kRecordings; ++i) {
        const std::string id = id_of(i);
        SCOPED_TRACE(id);
        EXPECT_EQ(end_problems(reports(), id), "");
        const std::vector<std::string> files = reports().files(id);
        all.insert(all.end(), files.begin(), files.end());
        const RecordingCheck check = check_recording(files, true);
        EXPECT_TRUE(check.problems.empty()) << check.text();
        EXPECT_GE(check.frames, minFrames);
        EXPECT_EQ(check.lastMarker - check.firstMarker + 1, check.frames);
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(dir.files(), all) << "files left behind that were never reported";
    if (!kSanitized) {
        // A leak of one packet per frame and recording would add over 100 MB here.
        EXPECT_LT(peakAfterKb, settledKb + std::max(32L * 1024, settledKb / 5));
    }
}

// Started in the same moment, each recording joins the camera's one stream mid-GOP: its
// first packets wait for a timestamp to place them while its neighbours probe. None of them
// may take that for a jump: every first file is a whole segment, and nothing is said.
TEST(Load, RecordingsStartedTogetherSeeNoJumpAndBeginWithAWholeSegment)
{
    constexpr int kTogether = 24;
    constexpr int32_t kSegment = 2;
    TestCameraOptions options;
    options.shared = true;
    options.marker = true;
    options.gop = 25;
    TestCamera camera(options);
    TempDir dir;
    ASSERT_EQ(library().init_save_mp4(log_report), 0);
    const auto id = [](int i) { return "together-" + std::to_string(i); };
    testing::internal::CaptureStdout();
    for (int i = 0; i < kTogether; ++i) {
        library().new_save_mp4(id(i).c_str(), camera.url().c_str(), dir.file(id(i)).c_str(), kSegment);
    }
    for (int i = 0; i < kTogether; ++i) {
        reports().waitFor(id(i), "file", 2, 30s);
    }
    for (int i = 0; i < kTogether; ++i) {
        library().stop_save_mp4(id(i).c_str());
    }
    for (int i = 0; i < kTogether; ++i) {
        EXPECT_TRUE(reports().waitFor(id(i), "end", 1, 30s)) << id(i);
    }
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.find("Timestamps jump"), std::string::npos) << printed;
    for (int i = 0; i < kTogether; ++i) {
        SCOPED_TRACE(id(i));
        const std::vector<std::string> files = reports().files(id(i));
        ASSERT_GE(files.size(), 2u);
        const RecordingCheck check = check_recording(files, true);
        EXPECT_TRUE(check.problems.empty()) << check.text();
        EXPECT_GE(read_media_file(files.front()).videoSeconds(), kSegment) << "the first file ended early";
    }
}

}  // namespace
