// What the recorder may ask of, or do to, a packet without knowing FFmpeg's packet layout.
#include "media/packet_info.h"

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

bool is_video_keyframe(const AVPacket& packet, int32_t videoIndex)
{
    return packet.stream_index == videoIndex && (packet.flags & AV_PKT_FLAG_KEY);
}

bool packet_is_video_keyframe(const AVPacketWrapper& packet, int32_t videoIndex)
{
    return is_video_keyframe(*packet.packet, videoIndex);
}

void retime_from_successor(const InputWrapper& input, AVPacketWrapper& first,
                           const AVPacketWrapper& successor)
{
    AVPacket* a = first.packet;
    const AVPacket* b = successor.packet;
    if (a->stream_index != b->stream_index || b->dts == AV_NOPTS_VALUE ||
        static_cast<unsigned>(a->stream_index) >= input.fmtCtx->nb_streams) {
        return;
    }
    const bool missing = a->pts == AV_NOPTS_VALUE || a->dts == AV_NOPTS_VALUE;
    if (!missing && a->dts < b->dts) {
        return;
    }
    int64_t frame = b->duration;
    if (frame <= 0) {
        const AVStream* st = input.fmtCtx->streams[a->stream_index];
        const AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : st->r_frame_rate;
        frame = rate.num > 0 ? av_rescale_q(1, av_inv_q(rate), st->time_base) : 1;
    }
    a->dts = b->dts - frame;
    a->pts = a->dts;
    if (a->duration <= 0) {
        a->duration = frame;
    }
}

// Whether a video packet holds a picture at all. When a camera dies, libavformat's parser
// flushes what it had buffered as one last packet, and that can be the access unit
// delimiter of a frame that never came: a "frame" no decoder can decode.
namespace {

bool is_coded_slice(AVCodecID codec, uint8_t header)
{
    if (codec == AV_CODEC_ID_H264) {
        const int type = header & 0x1f;
        return type >= 1 && type <= 5;
    }
    return ((header >> 1) & 0x3f) <= 31;  // HEVC: types 0 to 31 are slice segments
}

// Offset just past the next 00 00 01 start code at or after `from`, or `size`.
size_t after_start_code(const uint8_t* data, size_t size, size_t from)
{
    for (size_t i = from; i + 2 < size; ++i) {
        if (data[i + 2] > 1) {
            i += 2;  // none of the three bytes can end a start code here
        } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i + 3;
        }
    }
    return size;
}

}  // namespace

bool packet_carries_picture(const InputWrapper& input, const AVPacketWrapper& packet)
{
    const AVPacket* p = packet.packet;
    if (static_cast<unsigned>(p->stream_index) >= input.fmtCtx->nb_streams) {
        return true;
    }
    const AVCodecID codec = input.fmtCtx->streams[p->stream_index]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
        return true;
    }
    const uint8_t* data = p->data;
    const size_t size = p->data ? static_cast<size_t>(p->size) : 0;
    // Only Annex B can be judged here; length-prefixed packets (from files) are left alone.
    const bool annexB = size >= 3 && data[0] == 0 && data[1] == 0 &&
                        (data[2] == 1 || (size >= 4 && data[2] == 0 && data[3] == 1));
    if (!annexB) {
        return true;
    }
    for (size_t nal = after_start_code(data, size, 0); nal < size;
         nal = after_start_code(data, size, nal)) {
        if (is_coded_slice(codec, data[nal])) {
            return true;
        }
    }
    return false;
}

int64_t packet_bytes(const AVPacketWrapper& packet)
{
    return packet.packet->size;
}

int64_t packet_dts(const AVPacketWrapper& packet)
{
    return packet.packet->dts == AV_NOPTS_VALUE ? kNoTimestamp : packet.packet->dts;
}

int64_t stream_micros(const InputWrapper& input, int32_t stream, int64_t dts)
{
    if (dts == kNoTimestamp || stream < 0 || static_cast<unsigned>(stream) >= input.fmtCtx->nb_streams) {
        return kNoTimestamp;
    }
    return av_rescale_q(dts, input.fmtCtx->streams[stream]->time_base, AV_TIME_BASE_Q);
}
