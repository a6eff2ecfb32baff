// What the boxes of an MP4 file say about it before any demuxer opens it: classic or
// fragmented, and for a fragmented one how many samples its fragments hold, so that the
// classic file's index can be reserved at the front in one pass.
#ifndef VDZ_MP4_LAYOUT_H
#define VDZ_MP4_LAYOUT_H

#include <cstdint>
#include <map>

#include "mp4/file.h"

struct Mp4Layout {
    enum Form {
        kNotMp4,      // does not start with ftyp
        kUnfinished,  // ftyp, but no complete moov yet: no frame can be read from it
        kClassic,     // a moov without fragments
        kFragmented,  // a moov announcing fragments (mvex), moof boxes after it
    } form = kNotMp4;
    int64_t fileBytes = 0;
    int64_t moovBytes = 0;
    int64_t samples = 0;  // in complete moof boxes, all tracks
    int tracks = 0;       // traks in the moov
    // Upper bound of the classic file's moov, from the fragmented moov and the fragments'
    // sample tables; 0 unless kFragmented.
    int64_t classicMoovBound = 0;
    // Per track ID: its samples in complete fragments, and the duration of the last one when
    // the fragment says it (-1 otherwise). A demuxer gives fragmented samples no duration.
    struct TrackEnd {
        int64_t samples = 0;
        int64_t lastDuration = -1;
    };
    std::map<uint32_t, TrackEnd> trackEnds;
};

// The layout of file; 0, or -errno when its size cannot be had. A read that fails on the way
// ends the walk there, as the end of the file would.
int read_mp4_layout(File& file, Mp4Layout& layout);

#endif
