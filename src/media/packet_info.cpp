// What the recorder may ask of, or do to, a packet without knowing FFmpeg's packet layout.
#include "media/packet_info.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

int32_t packet_stream(const AVPacketWrapper& packet)
{
    return packet.packet->stream_index;
}

int32_t input_stream_count(const InputWrapper& input)
{
    // An input that is not open counts as having no streams, which also keeps is_video_stream from
    // reaching through a null context.
    return input.fmtCtx ? static_cast<int32_t>(input.fmtCtx->nb_streams) : 0;
}

bool is_video_stream(const InputWrapper& input, int32_t stream)
{
    return stream >= 0 && stream < input_stream_count(input) &&
           input.fmtCtx->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

bool is_video_keyframe(const AVPacket& packet, int32_t videoIndex)
{
    // FFmpeg sets the key flag on sound packets too, so without the stream check a sound packet
    // would pass for a video keyframe.
    return packet.stream_index == videoIndex && (packet.flags & AV_PKT_FLAG_KEY);
}

bool packet_is_video_keyframe(const AVPacketWrapper& packet, int32_t videoIndex)
{
    return is_video_keyframe(*packet.packet, videoIndex);
}

bool packet_has_dts(const AVPacketWrapper& packet)
{
    return packet.packet->dts != AV_NOPTS_VALUE;
}

void retime_leading_packets(const InputWrapper& input, AVPacketWrapper* const* packets, size_t count)
{
    if (count < 2) {
        return;
    }
    AVPacket* first = packets[0]->packet;
    const AVPacket* anchor = packets[count - 1]->packet;
    // The other packets are counted back from the anchor's dts, so without one nothing is changed.
    // The cast turns a negative stream index into a huge one, which the same comparison rejects.
    if (anchor->dts == AV_NOPTS_VALUE || static_cast<unsigned>(first->stream_index) >= input.fmtCtx->nb_streams) {
        return;
    }
    // A first packet whose dts is not before the anchor's carries the time of a later frame. Both
    // its timestamps are dropped, so that the steps below fill them in as if it had come without.
    const bool broken = first->pts == AV_NOPTS_VALUE || (first->dts != AV_NOPTS_VALUE && first->dts >= anchor->dts);
    if (broken) {
        first->pts = AV_NOPTS_VALUE;
        first->dts = AV_NOPTS_VALUE;
    }
    int64_t frame = anchor->duration;
    if (frame <= 0) {
        const AVStream* st = input.fmtCtx->streams[first->stream_index];
        const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        // With no known frame rate the step is a single tick, which still keeps the filled-in dts
        // increasing.
        frame = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), st->time_base) : 1;
    }
    int64_t earliestAfter = AV_NOPTS_VALUE;
    for (size_t i = 0; i + 1 < count; ++i) {
        AVPacket* p = packets[i]->packet;
        if (p->dts == AV_NOPTS_VALUE) {
            // With four packets, an anchor dts of 9000 and a step of 3000, the first three get 0,
            // 3000 and 6000.
            p->dts = anchor->dts - static_cast<int64_t>(count - 1 - i) * frame;
        }
    }
    // Starts at the second packet, because the first one's pts is derived from the earliest found
    // here.
    for (size_t i = 1; i < count; ++i) {
        AVPacket* p = packets[i]->packet;
        if (p->pts == AV_NOPTS_VALUE) {
            p->pts = p->dts;
        }
        if (earliestAfter == AV_NOPTS_VALUE || p->pts < earliestAfter) {
            earliestAfter = p->pts;
        }
    }
    if (first->pts == AV_NOPTS_VALUE) {
        // With 6000 as the earliest pts after it and a step of 3000, the first is shown at 3000.
        // The max keeps its pts from falling below its dts.
        first->pts = std::max(first->dts, earliestAfter - frame);
    }
    if (first->duration <= 0) {
        first->duration = frame;
    }
}

int64_t packet_bytes(const AVPacketWrapper& packet)
{
    return packet.packet->size;
}

int64_t packet_dts(const AVPacketWrapper& packet)
{
    return packet.packet->dts == AV_NOPTS_VALUE ? kNoTimestamp : packet.packet->dts;
}

int64_t packet_pts(const AVPacketWrapper& packet)
{
    return packet.packet->pts == AV_NOPTS_VALUE ? kNoTimestamp : packet.packet->pts;
}

int64_t stream_micros(const InputWrapper& input, int32_t stream, int64_t dts)
{
    if (dts == kNoTimestamp || stream < 0 || static_cast<unsigned>(stream) >= input.fmtCtx->nb_streams) {
        return kNoTimestamp;
    }
    return av_rescale_q(dts, input.fmtCtx->streams[stream]->time_base, AV_TIME_BASE_Q);
}

VideoStreamClock video_stream_clock(const InputWrapper& input)
{
    VideoStreamClock clock;
    if (!input.fmtCtx || input.videoIndex < 0 || static_cast<unsigned>(input.videoIndex) >= input.fmtCtx->nb_streams) {
        return clock;
    }
    const AVStream* st = input.fmtCtx->streams[input.videoIndex];
    clock.stream = input.videoIndex;
    clock.num = st->time_base.num;
    clock.den = st->time_base.den;
    const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        // At 25 frames a second in a 1/90000 time base the step is 3600.
        clock.probedStep = av_rescale_q(1, av_inv_q(rate), st->time_base);
    }
    return clock;
}

int64_t duration_ms(int64_t ticks, int num, int den)
{
    return av_rescale_q(ticks, AVRational{num, den}, AVRational{1, 1000});
}
