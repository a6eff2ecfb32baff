// The bound on a recording's queue, on made-up packets: a writer that falls behind makes
// whole GOPs drop as they arrive, what stays queued decodes from a keyframe on, and each
// episode is printed once with the video it lost (and reported, when loss reports are on).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "recorder/loss_reports.h"
#include "recorder/queue_bound.h"
#include "report_log.h"

namespace {

constexpr int kFps = 25;
constexpr int64_t kTicksPerFrame = 90000 / kFps;

// A probed input with one video stream at 1/90000, as RTSP gives.
struct FakeInput {
    FakeInput()
    {
        input.fmtCtx = avformat_alloc_context();
        AVStream* st = avformat_new_stream(input.fmtCtx, nullptr);
        st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        st->time_base = {1, 90000};
        input.videoIndex = 0;
    }
    ~FakeInput() { avformat_free_context(input.fmtCtx); }
    InputWrapper input{};
};

std::shared_ptr<AVPacketWrapper> frame(int64_t number, bool key, int bytes)
{
    auto wrapper = std::shared_ptr<AVPacketWrapper>(new AVPacketWrapper{av_packet_alloc()}, [](AVPacketWrapper* w) {
        av_packet_free(&w->packet);
        delete w;
    });
    av_new_packet(wrapper->packet, bytes);
    wrapper->packet->stream_index = 0;
    wrapper->packet->dts = wrapper->packet->pts = number * kTicksPerFrame;
    wrapper->packet->flags = key ? AV_PKT_FLAG_KEY : 0;
    return wrapper;
}

struct Recording {
    explicit Recording(int64_t maxBytes, int64_t maxMicros, const LossReports* losses = nullptr)
        : bound(handOff, maxBytes, maxMicros, losses)
    {
        handOff.follow(0);
        bound.follow(fake.input);
    }
    // Frames numbered from..to-1, a keyframe every gop frames.
    void read(int64_t from, int64_t to, int gop, int bytes)
    {
        for (int64_t n = from; n < to; ++n) {
            bound.push(frame(n, n % gop == 0, bytes));
        }
    }
    // The writer takes count packets, noting their frame numbers.
    void write(int count)
    {
        for (int i = 0; i < count; ++i) {
            std::shared_ptr<AVPacketWrapper> p;
            ASSERT_TRUE(queue.try_pop(p));
            bound.taken(*p, 0);
            written.push_back({p->packet->dts / kTicksPerFrame, (p->packet->flags & AV_PKT_FLAG_KEY) != 0});
        }
    }
    void writeAll()
    {
        std::shared_ptr<AVPacketWrapper> p;
        while (queue.try_pop(p) && p) {
            bound.taken(*p, 0);
            written.push_back({p->packet->dts / kTicksPerFrame, (p->packet->flags & AV_PKT_FLAG_KEY) != 0});
        }
    }
    struct Written {
        int64_t number;
        bool key;
    };
    FakeInput fake;
    PacketQueue queue;
    WriterHandOff handOff{queue};
    QueueBound bound;
    std::vector<Written> written;
};

// Every run of frames that follows a gap begins with a keyframe.
void expect_gaps_only_before_keyframes(const std::vector<Recording::Written>& written)
{
    ASSERT_FALSE(written.empty());
    EXPECT_TRUE(written.front().key);
    for (size_t i = 1; i < written.size(); ++i) {
        if (written[i].number != written[i - 1].number + 1) {
            EXPECT_TRUE(written[i].key) << "frame " << written[i].number << " follows " << written[i - 1].number;
        }
    }
}

size_t count_lines(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

TEST(QueueBound, PastTheSecondsBoundWholeGopsDropUntilTheWriterCatchesUp)
{
    Recording r(1 << 30, 10 * 1000000);  // 10 s
    testing::internal::CaptureStdout();
    r.read(0, 20 * kFps, kFps, 1000);  // 20 s read, nothing written yet
    // Queued: the first 11 s (the keyframe at 10 s found 9.96 s queued, the one at 11 s
    // 10.96 s, and dropping began).
    r.write(5 * kFps);                 // the writer catches up by 5 s
    r.read(20 * kFps, 25 * kFps, kFps, 1000);
    r.bound.close();
    const std::string printed = testing::internal::GetCapturedStdout();
    r.writeAll();

    expect_gaps_only_before_keyframes(r.written);
    // 0..274, then from the first keyframe after the writer caught up, 20 s on (the span
    // dropped does not count as queued), until the queue holds 10 s again: 6 s left of the
    // first run and 4 s of this one, so the last GOP goes, a second episode.
    ASSERT_EQ(r.written.size(), static_cast<size_t>(15 * kFps));
    EXPECT_EQ(r.written[11 * kFps - 1].number, 11 * kFps - 1);
    EXPECT_EQ(r.written[11 * kFps].number, 20 * kFps);
    EXPECT_EQ(r.written.back().number, 24 * kFps - 1);
    EXPECT_EQ(count_lines(printed, "Writing fell behind"), 2u) << printed;
    EXPECT_NE(printed.find("dropped 225 packets, 9.00 s of video"), std::string::npos) << printed;
    EXPECT_NE(printed.find("dropped 25 packets, 0.96 s of video"), std::string::npos) << printed;
}

ReportLog lossLog;
void log_loss(std::string id, std::string status, std::string detail)
{
    lossLog.add(id.c_str(), status.c_str(), detail.c_str());
}

// The episodes of the test above, reported as they are printed only while reports are on.
TEST(QueueBound, EachEpisodeIsReportedWithItsCountOnlyWhileLossReportsAreOn)
{
    const std::string id = "cam-7";
    const LossReports losses(id, log_loss);
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        lossLog.clear();
        set_loss_reports(on);
        Recording r(1 << 30, 10 * 1000000, &losses);
        testing::internal::CaptureStdout();
        r.read(0, 20 * kFps, kFps, 1000);
        r.write(5 * kFps);
        r.read(20 * kFps, 25 * kFps, kFps, 1000);
        r.bound.close();
        const std::string printed = testing::internal::GetCapturedStdout();
        set_loss_reports(false);
        EXPECT_EQ(count_lines(printed, "Writing fell behind"), 2u) << printed;  // printed either way
        std::vector<std::string> details;
        for (const Report& report : lossLog.all()) {
            EXPECT_EQ(report.id, id);
            EXPECT_EQ(report.status, "dropped");
            details.push_back(report.detail);
        }
        const std::vector<std::string> expected{"225 packets, 9.00 s of video: writing fell behind",
                                                "25 packets, 0.96 s of video: writing fell behind"};
        EXPECT_EQ(details, on ? expected : std::vector<std::string>{});
    }
}

TEST(QueueBound, PastTheBytesBoundAtAKeyframeAndTwiceItWithinAGop)
{
    // 100 KB allowed; 10 KB frames. GOPs of 5: the keyframe of frame 10 finds 100 KB queued.
    {
        Recording r(100 * 1000, 1000 * 1000000);
        testing::internal::CaptureStdout();
        r.read(0, 20, 5, 10 * 1000);
        r.bound.close();
        const std::string printed = testing::internal::GetCapturedStdout();
        r.writeAll();
        ASSERT_EQ(r.written.size(), 10u);
        EXPECT_EQ(r.written.back().number, 9);
        EXPECT_NE(printed.find("dropped 10 packets"), std::string::npos) << printed;
    }
    // One endless GOP: no keyframe comes to drop at, so past twice the bytes the rest of
    // the GOP goes, and what was queued is a decodable start of it.
    {
        Recording r(100 * 1000, 1000 * 1000000);
        testing::internal::CaptureStdout();
        r.read(0, 40, 1000, 10 * 1000);
        r.bound.close();
        const std::string printed = testing::internal::GetCapturedStdout();
        r.writeAll();
        ASSERT_EQ(r.written.size(), 20u);
        expect_gaps_only_before_keyframes(r.written);
        EXPECT_EQ(count_lines(printed, "Writing fell behind"), 1u) << printed;
    }
}

TEST(QueueBound, AWriterThatKeepsUpLosesNothing)
{
    Recording r(100 * 1000, 2 * 1000000);
    testing::internal::CaptureStdout();
    for (int second = 0; second < 60; ++second) {
        r.read(second * kFps, (second + 1) * kFps, kFps, 3000);
        r.write(kFps);
    }
    r.bound.close();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_EQ(r.written.size(), static_cast<size_t>(60 * kFps));
    EXPECT_EQ(r.written.back().number, 60 * kFps - 1);
}

}  // namespace
