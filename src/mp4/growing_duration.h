// The duration of a fragmented file while it grows, said where readers look for it before
// any fragment: the init moov's mvhd. The muxer leaves it 0 (the moov is written before any
// sample), and a reader that takes the duration from there (GStreamer's qtdemux) then gives
// the first fragment's alone. Following the bytes as they go to the disk, each fragment's
// end is read from its moof, and the mvhd's duration field rewritten in place.
#ifndef VDZ_MP4_GROWING_DURATION_H
#define VDZ_MP4_GROWING_DURATION_H

#include <cstddef>
#include <cstdint>
#include <map>

#include "mp4/file.h"
#include "mp4/track_fragment.h"

class GrowingDuration {
public:
    // data[0, size) was written at file position at, right after what came before (the
    // file's boxes one after the other). true when the movie's duration grew: patch is then
    // the write into the mvhd that says it.
    bool follow(const unsigned char* data, size_t size, int64_t at, PositionedWrite& patch);

private:
    struct Track {
        uint32_t scale = 0;
        TrackDefaults defaults;
        int64_t end = 0;  // of its last fragment, in its time scale
    };
    void readMoov(const unsigned char* data, size_t size, int64_t at);
    void readMoof(const unsigned char* data, size_t size, int64_t at);

    std::map<uint32_t, Track> tracks;
    uint32_t movieScale = 0;
    int64_t durationAt = -1;  // of mvhd's duration field in the file
    bool wide = false;        // version 1: 64 bits
    int64_t duration = 0;
    int64_t next = 0;         // where the next box begins
    bool lost = false;        // a box split between two writes: following ends
};

#endif
