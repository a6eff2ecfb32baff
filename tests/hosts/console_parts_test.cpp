// The parts behind the console, on made-up input: why a camera fails from the lines it logs,
// where a camera answers, a camera's files as history at any resolution, and the file in
// progress found by its name.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "history/camera_files.h"
#include "history/file_in_progress.h"
#include "history/gap_causes.h"
#include "history/history_view.h"
#include "process/reach_probe.h"
#include "status/failure_reason.h"
#include "temp_dir.h"

namespace {

TEST(FailureReason, NamesTheCauseInTheLinesOfFfmpegAndTheLibrary)
{
    const struct {
        const char* line;
        const char* reason;
    } cases[] = {
        {"[tcp @ 0x5] Connection to tcp://10.0.0.5:554?timeout=5000000 failed: Connection refused", "refused"},
        {"[rtsp @ 0x5] method DESCRIBE failed: 401 Unauthorized", "401 unauthorized"},
        {"[rtsp @ 0x5] method DESCRIBE failed: 401Unauthorized", "401 unauthorized"},  // FFmpeg 7
        {"[rtsp @ 0x5] method DESCRIBE failed: 404Not Found", "404 not found"},
        {"rtsp://h/x: Server returned 401 Unauthorized (authorization failed)", "401 unauthorized"},
        {"[rtsp @ 0x5] method DESCRIBE failed: 404 Not Found", "404 not found"},
        {"[rtsp @ 0x5] method SETUP failed: 403 Forbidden", "403 forbidden"},
        {"[rtsp @ 0x5] method PLAY failed: 503 Service Unavailable", "503 Service Unavailable"},
        {"[rtsp @ 0x5] method PLAY failed: 503Service Unavailable", "503 Service Unavailable"},
        {"[tcp @ 0x5] Connection to tcp://10.0.0.5:554 failed: No route to host", "unreachable"},
        {"[tcp @ 0x5] Failed to resolve hostname cam.example: Name or service not known", "unreachable"},
        {"[tcp @ 0x5] Connection to tcp://10.0.0.5:554 failed: Connection timed out", "timed out"},
        {"Input did not answer within 10 s", "timed out"},
        {"Input stalled: nothing received for 5 s", "stalled"},
        {"Error muxing packet.error code -28", "disk full"},
        {"Error muxing packet.error code -280", ""},
        {"Could not create output file '/r/a_1.mp4': No space left on device", "disk full"},
        {"Could not open output URL '/r/a_1.mp4': Permission denied", "folder not writable"},
        // A port of 401 or 404 is no answer of the camera's.
        {"[tcp @ 0x5] Connection to tcp://10.0.0.5:401?timeout=0 failed: Connection refused", "refused"},
        {"[tcp @ 0x5] Connection to tcp://10.0.0.5:404 failed: Connection timed out", "timed out"},
        {"RTSP over TCP refused, trying UDP", ""},
        {"Could not open input file.", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_reason(c.line), c.reason) << c.line;
    }
    EXPECT_TRUE(is_output_failure("Output keeps failing, recording ends"));
    EXPECT_FALSE(is_output_failure("Could not open input file."));
}

TEST(CameraEndpoint, IsTheHostAndPortWhateverThePasswordHolds)
{
    const struct {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        bool tls;
    } cases[] = {
        {"rtsp://10.0.0.5/stream1", true, "10.0.0.5", "554", false},
        {"RTSPS://cam.example:8322/a", true, "cam.example", "8322", true},
        {"rtsps://cam.example/a", true, "cam.example", "322", true},
        {"rtsp://user:p@ss/w?rd#x@10.0.0.5:8554/live?a=b", true, "10.0.0.5", "8554", false},
        {"rtsp://[fe80::1]:555/x", true, "fe80::1", "555", false},
        {"rtsp://[::1]/x", true, "::1", "554", false},
        {"http://10.0.0.5/x", false, "", "", false},
        {"rtsp://10.0.0.5:http/x", false, "", "", false},
        {"rtsp:///x", false, "", "", false},
    };
    for (const auto& c : cases) {
        CameraEndpoint endpoint;
        ASSERT_EQ(camera_endpoint(c.url, endpoint), c.ok) << c.url;
        if (c.ok) {
            EXPECT_EQ(endpoint.host, c.host) << c.url;
            EXPECT_EQ(endpoint.port, c.port) << c.url;
            EXPECT_EQ(endpoint.tls, c.tls) << c.url;
        }
    }
}

IndexedFile file_at(int64_t begun, float seconds, uint64_t bytes = 1000)
{
    IndexedFile file;
    file.begun = begun;
    file.seconds = seconds;
    file.bytes = bytes;
    return file;
}

constexpr int64_t kDay = 86400;
constexpr int64_t kT0 = 1800000000;

// A month of 2-s files with an hour's hole in the middle; the names' whole seconds make
// them touch or overlap by less than a second, as real ones do.
CameraFiles month_of_files()
{
    CameraFiles files;
    for (int64_t t = kT0; t < kT0 + 30 * kDay; t += 2) {
        if (t >= kT0 + 15 * kDay && t < kT0 + 15 * kDay + 3600) {
            continue;
        }
        files.add(file_at(t, (t / 2) % 3 == 0 ? 1.96f : 2.04f));
    }
    return files;
}

TEST(HistoryView, AMonthOfFilesIsAsFewSpansAsItHasRunsAndAMinuteIsItsFiles)
{
    const CameraFiles files = month_of_files();
    GapCauses causes(kT0 + 20 * kDay);
    causes.down(kT0 + 15 * kDay + 10, "camera down: refused");
    causes.up(kT0 + 15 * kDay + 3590);
    ASSERT_EQ(files.runs().size(), 2u);

    const HistoryView month = view_history(files, causes, kT0 - kDay, kT0 + 31 * kDay, 1200, kT0 + 30 * kDay, -1);
    ASSERT_EQ(month.spans.size(), 2u);
    EXPECT_EQ(month.spans[0].start, kT0);
    EXPECT_NEAR(month.spans[1].end, kT0 + 30 * kDay, 3);
    EXPECT_EQ(month.spans[0].files + month.spans[1].files, files.count());
    ASSERT_EQ(month.gaps.size(), 2u);  // before the first file, and the hole
    EXPECT_EQ(month.gaps[0].cause, "recorder not running");
    EXPECT_EQ(month.gaps[1].cause, "camera down: refused");
    EXPECT_NEAR(month.gaps[1].end - month.gaps[1].start, 3600, 4);

    // A minute at a pixel a tenth of a second: its files, which follow each other whatever
    // their names' rounding, are one span without a gap.
    const double from = kT0 + 3 * kDay + 0.5;
    const HistoryView minute = view_history(files, causes, from, from + 60, 600, kT0 + 30 * kDay, -1);
    ASSERT_EQ(minute.spans.size(), 1u);
    EXPECT_GE(minute.spans[0].files, 30u);
    EXPECT_EQ(minute.spans[0].start, from);
    EXPECT_EQ(minute.spans[0].end, from + 60);
    EXPECT_TRUE(minute.gaps.empty());
    // A range in the hole at a fine resolution is one gap with its cause.
    const HistoryView hole = view_history(files, causes, kT0 + 15 * kDay + 600, kT0 + 15 * kDay + 660, 600,
                                          kT0 + 30 * kDay, -1);
    EXPECT_TRUE(hole.spans.empty());
    ASSERT_EQ(hole.gaps.size(), 1u);
    EXPECT_EQ(hole.gaps[0].cause, "camera down: refused");
}

TEST(HistoryView, RetentionShrinksTheFirstRunAndItsGapSaysSo)
{
    CameraFiles files = month_of_files();
    GapCauses causes(kT0);
    const size_t before = files.count();
    const uint64_t bytes = files.bytes();
    for (int64_t t = kT0; t < kT0 + kDay; t += 2) {
        ASSERT_TRUE(files.remove(t, 0)) << t;
        causes.deleted(static_cast<double>(t), static_cast<double>(t) + 2);
    }
    EXPECT_EQ(files.count(), before - kDay / 2);
    EXPECT_EQ(files.bytes(), bytes - 1000 * (kDay / 2));
    EXPECT_EQ(files.runs().front().start, kT0 + kDay);
    EXPECT_EQ(files.bytes_since(kT0 + 29 * kDay), 1000u * (kDay / 2));
    EXPECT_FALSE(files.remove(kT0, 0));

    const HistoryView view = view_history(files, causes, kT0, kT0 + 30 * kDay, 1000, kT0 + 30 * kDay, -1);
    ASSERT_FALSE(view.gaps.empty());
    EXPECT_EQ(view.gaps.front().cause, "deleted by retention");
    EXPECT_NEAR(view.gaps.front().end, kT0 + kDay, 1);
    // A file out of order joins its place and the runs are made again.
    files.add(file_at(kT0 + 15 * kDay + 1800, 2));
    EXPECT_EQ(files.runs().size(), 3u);
    EXPECT_EQ(files.first_ending_after(kT0 + 15 * kDay + 1801)->begun, kT0 + 15 * kDay + 1800);
}

TEST(HistoryView, TheFileInProgressCountsAsRecordedUpToNow)
{
    CameraFiles files;
    files.add(file_at(kT0, 60));
    GapCauses causes(kT0 - 10);
    const HistoryView view = view_history(files, causes, kT0, kT0 + 300, 300, kT0 + 200, kT0 + 61);
    EXPECT_TRUE(view.gaps.empty());
    const HistoryView without = view_history(files, causes, kT0, kT0 + 300, 300, kT0 + 200, -1);
    ASSERT_EQ(without.gaps.size(), 1u);
    EXPECT_EQ(without.gaps[0].end, kT0 + 200);  // up to now, not the range's end
    EXPECT_EQ(without.gaps[0].cause, "no recording");
}

TEST(FileInProgress, IsTheNewestNameOfTheLastSecondsAfterTheLastReported)
{
    TempDir dir;
    const std::string prefix = dir.file("cam");
    for (const char* name : {"cam_100.mp4", "cam_102.mp4", "cam_102_1.mp4", "cam_x_103.mp4", "other_104.mp4"}) {
        std::ofstream(dir.file(name)) << "1234";
    }
    std::filesystem::create_directory(dir.file("cam_104.mp4"));  // not a file
    FileInProgress found = find_file_in_progress(prefix, 99, 105, 100, 0);
    EXPECT_EQ(found.begun, 102);
    EXPECT_EQ(found.counter, 1u);
    EXPECT_EQ(found.bytes, 4u);
    EXPECT_FALSE(find_file_in_progress(prefix, 99, 105, 102, 1).found());
    EXPECT_EQ(find_file_in_progress(prefix, 99, 101, -1, 0).begun, 100);
    std::ofstream(dir.file("cam_102_1.mp4"), std::ios::app) << "5678";
    ASSERT_TRUE(file_in_progress_size(prefix, found));
    EXPECT_EQ(found.bytes, 8u);
    std::filesystem::remove(dir.file("cam_102_1.mp4"));
    EXPECT_FALSE(file_in_progress_size(prefix, found));
}

}  // namespace
