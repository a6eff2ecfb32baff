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

#include "codec/nal_units.h"
#include "codec/coded_picture.h"
#include "media/packet_info.h"

namespace {

// The codec of a packet whose units can be judged here, or AV_CODEC_ID_NONE.
AVCodecID nal_codec(const InputWrapper& input, const AVPacket* p)
{
    if (!input.fmtCtx || static_cast<unsigned>(p->stream_index) >= input.fmtCtx->nb_streams) {
        return AV_CODEC_ID_NONE;
    }
    const AVCodecID codec = input.fmtCtx->streams[p->stream_index]->codecpar->codec_id;
    return codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC ? codec : AV_CODEC_ID_NONE;
}

}  // namespace

PictureFacts picture_facts(const InputWrapper& input, const AVPacketWrapper& packet)
{
    const AVPacket* p = packet.packet;
    PictureFacts facts;
    const AVCodecID codec = nal_codec(input, p);
    if (codec == AV_CODEC_ID_NONE) {
        return facts;
    }
    const size_t size = p->data ? static_cast<size_t>(p->size) : 0;
    // Only start-code form can be judged; length-prefixed packets (from files) are left alone,
    // and give no units.
    facts.judged = is_annex_b(p->data, size);
    NalUnitStarts units(p->data, size);
    NalUnit nal{};
    while (units.next(nal)) {
        if (nal_is_slice(codec, nal)) {
            facts.slice = true;
            facts.startsPicture = nal_starts_picture(codec, nal);
            facts.sliceStartCode = static_cast<size_t>(nal.data - p->data) - 3;
            break;
        }
        facts.delimiterFirst = facts.delimiterFirst || nal_is_delimiter(codec, nal);
    }
    return facts;
}

bool carries_picture(const PictureFacts& packet)
{
    return !packet.judged || packet.slice;
}

bool continues_picture(const AVPacketWrapper& picture, const PictureFacts& pictureFacts,
                       const AVPacketWrapper& next, const PictureFacts& nextFacts)
{
    const AVPacket* a = picture.packet;
    const AVPacket* b = next.packet;
    if (!nextFacts.judged || a->stream_index != b->stream_index) {
        return false;
    }
    if (!pictureFacts.slice) {
        return true;  // delimiter, parameter sets or SEI: they open the picture that follows
    }
    // Some senders repeat the parameter sets before every slice of a keyframe: what decides
    // is the first slice, and a delimiter before it always opens a new picture.
    if (nextFacts.delimiterFirst || !nextFacts.slice || nextFacts.startsPicture) {
        return false;
    }
    // A later slice of the same picture. The first packet of a connection may have lost its
    // timestamps; a slice with other timestamps belongs to another picture whose start was lost.
    return a->pts == AV_NOPTS_VALUE || a->pts == b->pts;
}

int32_t append_to_picture(const InputWrapper& input, AVPacketWrapper& picture, PictureFacts& pictureFacts,
                          const AVPacketWrapper& more, const PictureFacts& moreFacts)
{
    AVPacket* a = picture.packet;
    const AVPacket* b = more.packet;
    const bool prefixOnly = pictureFacts.judged && !pictureFacts.slice;
    // A later slice comes without what a sender repeated in front of it (parameter sets):
    // inside a picture they would stand between its slices.
    const uint8_t* from = b->data;
    if (!prefixOnly && pictureFacts.judged && moreFacts.slice) {
        from = b->data + moreFacts.sliceStartCode;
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
    // A picture that holds a slice goes on holding it; one without is walked again, which
    // stops at the slice just joined.
    if (!pictureFacts.slice) {
        pictureFacts = picture_facts(input, picture);
    }
    return 0;
}
