/*
 * Tells the two extradata forms apart, and copies a packet's parameter sets behind start codes in
 * the order they arrive.
 */
#include "codec/parameter_sets.h"

bool extradata_is_iso_form(const uint8_t* data, size_t size)
{
    // Both records begin with configurationVersion 1; start codes begin with zeros.
    return data && size >= 7 && data[0] == 1;
}

std::vector<uint8_t> in_band_parameter_sets(const NalCodec& codec, const uint8_t* data, size_t size)
{
    static const uint8_t kStartCode[] = {0, 0, 0, 1};
    std::vector<uint8_t> out;
    unsigned seen = 0;
    NalReader units(data, size);
    NalUnit nal{};
    while (units.next(nal)) {
        const unsigned set = codec.parameterSet(nal);
        if (set == 0) {
            continue;
        }
        seen |= set;
        out.insert(out.end(), kStartCode, kStartCode + sizeof kStartCode);
        out.insert(out.end(), nal.data, nal.data + nal.size);
    }
    // Half a configuration is dropped: an H.264 packet with an SPS but no PPS returns empty.
    // Repeated sets are each copied.
    if (seen != codec.completeParameterSets()) {
        out.clear();
    }
    return out;
}
