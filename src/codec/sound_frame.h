// How long a coded sound frame lasts, in samples, from the frame or the stream's
// configuration: what a packet of it lasts when the transport says nothing of it.
#ifndef VDZ_CODEC_SOUND_FRAME_H
#define VDZ_CODEC_SOUND_FRAME_H

#include <cstddef>
#include <cstdint>
#include <vector>

// An Opus packet's samples at 48 kHz, from its table-of-contents byte and, for a packet of
// many frames, their count (RFC 6716, section 3.1); 0 when it says none.
int opus_packet_samples(const uint8_t* data, size_t size);

// The samples of each AAC frame of a stream, from its AudioSpecificConfig (ISO 14496-3,
// GASpecificConfig's frameLengthFlag): 1024, or 960; 1024 when it does not say.
int aac_frame_samples(const std::vector<uint8_t>& audioSpecificConfig);

#endif
