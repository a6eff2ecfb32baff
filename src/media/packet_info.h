// What the recorder may ask of, or do to, a packet without knowing FFmpeg's packet layout.
#ifndef VDZ_MEDIA_PACKET_INFO_H
#define VDZ_MEDIA_PACKET_INFO_H

#include <cstddef>
#include <cstdint>

#include "vodevidedazod.h"

int32_t packet_stream(const AVPacketWrapper& packet);
// The input's streams, and whether one of them is video.
int32_t input_stream_count(const InputWrapper& input);
bool is_video_stream(const InputWrapper& input, int32_t stream);
bool is_video_keyframe(const AVPacket& packet, int32_t videoIndex);
bool packet_is_video_keyframe(const AVPacketWrapper& packet, int32_t videoIndex);

// Bytes of the packet's payload.
int64_t packet_bytes(const AVPacketWrapper& packet);
// The packet's dts, or kNoTimestamp.
constexpr int64_t kNoTimestamp = INT64_MIN;
int64_t packet_dts(const AVPacketWrapper& packet);
int64_t packet_pts(const AVPacketWrapper& packet);
// A dts of the input's stream in microseconds; kNoTimestamp stays kNoTimestamp.
int64_t stream_micros(const InputWrapper& input, int32_t stream, int64_t dts);

// The time base of the input's video stream, and the step between its frames that it was
// probed with.
struct VideoStreamClock {
    int32_t stream = -1;  // -1: no video stream
    int num = 0;
    int den = 1;
    int64_t probedStep = 0;  // in the time base; 0 when the input does not say its frame rate
};
VideoStreamClock video_stream_clock(const InputWrapper& input);
// A duration in a time base of num/den seconds, in milliseconds, rounded to the nearest.
int64_t duration_ms(int64_t ticks, int num, int den);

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

#endif
