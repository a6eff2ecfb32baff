#include "media/picture_packets.h"

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "codec/parameter_sets.h"
#include "media/stream_codec.h"

namespace {

// The codec of a packet whose units can be judged, or null.
const NalCodec* nal_codec(const InputWrapper& input, const AVPacket* p)
{
    if (!input.fmtCtx || static_cast<unsigned>(p->stream_index) >= input.fmtCtx->nb_streams) {
        return nullptr;
    }
    return nal_codec_of(input.fmtCtx->streams[p->stream_index]->codecpar->codec_id);
}

}  // namespace

bool judges_pictures(const InputWrapper& input, int32_t stream)
{
    if (!input.fmtCtx || stream < 0 || static_cast<unsigned>(stream) >= input.fmtCtx->nb_streams) {
        return false;
    }
    const AVCodecParameters* par = input.fmtCtx->streams[stream]->codecpar;
    return nal_codec_of(par->codec_id) &&
           !extradata_is_iso_form(par->extradata, static_cast<size_t>(par->extradata_size));
}

PictureFacts picture_facts(const InputWrapper& input, const AVPacketWrapper& packet)
{
    const AVPacket* p = packet.packet;
    const NalCodec* codec = nal_codec(input, p);
    if (!codec) {
        return PictureFacts{};
    }
    return picture_facts(*codec, p->data, p->data ? static_cast<size_t>(p->size) : 0);
}

bool continues_picture(const AVPacketWrapper& picture, const PictureFacts& pictureFacts,
                       const AVPacketWrapper& next, const PictureFacts& nextFacts)
{
    const AVPacket* a = picture.packet;
    const AVPacket* b = next.packet;
    if (a->stream_index != b->stream_index) {
        return false;
    }
    switch (picture_join(pictureFacts, nextFacts)) {
    case PictureJoin::kNewPicture: return false;
    case PictureJoin::kJoins: return true;
    case PictureJoin::kJoinsIfSameTime: break;
    }
    // The first packet of a connection may have lost its timestamps; a slice with other
    // timestamps belongs to another picture whose start was lost.
    return a->pts == AV_NOPTS_VALUE || a->pts == b->pts;
}

int32_t append_to_picture(const InputWrapper& input, AVPacketWrapper& picture, PictureFacts& pictureFacts,
                          const AVPacketWrapper& more, const PictureFacts& moreFacts)
{
    AVPacket* a = picture.packet;
    const AVPacket* b = more.packet;
    const bool prefixOnly = pictureFacts.judged && !pictureFacts.slice;
    const uint8_t* from = b->data + joined_bytes_from(pictureFacts, moreFacts);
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
