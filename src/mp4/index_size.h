// How many bytes a classic index (moov) takes, estimated here for everyone who sizes one:
// the room a recording keeps at the front of each file before any sample is known, the bound
// the stream copy reserves from a fragmented file's sample tables, and the copy's second try
// when the muxer wrote a table that bound left out.
#ifndef VDZ_MP4_INDEX_SIZE_H
#define VDZ_MP4_INDEX_SIZE_H

#include <cstdint>
#include <map>

// Room for the index of a file cut after about segmentSeconds (0: a host's own file, taken
// as 60 s), track by track. At most 4 MiB.
class IndexRoom {
public:
    explicit IndexRoom(int32_t segmentSeconds);
    void addTrack(double samplesPerSecond);
    int64_t bytes() const;

private:
    double seconds;
    double total;
};

// What the classic index of one track will need, counted over its fragments' samples.
struct TrackTables {
    int64_t samples = 0;
    int64_t keys = 0;
    int64_t durationRuns = 0;
    int64_t ctsRuns = 0;
    int64_t bytes = 0;
    int64_t largest = 0;
    bool sizesKnown = true;
    int64_t lastDuration = -1;
    int64_t lastCts = 0;
    bool anyCts = false;

    // size < 0: not known.
    void add(int64_t duration, int64_t cts, bool key, int64_t size);
};

// Upper bound of the classic moov made from an init moov of initMoovBytes with `traks`
// traks, whose fragments hold these tables (by track ID).
int64_t index_bound(int64_t initMoovBytes, int traks, const std::map<uint32_t, TrackTables>& tracks);
// Room for every table a muxer may write for each of `samples` samples, beyond bound.
int64_t index_bound_with_every_table(int64_t bound, int64_t samples);

#endif
