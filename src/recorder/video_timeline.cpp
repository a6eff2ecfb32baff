#include "recorder/video_timeline.h"

#include <algorithm>

extern "C" {
#include <libavformat/avformat.h>
}

namespace {

// A forward step is a jump when it is longer than this many frame intervals, and longer
// than a second: a camera under load drops frames, but not that many.
constexpr int64_t kJumpFrames = 5;
constexpr int64_t kJumpMinMs = 1000;

}  // namespace

VideoTimeline::VideoTimeline(const InputWrapper& input)
{
    if (input.fmtCtx && input.videoIndex >= 0 && static_cast<unsigned>(input.videoIndex) < input.fmtCtx->nb_streams) {
        const AVStream* st = input.fmtCtx->streams[input.videoIndex];
        *this = VideoTimeline(input.videoIndex, st->time_base.num, st->time_base.den);
        // Until two frames are seen, the rate the stream was probed with.
        const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            lastStep = av_rescale_q(1, av_inv_q(rate), st->time_base);
        }
    }
}

VideoTimeline::VideoTimeline(int32_t videoIndex, int num, int den)
    : videoIndex(num > 0 && den > 0 ? videoIndex : -1), num(num), den(den)
{
}

bool VideoTimeline::breaks(const AVPacketWrapper& packet) const
{
    const AVPacket* p = packet.packet;
    if (videoIndex < 0 || p->stream_index != videoIndex || p->dts == AV_NOPTS_VALUE || lastDts == INT64_MIN) {
        return false;
    }
    if (p->dts < lastDts) {
        return true;
    }
    if (lastStep <= 0) {
        return false;  // how far frames lie apart is not known yet
    }
    const int64_t stepMs = av_rescale_q(p->dts - lastDts, AVRational{num, den}, AVRational{1, 1000});
    return stepMs > std::max(kJumpMinMs, kJumpFrames * frameIntervalMs());
}

void VideoTimeline::passed(const AVPacketWrapper& packet)
{
    const AVPacket* p = packet.packet;
    if (videoIndex < 0 || p->stream_index != videoIndex || p->dts == AV_NOPTS_VALUE) {
        return;
    }
    if (lastDts != INT64_MIN && p->dts > lastDts) {
        lastStep = p->dts - lastDts;
    }
    lastDts = std::max(lastDts, p->dts);
}

int64_t VideoTimeline::frameIntervalMs() const
{
    return lastStep > 0 ? av_rescale_q(lastStep, AVRational{num, den}, AVRational{1, 1000}) : 0;
}
