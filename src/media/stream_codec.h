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

// The channels of a sound stream, however the FFmpeg built against says it.
int channel_count(const AVCodecParameters* par);

// Gives a sound stream that many channels, in their default layout. 0, or an AVERROR.
int set_channel_count(AVCodecParameters* par, int channels);

// Gives an Opus stream the identification header MP4 needs, when its input had none (RTP
// sends none; libavformat 59 makes one, 58 does not). 0, or an AVERROR.
int complete_opus_parameters(AVCodecParameters* par);

#endif
