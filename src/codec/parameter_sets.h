// The decoder configuration a file is written with. A camera's SDP may carry no parameter
// sets, or ones that do not parse, while the stream repeats good ones before its keyframes:
// those the keyframe carries are the ones it is decoded with.
#ifndef VDZ_CODEC_PARAMETER_SETS_H
#define VDZ_CODEC_PARAMETER_SETS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/nal_codec.h"

// Whether a NAL codec's extradata is in the ISO form (avcC, hvcC) a file's demuxer gives,
// rather than start-code form (or none) as RTSP gives it.
bool extradata_is_iso_form(const uint8_t* data, size_t size);

// The parameter sets in a packet, in start-code form, ready to be a stream's extradata:
// empty unless it holds a complete set (H.264: SPS and PPS; HEVC: VPS, SPS and PPS).
std::vector<uint8_t> in_band_parameter_sets(const NalCodec& codec, const uint8_t* data, size_t size);

#endif
