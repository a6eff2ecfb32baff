/*
 * Bridges FFmpeg's stream descriptions and the recorder: it picks the NAL rules for a codec, hides
 * which channel-layout API is compiled in, and builds an Opus header where the extradata holds
 * none.
 */
#include "media/stream_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/opus_head.h"
#include "media/ffmpeg_compat.h"

const NalCodec* nal_codec_of(AVCodecID codec)
{
    switch (codec) {
    case AV_CODEC_ID_H264: return &h264_codec();
    case AV_CODEC_ID_HEVC: return &h265_codec();
    default: return nullptr;
    }
}

int channel_count(const AVCodecParameters* par)
{
#if VDZ_HAVE_CH_LAYOUT
    return par->ch_layout.nb_channels;
#else
    return par->channels;
#endif
}

int set_channel_count(AVCodecParameters* par, int channels)
{
#if VDZ_HAVE_CH_LAYOUT
    // The layout already there is released first, because a custom one owns memory that the
    // default would simply overwrite.
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, channels);
    return 0;
#else
    par->channels = channels;
    par->channel_layout = static_cast<uint64_t>(av_get_default_channel_layout(channels));
    // A layout of 0 means the older API knows no default for this count.
    return par->channel_layout != 0 ? 0 : AVERROR(EINVAL);
#endif
}

int complete_opus_parameters(AVCodecParameters* par)
{
    if (par->codec_id != AV_CODEC_ID_OPUS ||
        is_opus_identification_header(par->extradata, static_cast<size_t>(std::max(par->extradata_size, 0)))) {
        return 0;
    }
    const std::vector<uint8_t> head =
        opus_identification_header(std::max(1, channel_count(par)), static_cast<uint32_t>(std::max(par->sample_rate, 0)));
    uint8_t* extradata = static_cast<uint8_t*>(av_mallocz(head.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!extradata) {
        return AVERROR(ENOMEM);
    }
    std::memcpy(extradata, head.data(), head.size());
    // The old extradata goes only once its replacement is allocated and filled, so after ENOMEM
    // the parameters are unchanged.
    av_freep(&par->extradata);
    par->extradata = extradata;
    par->extradata_size = static_cast<int>(head.size());
    return 0;
}
