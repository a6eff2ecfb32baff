// The cut rule on made-up packet sequences: each row is what the writer takes from its queue
// and what write_frame answers, and the reason and place the file ends.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "recorder/file_cut.h"

namespace {

constexpr int32_t kVideo = 0;
constexpr int32_t kAudio = 1;

enum class Take { VideoKey, Video, AudioKey, EndMarker, Nothing };

struct Step {
    Take take;
    int32_t result = 0;  // what write_frame returns for the packet, if it gets that far
    int64_t dts = AV_NOPTS_VALUE;  // in milliseconds; the rows without one judge no timestamps
    StopState stop = StopState::Running;
};

struct CutRow {
    const char* name;
    int32_t limitMs;
    std::vector<Step> steps;
    FileEnd expected;
    size_t endsAt;  // index of the step at which the file ends
};

struct Packet {
    explicit Packet(int32_t stream, bool key, int64_t dts = AV_NOPTS_VALUE) : packet(av_packet_alloc())
    {
        packet->stream_index = stream;
        packet->dts = dts;
        packet->flags = key ? AV_PKT_FLAG_KEY : 0;
        wrapper.packet = packet;
    }
    ~Packet() { av_packet_free(&packet); }
    AVPacket* packet;
    AVPacketWrapper wrapper{};
};

class FileCutRule : public testing::TestWithParam<CutRow> {};

TEST_P(FileCutRule, EndsTheFileForItsReasonAtItsPlace)
{
    const CutRow& row = GetParam();
    FileCut cut(kVideo, row.limitMs, VideoTimeline(kVideo, 1, 1000));
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step& step = row.steps[i];
        std::unique_ptr<Packet> packet;
        QueueTake next;
        switch (step.take) {
        case Take::VideoKey: packet = std::make_unique<Packet>(kVideo, true, step.dts); break;
        case Take::Video: packet = std::make_unique<Packet>(kVideo, false, step.dts); break;
        case Take::AudioKey: packet = std::make_unique<Packet>(kAudio, true); break;
        case Take::EndMarker: next = QueueTake::of(nullptr); break;
        case Take::Nothing: break;
        }
        if (packet) {
            next = QueueTake::of(&packet->wrapper);
        }
        FileEnd end = cut.before(next, step.stop);
        if (end == FileEnd::None) {
            end = cut.written(step.result);
        }
        if (end != FileEnd::None) {
            EXPECT_EQ(file_end_name(end), std::string(file_end_name(row.expected)));
            EXPECT_EQ(i, row.endsAt);
            return;
        }
    }
    FAIL() << "the file never ended; expected " << file_end_name(row.expected) << " at step " << row.endsAt;
}

using T = Take;
constexpr int64_t kNone = AV_NOPTS_VALUE;
constexpr StopState D = StopState::Draining;
constexpr StopState C = StopState::CutShort;

INSTANTIATE_TEST_SUITE_P(
    Sequences, FileCutRule,
    testing::Values(
        // A result equal to the limit is not past it: the keyframe after it stays in the file.
        CutRow{"KeyframeAtTheLimitStays", 1000,
               {{T::VideoKey, 0}, {T::Video, 1000}, {T::VideoKey, 1040}, {T::Video, 1080}, {T::VideoKey}},
               FileEnd::KeyframePastLimit, 4},
        CutRow{"KeyframeOneMsPastTheLimitCuts", 1000, {{T::VideoKey, 0}, {T::Video, 1001}, {T::VideoKey}},
               FileEnd::KeyframePastLimit, 2},
        // Audio packets carry the key flag; they never end a file.
        CutRow{"AudioKeyPacketsDoNotCut", 1000,
               {{T::VideoKey, 0}, {T::Video, 1040}, {T::AudioKey, 0}, {T::Video, 1080}, {T::VideoKey}},
               FileEnd::KeyframePastLimit, 4},
        CutRow{"NothingPastTheLimitIsAStall", 1000, {{T::VideoKey, 0}, {T::Video, 1040}, {T::Nothing}},
               FileEnd::Stall, 2},
        CutRow{"EndMarkerBeforeTheLimit", 1000, {{T::VideoKey, 0}, {T::Video, 40}, {T::EndMarker}},
               FileEnd::EndOfQueue, 2},
        CutRow{"EndMarkerPastTheLimit", 1000, {{T::VideoKey, 0}, {T::Video, 1040}, {T::EndMarker}},
               FileEnd::EndOfQueue, 2},
        // A stop drains the queue into the file: a keyframe past the limit stays in it, and
        // only a drain cut short, or one whose window passes empty, ends the file early.
        CutRow{"DrainKeepsAKeyframePastTheLimitInTheFile", 1000,
               {{T::VideoKey, 0}, {T::Video, 1040}, {T::VideoKey, 1080, kNone, D}, {T::Video, 1120, kNone, D},
                {T::EndMarker, 0, kNone, D}},
               FileEnd::EndOfQueue, 4},
        CutRow{"DrainCutShort", 1000, {{T::VideoKey, 0}, {T::Video, 40, kNone, D}, {T::Video, 80, kNone, C}},
               FileEnd::Stop, 2},
        CutRow{"DrainWindowPassedEmpty", 1000, {{T::VideoKey, 0}, {T::Video, 1040, kNone, D}, {T::Nothing, 0, kNone, D}},
               FileEnd::Stop, 2},
        CutRow{"WriteFailureEndsTheFileAtOnce", 1000, {{T::VideoKey, 0}, {T::Video, -1}, {T::Video, 80}},
               FileEnd::WriteFailed, 1},
        // Before its first keyframe a file writes nothing (results 0): no cut, however long.
        CutRow{"KeyframesBeforeTheLimitDoNotCut", 1000,
               {{T::VideoKey, 0}, {T::VideoKey, 400}, {T::VideoKey, 800}, {T::EndMarker}},
               FileEnd::EndOfQueue, 3},
        CutRow{"ZeroSecondsCutsAtTheSecondKeyframe", 0,
               {{T::VideoKey, 0}, {T::VideoKey, 0}, {T::Video, 40}, {T::VideoKey}},
               FileEnd::KeyframePastLimit, 3},
        // With a negative length every write that does not fail is past it.
        CutRow{"NegativeSecondsCutsAtTheNextKeyframe", -3000, {{T::VideoKey, 0}, {T::VideoKey}},
               FileEnd::KeyframePastLimit, 1},
        // Timestamps that go back, or jump far ahead, need a file with a new origin.
        CutRow{"DtsGoingBackEndsTheFile", 60000,
               {{T::VideoKey, 0, 0}, {T::Video, 40, 40}, {T::Video, 80, 80}, {T::Video, 0, 60}},
               FileEnd::TimestampJump, 3},
        CutRow{"DtsFarAheadEndsTheFile", 60000,
               {{T::VideoKey, 0, 0}, {T::Video, 40, 40}, {T::Video, 80, 80}, {T::Video, 0, 1081}},
               FileEnd::TimestampJump, 3},
        CutRow{"DroppedFramesAreNoJump", 60000,
               {{T::VideoKey, 0, 0}, {T::Video, 40, 40}, {T::Video, 1040, 1040}, {T::Video, 1080, 1080}, {T::EndMarker}},
               FileEnd::EndOfQueue, 4},
        // A frame a second: a jump is five intervals ahead.
        CutRow{"SlowCameraStepsAreNoJump", 60000,
               {{T::VideoKey, 0, 0}, {T::Video, 1100, 1100}, {T::Video, 5500, 5500}, {T::EndMarker}},
               FileEnd::EndOfQueue, 3},
        CutRow{"SlowCameraJumpsFurther", 60000,
               {{T::VideoKey, 0, 0}, {T::Video, 1100, 1100}, {T::Video, 0, 6601}}, FileEnd::TimestampJump, 2},
        // The first step after the keyframe measures the interval; it is not judged itself.
        CutRow{"FirstStepIsNotJudged", 60000,
               {{T::VideoKey, 0, 0}, {T::Video, 3000, 3000}, {T::EndMarker}}, FileEnd::EndOfQueue, 2},
        // Past the limit a keyframe at the jump still opens the next file as a cut.
        CutRow{"KeyframePastTheLimitCutsBeforeAJump", 1000,
               {{T::VideoKey, 0, 0}, {T::Video, 1040, 1040}, {T::VideoKey, 0, 0}},
               FileEnd::KeyframePastLimit, 2}),
    [](const testing::TestParamInfo<CutRow>& info) { return info.param.name; });

TEST(FileCutRule, LooksAheadLongerThanTwoFrameIntervalsOfASlowCamera)
{
    struct Row {
        int64_t stepMs;
        int64_t lookAheadMs;
    };
    for (const Row row : {Row{40, 1100}, Row{300, 1100}, Row{1000, 2500}, Row{1100, 2700}}) {
        FileCut cut(kVideo, 0, VideoTimeline(kVideo, 1, 1000));
        EXPECT_EQ(cut.lookAheadMs(), 1100);  // nothing measured yet
        for (int64_t i = 0; i < 3; ++i) {
            Packet p(kVideo, i == 0, i * row.stepMs);
            ASSERT_EQ(cut.before(QueueTake::of(&p.wrapper), StopState::Running), FileEnd::None);
        }
        EXPECT_EQ(cut.lookAheadMs(), row.lookAheadMs) << row.stepMs;
    }
}

TEST(SegmentLimit, SaturatesInsteadOfWrapping)
{
    EXPECT_EQ(segment_limit_ms(10), 10000);
    EXPECT_EQ(segment_limit_ms(-3), -3000);
    EXPECT_EQ(segment_limit_ms(2147484), 2147483647);
    EXPECT_EQ(segment_limit_ms(-2147484), -2147483647 - 1);
}

}  // namespace
