// What a video packet holds of a coded picture, and joining a picture sent in several packets:
// H.264 and HEVC in start-code form, as they come from RTSP.
#ifndef VDZ_MEDIA_CODED_PICTURE_H
#define VDZ_MEDIA_CODED_PICTURE_H

#include <cstdint>

#include "vodevidedazod.h"

// False for an H.264 or HEVC packet in start-code form that holds no coded slice (only a
// delimiter, parameter sets or SEI): there is nothing in it to show or to decode.
bool packet_carries_picture(const InputWrapper& input, const AVPacketWrapper& packet);

// True when next belongs to the same picture as what picture holds so far: a later slice of
// it, or the picture itself after its delimiter, parameter sets or SEI came in a packet of
// their own. Only for H.264 and HEVC in start-code form.
bool packet_continues_picture(const InputWrapper& input, const AVPacketWrapper& picture,
                              const AVPacketWrapper& next);
// Joins more onto picture; negative when out of memory (picture is left as it was).
int32_t append_to_picture(const InputWrapper& input, AVPacketWrapper& picture, const AVPacketWrapper& more);

#endif
