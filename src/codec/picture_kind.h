// What a coded picture is to a reader that starts or cuts a stream at it: whether decoding
// can begin there (a keyframe) and whether it is a B picture, judged on its units up to its
// first slice the way libavcodec's H.264 and HEVC parsers judge them, so that a reader of its
// own flags the packets as libavformat does. The judgment needs the parameter sets the stream
// sent before, so a judge is kept per stream.
#ifndef VDZ_CODEC_PICTURE_KIND_H
#define VDZ_CODEC_PICTURE_KIND_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct PictureKind {
    bool slice = false;          // the units hold a coded slice
    bool keyframe = false;
    bool bidirectional = false;  // its first slice is a B slice
};

class PictureJudge {
public:
    virtual ~PictureJudge() = default;
    // An access unit in start-code form; parameter sets in it are kept for later pictures.
    virtual PictureKind judge(const uint8_t* data, size_t size) = 0;
};

// H.264: an IDR picture; a picture after a recovery point SEI; an I picture of a stream that
// references one picture at most (streams that never send an IDR after their first).
std::unique_ptr<PictureJudge> make_h264_picture_judge();  // h264.cpp
// HEVC: an IRAP picture (BLA, IDR, CRA).
std::unique_ptr<PictureJudge> make_h265_picture_judge();  // h265.cpp

#endif
