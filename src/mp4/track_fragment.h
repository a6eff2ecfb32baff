// One track fragment (traf) of a fragmented MP4: its tfhd, tfdt and truns read into the
// samples they describe, every optional field resolved against the track's trex defaults.
#ifndef VDZ_MP4_TRACK_FRAGMENT_H
#define VDZ_MP4_TRACK_FRAGMENT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// A track's trex defaults; -1 where nothing says the value.
struct TrackDefaults {
    int64_t descriptionIndex = -1;
    int64_t duration = -1;
    int64_t size = -1;
    int64_t flags = -1;
};

constexpr uint32_t kSampleNonSync = 0x10000;

struct FragmentSample {
    int64_t offset = 0;     // in the file
    int64_t size = -1;      // -1: nothing says it
    int64_t duration = -1;  // -1: nothing says it
    int64_t cts = 0;        // composition offset; negative only from a version 1 trun
    int64_t flags = -1;     // -1: nothing says them
};

// Samples in a run lie one after the other in the file.
struct FragmentRun {
    std::vector<FragmentSample> samples;
};

struct TrackFragment {
    uint32_t trackId = 0;
    int64_t descriptionIndex = -1;
    int64_t decodeTime = -1;  // tfdt; -1 when the traf has none
    std::vector<FragmentRun> runs;
    // Something the reading above does not fully account for: flags it does not know, a
    // box it does not know, durations marked empty. Counting samples may go on; copying
    // them may not.
    bool odd = false;
};

// Reads the traf whose payload is data[0, size) in the moof starting at moofStart in the
// file. dataEnd is where the data of the preceding traf of the same moof ended (moofStart
// for the first): the implicit base offset; it is moved past this traf's data. dataLimit is
// where the fragment's data ends at the latest (its mdat's end): a sample that would end
// past it makes the fragment odd, and the reading stops there, so that a count that lies
// costs nothing. false when the traf cannot be read at all (a field beyond its box, no
// tfhd before a trun, offsets beyond what a file can have).
bool read_track_fragment(const unsigned char* data, size_t size, int64_t moofStart, int64_t dataLimit,
                         const std::map<uint32_t, TrackDefaults>& defaults, int64_t& dataEnd, TrackFragment& out);

#endif
