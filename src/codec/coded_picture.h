// What a packet's bytes hold of a coded picture, and how a picture sent in several packets
// joins up: H.264 and HEVC in start-code form, as they come from RTSP.
#ifndef VDZ_CODEC_CODED_PICTURE_H
#define VDZ_CODEC_CODED_PICTURE_H

#include <cstddef>
#include <cstdint>

#include "codec/nal_codec.h"

// What a packet's NAL units say up to its first slice, found in one walk that stops at that
// slice's header: the reader asks these of every packet, more than once.
struct PictureFacts {
    bool judged = false;           // H.264 or HEVC in start-code form: nothing else is known otherwise
    bool slice = false;            // holds a coded slice
    bool startsPicture = false;    // its first slice begins a picture
    bool delimiterFirst = false;   // an access unit delimiter comes before its first slice (or without one)
    size_t sliceStartCode = 0;     // offset of the three-byte start code in front of the first slice
};

PictureFacts picture_facts(const NalCodec& codec, const uint8_t* data, size_t size);

// False for a packet in start-code form that holds no coded slice (only a delimiter,
// parameter sets or SEI): there is nothing in it to show or to decode.
bool carries_picture(const PictureFacts& packet);

// How the next packet's units stand to the picture held so far. A packet that cannot be
// judged is a picture of its own, and nothing joins it.
enum class PictureJoin {
    kNewPicture,
    kJoins,            // the picture itself, after its delimiter, parameter sets or SEI came alone
    kJoinsIfSameTime,  // a later slice: of this picture when it has the picture's timestamps
};
PictureJoin picture_join(const PictureFacts& picture, const PictureFacts& next);

// Where the bytes of a packet that joins the picture begin: a later slice comes without what
// a sender repeated in front of it (parameter sets), which would stand between the slices.
size_t joined_bytes_from(const PictureFacts& picture, const PictureFacts& more);

#endif
