// What a video packet holds of a coded picture, and joining a picture sent in several packets:
// H.264 and HEVC in start-code form, as they come from RTSP.
#ifndef VDZ_CODEC_CODED_PICTURE_H
#define VDZ_CODEC_CODED_PICTURE_H

#include <cstddef>
#include <cstdint>

#include "vodevidedazod.h"

// What a packet's NAL units say up to its first slice, found in one walk that stops at that
// slice's header: the reader asks these of every packet, more than once.
struct PictureFacts {
    bool judged = false;           // H.264 or HEVC in start-code form: nothing else is known otherwise
    bool slice = false;            // holds a coded slice
    bool startsPicture = false;    // its first slice begins a picture
    bool delimiterFirst = false;   // an access unit delimiter comes before its first slice (or without one)
    size_t sliceStartCode = 0;     // offset of the three-byte start code in front of the first slice
};

PictureFacts picture_facts(const InputWrapper& input, const AVPacketWrapper& packet);

// False for an H.264 or HEVC packet in start-code form that holds no coded slice (only a
// delimiter, parameter sets or SEI): there is nothing in it to show or to decode.
bool carries_picture(const PictureFacts& packet);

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
