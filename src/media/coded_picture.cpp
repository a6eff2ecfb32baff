// Coded pictures as the recorder writes them: one MP4 sample per picture. libavformat hands
// over a picture in several packets when its slices come apart (a keyframe of several slices,
// parameter sets sent ahead of the picture), and when a camera dies its parser flushes what
// it had buffered as one last packet, which can be the delimiter of a frame that never came.
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/nal_units.h"
#include "media/coded_picture.h"
#include "media/packet_info.h"

namespace {

// The codec of a packet whose units can be judged here, or AV_CODEC_ID_NONE.
AVCodecID start_code_codec(const InputWrapper& input, const AVPacket* p)
{
    if (!input.fmtCtx || static_cast<unsigned>(p->stream_index) >= input.fmtCtx->nb_streams) {
        return AV_CODEC_ID_NONE;
    }
    const AVCodecID codec = input.fmtCtx->streams[p->stream_index]->codecpar->codec_id;
    if (codec != AV_CODEC_ID_H264 && codec != AV_CODEC_ID_HEVC) {
        return AV_CODEC_ID_NONE;
    }
    // Only start-code form can be judged; length-prefixed packets (from files) are left alone.
    return is_annex_b(p->data, p->data ? static_cast<size_t>(p->size) : 0) ? codec : AV_CODEC_ID_NONE;
}

// The packet's first slice, if it holds one; data is null otherwise.
NalUnit first_slice(AVCodecID codec, const AVPacket* p)
{
    NalReader units(p->data, static_cast<size_t>(p->size));
    NalUnit nal{};
    while (units.next(nal)) {
        if (nal_is_slice(codec, nal)) {
            return nal;
        }
    }
    return {nullptr, 0};
}

bool holds_slice(AVCodecID codec, const AVPacket* p)
{
    return first_slice(codec, p).data != nullptr;
}

}  // namespace

bool packet_carries_picture(const InputWrapper& input, const AVPacketWrapper& packet)
{
    const AVCodecID codec = start_code_codec(input, packet.packet);
    return codec == AV_CODEC_ID_NONE || holds_slice(codec, packet.packet);
}

bool packet_continues_picture(const InputWrapper& input, const AVPacketWrapper& picture,
                              const AVPacketWrapper& next)
{
    const AVPacket* a = picture.packet;
    const AVPacket* b = next.packet;
    const AVCodecID codec = start_code_codec(input, b);
    if (codec == AV_CODEC_ID_NONE || a->stream_index != b->stream_index) {
        return false;
    }
    if (!holds_slice(codec, a)) {
        return true;  // delimiter, parameter sets or SEI: they open the picture that follows
    }
    // Some senders repeat the parameter sets before every slice of a keyframe: what decides
    // is the first slice, and a delimiter before it always opens a new picture.
    NalReader units(b->data, static_cast<size_t>(b->size));
    NalUnit nal{};
    bool slice = false;
    while (!slice && units.next(nal)) {
        if (nal_is_delimiter(codec, nal)) {
            return false;
        }
        slice = nal_is_slice(codec, nal);
    }
    if (!slice || nal_starts_picture(codec, nal)) {
        return false;
    }
    // A later slice of the same picture. The first packet of a connection may have lost its
    // timestamps; a slice with other timestamps belongs to another picture whose start was lost.
    return a->pts == AV_NOPTS_VALUE || a->pts == b->pts;
}

int32_t append_to_picture(const InputWrapper& input, AVPacketWrapper& picture, const AVPacketWrapper& more)
{
    AVPacket* a = picture.packet;
    const AVPacket* b = more.packet;
    const AVCodecID codec = start_code_codec(input, a);
    const bool prefixOnly = codec != AV_CODEC_ID_NONE && !holds_slice(codec, a);
    // A later slice comes without what a sender repeated in front of it (parameter sets):
    // inside a picture they would stand between its slices.
    const uint8_t* from = b->data;
    if (!prefixOnly && codec != AV_CODEC_ID_NONE) {
        const NalUnit slice = first_slice(codec, b);
        if (slice.data) {
            from = slice.data - 3;  // its start code
        }
    }
    const int length = static_cast<int>(b->data + b->size - from);
    const int oldSize = a->size;
    if (length <= 0) {
        return 0;
    }
    if (av_grow_packet(a, length) < 0) {
        return -1;
    }
    std::memcpy(a->data + oldSize, from, static_cast<size_t>(length));
    if (prefixOnly) {
        // What came before the picture takes the picture's timing and keyframe flag.
        a->pts = b->pts;
        a->dts = b->dts;
        a->duration = b->duration;
        a->flags = b->flags;
    } else if (a->pts == AV_NOPTS_VALUE) {
        a->pts = b->pts;
        a->dts = b->dts;
    }
    return 0;
}
