#include "codec/parameter_sets.h"

#include "codec/nal_units.h"

bool extradata_is_iso_form(AVCodecID codec, const uint8_t* data, size_t size)
{
    // Both records begin with configurationVersion 1; start codes begin with zeros.
    return (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) && data && size >= 7 && data[0] == 1;
}

std::vector<uint8_t> in_band_parameter_sets(AVCodecID codec, const uint8_t* data, size_t size)
{
    static const uint8_t kStartCode[] = {0, 0, 0, 1};
    std::vector<uint8_t> out;
    unsigned seen = 0;  // bit per parameter-set type
    NalReader units(data, size);
    NalUnit nal{};
    while (units.next(nal)) {
        if (!nal_is_parameter_set(codec, nal)) {
            continue;
        }
        seen |= 1u << (codec == AV_CODEC_ID_H264 ? (nal.data[0] & 0x1f) - 7 : ((nal.data[0] >> 1) & 0x3f) - 32);
        out.insert(out.end(), kStartCode, kStartCode + sizeof kStartCode);
        out.insert(out.end(), nal.data, nal.data + nal.size);
    }
    const unsigned complete = codec == AV_CODEC_ID_H264 ? 0x3 : 0x7;
    if (seen != complete) {
        out.clear();
    }
    return out;
}
