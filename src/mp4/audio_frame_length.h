// How long one frame of a track's audio lasts, from its sample description alone: what a
// decoder would report as its frame size, so that the last frame of an audio track lasts
// as long as the remux gives it.
#ifndef VDZ_MP4_AUDIO_FRAME_LENGTH_H
#define VDZ_MP4_AUDIO_FRAME_LENGTH_H

#include <cstddef>
#include <cstdint>

// The frame duration, in units of timescale, of the first entry of the stsd whose payload is
// stsd[0, size). -1 when the entry is not AAC with a fixed frame length it can tell (AAC
// Main, LC, SSR, LTP, Scalable, TwinVQ; not SBR, PS or the low-delay kinds).
int64_t audio_frame_length(const unsigned char* stsd, size_t size, uint32_t timescale);

#endif
