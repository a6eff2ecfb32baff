// vdz-record behind a disk ten times slower than its camera (the slow-disk shim, at a byte
// rate): the recording's queue stops growing at its bound, so the process's memory stays
// flat; whole GOPs are dropped beyond it, each episode said once with the video it lost, and
// every file written plays.
//
// 75 s by default, enough for the queue to reach its 30-s bound and show that it stays there.
// A manual run can go on for longer: VDZ_SLOW_DISK_SECONDS=600.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "media_file.h"
#include "temp_dir.h"
#include "test_camera.h"

namespace {

using namespace std::chrono_literals;

int64_t resident_bytes(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* status = std::fopen(path.c_str(), "r");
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

int run_seconds()
{
    const char* seconds = std::getenv("VDZ_SLOW_DISK_SECONDS");
    return seconds && std::atoi(seconds) > 0 ? std::atoi(seconds) : 75;
}

TEST(RecorderSlowDisk, TenTimesSlowerTheQueueStopsAtItsBoundAndWhatIsWrittenPlays)
{
    TestCameraOptions options;
    options.marker = true;
    options.width = 640;
    options.height = 480;
    options.bitrateKbps = 4000;  // about 500 KB/s
    TestCamera camera(options);
    TempDir dir;
    const int seconds = run_seconds();
    const char* asan = std::getenv("ASAN_OPTIONS");
    HostProcess recorder({"/usr/bin/env", std::string("LD_PRELOAD=") + VDZ_SLOW_DISK_LIBRARY,
                          "VDZ_SLOW_WRITE_BYTES_PER_S=51200",
                          // the shim comes before the sanitizer's runtime
                          std::string("ASAN_OPTIONS=verify_asan_link_order=0:") + (asan ? asan : ""),
                          VDZ_RECORD_BINARY, "--id", "cam", "--input", camera.url(), "--prefix", dir.file("cam"),
                          "--segment", "2", "--duration", std::to_string(seconds), "--stop-timeout", "120"});
    ASSERT_GE(recorder.waitForLine(recorder_line("cam", "start"), 10s), 0) << recorder.stdoutText();
    std::vector<int64_t> resident;  // one sample a second
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_for(1s);
        resident.push_back(resident_bytes(recorder.processId()));
    }
    EXPECT_EQ(recorder.wait(180s), 0) << recorder.stdoutText() << recorder.stderrText();
    const std::string printed = recorder.stdoutText();

    // The queue is full after about 33 s; from 45 s on, memory must stay where it is, give or
    // take what reading each closed file back costs the command. An unbounded queue would grow
    // by about 14 MiB in the last 30 s of a 75-s run.
    const size_t settled = 45;
    ASSERT_GT(resident.size(), settled);
    const int64_t atSettled = resident[settled - 1];
    const int64_t peak = *std::max_element(resident.begin() + settled, resident.end());
    const double grewMiB = static_cast<double>(peak - atSettled) / (1 << 20);
    std::cout << "[ memory   ] resident " << resident.front() / (1 << 20) << " MiB at 1 s, " << atSettled / (1 << 20)
              << " MiB at " << settled << " s, at most " << peak / (1 << 20) << " MiB after it (+" << grewMiB
              << " MiB) over " << seconds << " s\n";
    RecordProperty("grew_after_settling_kib", static_cast<int>((peak - atSettled) / 1024));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's allocator holds freed memory back for a while: no figure there.)
    EXPECT_LT(grewMiB, 7.0) << "memory kept growing";
#endif

    EXPECT_NE(printed.find("Writing fell behind"), std::string::npos) << printed;
    EXPECT_NE(printed.find(" s of video"), std::string::npos) << printed;
    int files = 0;
    for (const OutputLine& line : recorder.lines()) {
        RecorderLine parsed;
        if (!parse_recorder_line(line.text, parsed) || parsed.word != "file") {
            continue;
        }
        const std::string path = parsed.rest.substr(0, parsed.rest.find(' '));
        SCOPED_TRACE(path);
        ++files;
        const MediaFile file = read_media_file(path);
        ASSERT_TRUE(file.ok);
        const std::vector<PacketInfo> video = file.packetsOf(file.videoStream());
        ASSERT_FALSE(video.empty());
        EXPECT_TRUE(video.front().key);
        EXPECT_EQ(video.front().pts, 0);
        EXPECT_EQ(decode_video(path), static_cast<int>(video.size()));
    }
    EXPECT_GT(files, 0);
}

}  // namespace
