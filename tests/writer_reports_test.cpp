// What the writer says of the files it writes, on a real file: the packets the muxer refused
// where they are re-timed so that it refuses them (one report per file, with the file's
// count, and only while the host has asked for loss reports), and why each file ended. (The
// queue's "dropped" reports are tried in queue_bound_test, and end to end in the slow-disk
// tests.)
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "fixtures.h"
#include "media/media_records.h"
#include "recorder/loss_reports.h"
#include "recorder/queue_bound.h"
#include "recorder/segment_writer.h"
#include "report_log.h"
#include "temp_dir.h"

namespace {

ReportLog writerReports;
void log_report(std::string id, std::string status, std::string detail)
{
    writerReports.add(id.c_str(), status.c_str(), detail.c_str());
}

// Writes the 100 frames of video_only.mkv (GOP 25) into 1-s files, each frame of badFrames
// given the dts of the frame before it; returns the reports of the recording.
std::vector<Report> write_with_bad_dts(const std::string& id, const std::string& prefix,
                                       const std::vector<int>& badFrames, std::atomic<FileEnd>* lastEnd = nullptr)
{
    std::shared_ptr<InputWrapper> input = make_input_record(fixture("video_only.mkv"));
    EXPECT_GE(open_and_probe(input.get()), 0);
    PacketQueue queue;
    WriterHandOff handOff(queue);
    QueueBound bound(handOff);
    handOff.follow(input->videoIndex);
    bound.follow(*input);
    int64_t lastDts = 0;
    for (int frame = 0;; ++frame) {
        std::shared_ptr<AVPacketWrapper> packet = make_packet_record();
        if (read_input(input.get(), packet->packet) < 0) {
            break;
        }
        const int64_t dts = packet->packet->dts;
        for (const int bad : badFrames) {
            packet->packet->dts = bad == frame ? lastDts : packet->packet->dts;
        }
        lastDts = dts;
        bound.push(std::move(packet));
    }
    queue.push_end_marker();
    const OptionSet options{{"vcodec", "copy"}};
    const SegmentWriter::Settings settings{id, prefix, options, 1, log_report, lastEnd};
    std::atomic<bool> stopFlag{false};
    EXPECT_EQ(SegmentWriter(settings, queue, handOff, bound, stopFlag).Run(input.get()), 0u);
    return writerReports.of(id);
}

TEST(LossReports, RefusedPacketsAreReportedOncePerFileWithTheirCountBeforeTheFile)
{
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        TempDir dir;
        const std::string id = std::string("refusing-") + (on ? "on" : "off");
        set_loss_reports(on);
        testing::internal::CaptureStdout();
        // 1-s files cut at the keyframe after the limit: frames 0 to 49 and 50 to 99. Two
        // refused in the second file, none in the first.
        const std::vector<Report> reports = write_with_bad_dts(id, dir.file("r"), {60, 70});
        const std::string printed = testing::internal::GetCapturedStdout();
        set_loss_reports(false);
        std::vector<std::string> seen;
        std::vector<std::string> files;
        for (const Report& report : reports) {
            seen.push_back(report.status + ": " + report.detail);
            if (report.status == "file") {
                files.push_back(report.detail);
            }
        }
        ASSERT_EQ(files.size(), 2u);
        EXPECT_NE(printed.find("2 packets refused in " + files[1] + "\n"), std::string::npos) << printed;
        std::vector<std::string> expected;
        for (size_t i = 0; i < files.size(); ++i) {
            if (on && i == 1) {
                expected.push_back("refused: 2 packets refused in " + files[1]);
            }
            expected.push_back("file: " + files[i]);
        }
        EXPECT_EQ(seen, expected);
    }
}

// FFmpeg's log lines at debug level that the library wrote about its files.
class DebugLines {
public:
    DebugLines()
    {
        lines().clear();
        av_log_set_callback(collect);
        av_log_set_level(AV_LOG_DEBUG);
    }
    ~DebugLines()
    {
        av_log_set_level(AV_LOG_INFO);
        av_log_set_callback(av_log_default_callback);
    }
    std::vector<std::string> taken() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

private:
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> collected;
        return collected;
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static void collect(void*, int level, const char* format, va_list args)
    {
        char line[4096];
        std::vsnprintf(line, sizeof line, format, args);
        if (level == AV_LOG_DEBUG && std::string(line).rfind("File ", 0) == 0) {
            std::lock_guard<std::mutex> lock(mutex());
            lines().push_back(line);
        }
    }
};

TEST(FileEnds, EachReportedFileSaysWhyItEndedAtDebugLevelAndTheLastReasonIsKept)
{
    TempDir dir;
    std::atomic<FileEnd> lastEnd{FileEnd::None};
    std::vector<std::string> printed;
    std::vector<Report> reports;
    {
        const DebugLines debug;
        reports = write_with_bad_dts("ends", dir.file("e"), {}, &lastEnd);
        printed = debug.taken();
    }
    std::vector<std::string> files;
    for (const Report& report : reports) {
        if (report.status == "file") {
            files.push_back(report.detail);
        }
    }
    // 1-s files: the first ends at the keyframe past its second, the last at the end marker.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(printed, (std::vector<std::string>{"File " + files[0] + " ended: keyframe past the limit\n",
                                                 "File " + files[1] + " ended: end of queue\n"}));
    EXPECT_EQ(lastEnd.load(), FileEnd::EndOfQueue);
}

}  // namespace
