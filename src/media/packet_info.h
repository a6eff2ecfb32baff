// What the recorder may ask of, or do to, a packet without knowing FFmpeg's packet layout.
#ifndef VDZ_MEDIA_PACKET_INFO_H
#define VDZ_MEDIA_PACKET_INFO_H

#include <cstddef>
#include <cstdint>

#include "vodevidedazod.h"

int32_t packet_stream(const AVPacketWrapper& packet);
bool is_video_keyframe(const AVPacket& packet, int32_t videoIndex);
bool packet_is_video_keyframe(const AVPacketWrapper& packet, int32_t videoIndex);

// The first packet of a live connection can come without timestamps (libavformat 59 and
// later) or with those of a later frame (58), and with reordered frames (B-frames) the
// packets after it come without a dts until libavformat has seen enough of them. Given the
// leading video packets in reading order, the last one being the first to carry a dts, this
// gives each of those before it a dts, one frame apart, and the first one a pts just before
// the earliest shown after it, so that it can start a file at pts 0 with increasing dts.
// Sound timestamps are left alone.
void retime_leading_packets(const InputWrapper& input, AVPacketWrapper* const* packets, size_t count);
// Whether a video packet has a dts, so that leading packets can be placed from it.
bool packet_has_dts(const AVPacketWrapper& packet);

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
