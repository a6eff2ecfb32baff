/*
 * Decides packet by packet whether the current file goes on. A write result above the limit only
 * sets pastLimit; the cut itself waits until before() meets a video keyframe, a stall or another
 * reason to end.
 */
#include "recorder/file_cut.h"

#include <algorithm>
#include <limits>

#include "media/packet_info.h"

const char* file_end_name(FileEnd end)
{
    switch (end) {
    case FileEnd::None: return "none";
    case FileEnd::KeyframePastLimit: return "keyframe past the limit";
    case FileEnd::Stall: return "stall";
    case FileEnd::EndOfQueue: return "end of queue";
    case FileEnd::Stop: return "stop";
    case FileEnd::WriteFailed: return "write failed";
    case FileEnd::TimestampJump: return "timestamp jump";
    }
    return "?";
}

namespace {

// The look-ahead window for ordinary frame rates, and what it keeps beyond two frame intervals.
constexpr int64_t kLookAheadMs = 1100;
constexpr int64_t kLookAheadMarginMs = 500;

}  // namespace

FileEnd FileCut::before(const QueueTake& next, StopState stop)
{
    if (stop == StopState::CutShort) {
        return FileEnd::Stop;
    }
    switch (next.kind) {
    case QueueTake::EndMarker: return FileEnd::EndOfQueue;
    case QueueTake::Nothing: return stop == StopState::Draining ? FileEnd::Stop : FileEnd::Stall;
    case QueueTake::Packet: break;
    }
    // Tested ahead of the timeline, so a late keyframe whose timestamp also jumps counts as
    // KeyframePastLimit.
    if (pastLimit && stop == StopState::Running && packet_is_video_keyframe(*next.packet, videoIndex)) {
        return FileEnd::KeyframePastLimit;
    }
    if (timeline.breaks(*next.packet)) {
        return FileEnd::TimestampJump;
    }
    // Reached only by packets that stay in this file; one that ends it never enters its timeline.
    timeline.passed(*next.packet);
    return FileEnd::None;
}

int64_t FileCut::lookAheadMs() const
{
    // A 40 ms interval gives 580, so 1100 holds; a 1000 ms interval gives 2500.
    return std::max(kLookAheadMs, 2 * timeline.frameIntervalMs() + kLookAheadMarginMs);
}

FileEnd FileCut::written(int32_t result)
{
    if (result < 0) {
        return FileEnd::WriteFailed;
    }
    if (result > limitMs) {
        pastLimit = true;
    }
    return FileEnd::None;
}

int32_t segment_limit_ms(int32_t segmentSeconds)
{
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    // Checked before multiplying, since signed overflow is undefined: 2147483 still fits, 2147484
    // saturates.
    if (segmentSeconds > kMax / 1000) {
        return kMax;
    }
    if (segmentSeconds < kMin / 1000) {
        return kMin;
    }
    return segmentSeconds * 1000;
}
