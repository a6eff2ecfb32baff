#include "recorder/video_timeline.h"

#include <algorithm>

#include "media/packet_info.h"

namespace {

// A forward step is a jump when it is longer than this many frame intervals, and longer
// than a second: a camera under load drops frames, but not that many.
constexpr int64_t kJumpFrames = 5;
constexpr int64_t kJumpMinMs = 1000;

}  // namespace

VideoTimeline::VideoTimeline(const InputWrapper& input)
{
    const VideoStreamClock clock = video_stream_clock(input);
    if (clock.stream >= 0) {
        *this = VideoTimeline(clock.stream, clock.num, clock.den);
        // Until two frames are seen, the rate the stream was probed with.
        lastStep = clock.probedStep;
    }
}

VideoTimeline::VideoTimeline(int32_t videoIndex, int num, int den)
    : videoIndex(num > 0 && den > 0 ? videoIndex : -1), num(num), den(den)
{
}

bool VideoTimeline::breaks(const AVPacketWrapper& packet) const
{
    const int64_t dts = packet_dts(packet);
    if (videoIndex < 0 || packet_stream(packet) != videoIndex || dts == kNoTimestamp || lastDts == kNoTimestamp) {
        return false;
    }
    if (dts < lastDts) {
        return true;
    }
    if (lastStep <= 0) {
        return false;  // how far frames lie apart is not known yet
    }
    return duration_ms(dts - lastDts, num, den) > std::max(kJumpMinMs, kJumpFrames * frameIntervalMs());
}

void VideoTimeline::passed(const AVPacketWrapper& packet)
{
    const int64_t dts = packet_dts(packet);
    if (videoIndex < 0 || packet_stream(packet) != videoIndex || dts == kNoTimestamp) {
        return;
    }
    if (lastDts != kNoTimestamp && dts > lastDts) {
        lastStep = dts - lastDts;
    }
    lastDts = std::max(lastDts, dts);
}

int64_t VideoTimeline::frameIntervalMs() const
{
    return lastStep > 0 ? duration_ms(lastStep, num, den) : 0;
}
