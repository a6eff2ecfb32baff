// Which codec's bitstream knowledge (src/codec/) a stream of FFmpeg's gets.
#ifndef VDZ_MEDIA_STREAM_CODEC_H
#define VDZ_MEDIA_STREAM_CODEC_H

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "codec/nal_codec.h"

// H.264 and HEVC; null for a codec whose units are not judged.
const NalCodec* nal_codec_of(AVCodecID codec);

#endif
