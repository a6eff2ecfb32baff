// Opus: the identification header its decoder is configured with (RFC 7845, section 5.1),
// which MP4 carries in its Opus sample description and RTP does not send (RFC 7587).
#ifndef VDZ_CODEC_OPUS_HEAD_H
#define VDZ_CODEC_OPUS_HEAD_H

#include <cstddef>
#include <cstdint>
#include <vector>

// The 19-byte header of a stream of one or two channels (channel mapping family 0), with
// no pre-skip: a stream joined live has no encoder delay of its own to skip.
std::vector<uint8_t> opus_identification_header(int channels, uint32_t inputSampleRate);

// Whether extradata already is such a header.
bool is_opus_identification_header(const uint8_t* data, size_t size);

#endif
