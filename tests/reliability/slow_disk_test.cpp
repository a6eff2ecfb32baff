// A disk slower than the camera: the writer falls behind and the queue grows. Nothing may be
// lost unseen: the files hold every frame up to where the writer got, without a gap, and at
// the stop the library says how many packets it leaves unwritten, which accounts for the rest.
// On a disk far slower the queue stops growing at its bound, and the host's memory with it.
//
// The slow disk is this program's own write(): FFmpeg's file writes resolve to it, and those
// into the test folder are paced to a fixed rate.
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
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
using Clock = std::chrono::steady_clock;

char slowFolder[PATH_MAX];  // set before any recording thread starts
std::atomic<bool> slowing{false};
std::atomic<double> diskBytesPerSecond{24 * 1024};

bool in_slow_folder(int fd)
{
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    const size_t prefix = std::strlen(slowFolder);
    return n > static_cast<ssize_t>(prefix) && std::strncmp(target, slowFolder, prefix) == 0;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    if (slowing && in_slow_folder(fd)) {
        std::this_thread::sleep_for(std::chrono::duration<double>(size / diskBytesPerSecond.load()));
    }
    return ::syscall(SYS_write, fd, data, size);
}

namespace {

constexpr int kSlack = kSanitized ? 50 : 25;  // frames: slower start under a sanitizer

TEST(SlowDisk, EveryFrameIsWrittenOrCountedAsNotWritten)
{
    TestCameraOptions options;
    options.marker = true;
    options.bitrateKbps = 200;
    TestCamera camera(options);
    TempDir dir;
    std::snprintf(slowFolder, sizeof slowFolder, "%s/", dir.path().c_str());
    // The camera sends about 32 KB/s; a file is written in fragments and then rewritten in
    // classic form, so every byte is written twice.
    diskBytesPerSecond = 24 * 1024;
    slowing = true;
    ASSERT_EQ(library().init_save_mp4(log_report), 0);

    testing::internal::CaptureStdout();
    const auto started = Clock::now();
    library().new_save_mp4("slow", camera.url().c_str(), dir.file("slow").c_str(), 2);
    std::this_thread::sleep_for(10s);
    const auto stoppedAt = Clock::now();
    library().stop_save_mp4("slow");
    const bool ended = reports().waitFor("slow", "end", 1, 90s);
    const std::string printed = testing::internal::GetCapturedStdout();
    slowing = false;
    ASSERT_TRUE(ended);
    const auto stopToEnd = std::chrono::duration_cast<std::chrono::milliseconds>(reports().of("slow").back().at - stoppedAt);

    const std::string said = "Recording stopped with ";
    const size_t at = printed.find(said);
    ASSERT_NE(at, std::string::npos) << "the backlog went unseen; printed:\n" << printed;
    ASSERT_EQ(printed.find(" packets not written\n", at), printed.find_first_not_of("0123456789", at + said.size()));
    const int unwritten = std::atoi(printed.c_str() + at + said.size());
    const RecordingCheck check = check_recording(reports().files("slow"), true);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    EXPECT_EQ(check.firstMarker, 0);
    const double seconds = std::chrono::duration<double>(stoppedAt - started).count();
    const int sent = static_cast<int>(seconds * 25);
    std::cout << "[ backlog  ] after " << seconds << " s: " << check.frames << " frames written, " << unwritten
              << " packets (" << unwritten / 25.0 << " s) queued at the stop; end " << stopToEnd.count()
              << " ms after the stop\n";
    RecordProperty("unwritten_packets", unwritten);
    RecordProperty("stop_to_end_ms", static_cast<int>(stopToEnd.count()));
    EXPECT_GT(unwritten, 25) << "the disk was not slower than the camera";
    EXPECT_NEAR(check.frames + unwritten, sent, kSlack) << "frames neither written nor counted";
}

int64_t resident_bytes()
{
    std::FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) {
            break;
        }
    }
    if (status) {
        std::fclose(status);
    }
    return kb * 1024;
}

// Long enough for the queue to reach its 30-s bound and show that it stays there. A manual
// run can go on for longer: VDZ_SLOW_DISK_SECONDS=600.
int slow_run_seconds()
{
    const char* seconds = std::getenv("VDZ_SLOW_DISK_SECONDS");
    return seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) : 75;
}

TEST(SlowDisk, TenTimesSlowerTheQueueStopsAtItsBoundAndWhatIsWrittenPlays)
{
    TestCameraOptions options;
    options.marker = true;
    options.width = 640;
    options.height = 480;
    options.bitrateKbps = 4000;  // about 500 KB/s
    TestCamera camera(options);
    TempDir dir;
    std::snprintf(slowFolder, sizeof slowFolder, "%s/", dir.path().c_str());
    diskBytesPerSecond = 50 * 1024;
    slowing = true;
    ASSERT_EQ(library().init_save_mp4(log_report), 0);

    testing::internal::CaptureStdout();
    const int seconds = slow_run_seconds();
    library().new_save_mp4("bounded", camera.url().c_str(), dir.file("bounded").c_str(), 2);
    std::vector<int64_t> resident;  // one sample a second
    for (int s = 0; s < seconds && reports().count("bounded", "end") == 0; ++s) {
        std::this_thread::sleep_for(1s);
        resident.push_back(resident_bytes());
    }
    library().stop_save_mp4("bounded");
    slowing = false;  // the last file is finished at the disk's normal speed
    const bool ended = reports().waitFor("bounded", "end", 1, 120s);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    ASSERT_EQ(static_cast<int>(resident.size()), seconds) << "the recording ended early:\n" << printed;

    // The queue is full after about 33 s; from 45 s on, memory must stay where it is. An
    // unbounded queue would grow by 30 s x 450 KB/s in the last 30 s of a 75-s run.
    const size_t settled = 45;
    const int64_t atSettled = resident[settled - 1];
    int64_t peak = atSettled;
    for (size_t i = settled; i < resident.size(); ++i) {
        peak = std::max(peak, resident[i]);
    }
    const double grewMiB = static_cast<double>(peak - atSettled) / (1 << 20);
    std::cout << "[ memory   ] resident " << resident.front() / (1 << 20) << " MiB at 1 s, " << atSettled / (1 << 20)
              << " MiB at " << settled << " s, at most " << peak / (1 << 20) << " MiB after it (+" << grewMiB
              << " MiB) over " << seconds << " s\n";
    RecordProperty("grew_after_settling_kib", static_cast<int>((peak - atSettled) / 1024));
    EXPECT_LT(grewMiB, 5.0) << "memory kept growing";

    EXPECT_NE(printed.find("Writing fell behind"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" s of video"), std::string::npos) << printed;
    const RecordingCheck check = check_recording(reports().files("bounded"), false);
    EXPECT_TRUE(check.problems.empty()) << check.text();
    EXPECT_GT(check.frames, 0);
    EXPECT_EQ(end_problems(reports(), "bounded"), "");
}

}  // namespace
