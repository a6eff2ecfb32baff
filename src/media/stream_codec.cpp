#include "media/stream_codec.h"

const NalCodec* nal_codec_of(AVCodecID codec)
{
    switch (codec) {
    case AV_CODEC_ID_H264: return &h264_codec();
    case AV_CODEC_ID_HEVC: return &h265_codec();
    default: return nullptr;
    }
}
