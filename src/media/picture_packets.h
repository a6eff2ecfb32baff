// Coded pictures in FFmpeg's packets: what a video packet holds of one (codec/coded_picture.h
// on its bytes), and joining a picture sent in several packets into one.
#ifndef VDZ_MEDIA_PICTURE_PACKETS_H
#define VDZ_MEDIA_PICTURE_PACKETS_H

#include <cstdint>

#include "codec/coded_picture.h"
#include "vodevidedazod.h"

// Whether the stream's packets are judged: H.264 or HEVC in start-code form, as RTSP gives
// them. In such a stream a packet without a start code is a fragment whose start was lost.
bool judges_pictures(const InputWrapper& input, int32_t stream);

// Nothing judged unless the packet's stream is H.264 or HEVC.
PictureFacts picture_facts(const InputWrapper& input, const AVPacketWrapper& packet);

// True when next belongs to the same picture as what picture holds so far: a later slice of
// it, or the picture itself after its delimiter, parameter sets or SEI came in a packet of
// their own. Only for H.264 and HEVC in start-code form.
bool continues_picture(const AVPacketWrapper& picture, const PictureFacts& pictureFacts,
                       const AVPacketWrapper& next, const PictureFacts& nextFacts);
// Joins more, which continues the picture, onto it, and brings pictureFacts up to date;
// negative when out of memory (picture is left as it was).
int32_t append_to_picture(const InputWrapper& input, AVPacketWrapper& picture, PictureFacts& pictureFacts,
                          const AVPacketWrapper& more, const PictureFacts& moreFacts);

#endif
