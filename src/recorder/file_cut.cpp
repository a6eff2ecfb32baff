#include "recorder/file_cut.h"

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
    }
    return "?";
}

FileEnd FileCut::before(const QueueTake& next, StopState stop) const
{
    if (stop == StopState::CutShort) {
        return FileEnd::Stop;
    }
    switch (next.kind) {
    case QueueTake::EndMarker: return FileEnd::EndOfQueue;
    case QueueTake::Nothing: return stop == StopState::Draining ? FileEnd::Stop : FileEnd::Stall;
    case QueueTake::Packet: break;
    }
    if (pastLimit && stop == StopState::Running && packet_is_video_keyframe(*next.packet, videoIndex)) {
        return FileEnd::KeyframePastLimit;
    }
    return FileEnd::None;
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
    if (segmentSeconds > kMax / 1000) {
        return kMax;
    }
    if (segmentSeconds < kMin / 1000) {
        return kMin;
    }
    return segmentSeconds * 1000;
}
