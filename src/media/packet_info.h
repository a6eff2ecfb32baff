// What the recorder may ask of, or do to, a packet without knowing FFmpeg's packet layout.
#ifndef VDZ_MEDIA_PACKET_INFO_H
#define VDZ_MEDIA_PACKET_INFO_H

#include <cstdint>

#include "vodevidedazod.h"

int32_t packet_stream(const AVPacketWrapper& packet);
bool is_video_keyframe(const AVPacket& packet, int32_t videoIndex);
bool packet_is_video_keyframe(const AVPacketWrapper& packet, int32_t videoIndex);

// Bytes of the packet's payload.
int64_t packet_bytes(const AVPacketWrapper& packet);
// The packet's dts, or kNoTimestamp.
constexpr int64_t kNoTimestamp = INT64_MIN;
int64_t packet_dts(const AVPacketWrapper& packet);
// A dts of the input's stream in microseconds; kNoTimestamp stays kNoTimestamp.
int64_t stream_micros(const InputWrapper& input, int32_t stream, int64_t dts);

// The first packet of a live connection can come without timestamps (libavformat 59 and
// later) or with those of a later frame (58). Given the next packet of the same stream,
// this puts such a packet one frame before it, so that it can start a file at pts 0 and
// the file's dts increase from there. Packets with sound timestamps are left alone.
void retime_from_successor(const InputWrapper& input, AVPacketWrapper& first,
                           const AVPacketWrapper& successor);

// False for an H.264 or HEVC packet in start-code form that holds no coded slice (only a
// delimiter, parameter sets or SEI): there is nothing in it to show or to decode.
bool packet_carries_picture(const InputWrapper& input, const AVPacketWrapper& packet);

#endif
