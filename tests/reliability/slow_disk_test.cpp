// A disk slower than the camera: the writer falls behind and the queue grows. Nothing may be
// lost unseen: the files hold every frame up to where the writer got, without a gap, and at
// the stop the library says how many packets it leaves unwritten, which accounts for the rest.
//
// The slow disk is this program's own write(): FFmpeg's file writes resolve to it, and those
// into the test folder are paced to a fixed rate.
#include <limits.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "library.h"
#include "recording_checks.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The camera below sends about 32 KB/s; every byte is written twice (the fragments, then
// the classic copy at close).
constexpr double kDiskBytesPerSecond = 24 * 1024;

char slowFolder[PATH_MAX];  // set before any recording thread starts
std::atomic<bool> slowing{false};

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
        std::this_thread::sleep_for(std::chrono::duration<double>(size / kDiskBytesPerSecond));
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

}  // namespace
