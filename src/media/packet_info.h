// What the recorder may ask of a packet without knowing FFmpeg's packet layout.
#ifndef VDZ_MEDIA_PACKET_INFO_H
#define VDZ_MEDIA_PACKET_INFO_H

#include <cstdint>

#include "vodevidedazod.h"

bool packet_is_video_keyframe(const AVPacketWrapper& packet, int32_t videoIndex);

#endif
