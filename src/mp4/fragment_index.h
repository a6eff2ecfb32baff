// Every complete sample of a fragmented MP4 (as a recording writes it, perhaps cut off by a
// crash, or ending in what a power cut left of writes that did not reach the disk) with where
// its bytes lie and its timing, per track, in the order of the init moov's traks: what a
// classic index needs, read from the boxes alone.
#ifndef VDZ_MP4_FRAGMENT_INDEX_H
#define VDZ_MP4_FRAGMENT_INDEX_H

#include <cstdint>
#include <vector>

#include "mp4/file.h"

struct IndexedSample {
    uint32_t size = 0;
    int64_t duration = 0;  // to the next sample's decode time; the last one's as the remux gives it
    int32_t cts = 0;       // composition offset
    bool sync = false;
    uint8_t dependency = 0;  // the sample's leading and dependency flags, as sdtp has them
};

// Samples of one track that lie one after the other in the file.
struct IndexedChunk {
    size_t samples = 0;
    int64_t offset = 0;  // in the fragmented file
};

struct TrackIndex {
    uint32_t id = 0;
    bool audio = false;
    int64_t frameDuration = -1;  // of an audio track's frames, in its time scale
    std::vector<IndexedSample> samples;
    std::vector<IndexedChunk> chunks;
};

// A stretch of the fragmented file that holds samples, to be copied as it is.
struct ByteSpan {
    int64_t offset = 0;
    int64_t bytes = 0;
};

struct FragmentIndex {
    std::vector<unsigned char> ftyp;  // the whole box
    std::vector<unsigned char> moov;  // the init moov, the whole box
    std::vector<TrackIndex> tracks;   // in the order of the moov's traks
    std::vector<ByteSpan> spans;      // in file order; chunks lie inside them in the same order
};

// Reads the fragmented file into index, up to its end or to damage (a box without a type of
// letters, such as the zeros of a lost write), whichever comes first: 1 when it holds nothing
// this reading does not fully account for; 0 when it does (a sample outside its mdat, a trun it cannot read, a fragment
// of a track the moov does not have, decode times that go back, a track without samples...):
// the caller then finishes the file another way; -errno when the file's size cannot be had.
int read_fragment_index(File& file, FragmentIndex& index);

#endif
