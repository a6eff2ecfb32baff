#include "mp4/index_size.h"

#include <algorithm>

namespace {

// Bytes of each table entry: stts and ctts per run, stss per keyframe, stsz and sdtp per
// sample, stsc and co64 per chunk.
constexpr int64_t kSttsEntry = 8;
constexpr int64_t kCttsEntry = 8;
constexpr int64_t kStssEntry = 4;
constexpr int64_t kStszEntry = 4;
constexpr int64_t kSdtpEntry = 1;
constexpr int64_t kChunkEntries = 20;
// A track's boxes that do not grow with its samples.
constexpr int64_t kTrackBoxes = 512;

// Before the samples are known: about the 25 bytes a sample costs at most (stts 8 when
// durations jitter, ctts 8 with B-frames, stsz 4, stss 4 for a keyframe, sdtp 1), 24 a sample
// over twice the segment plus 10 s covering a file cut late at a long keyframe interval; 4 KiB
// for the boxes that do not grow with the samples (the init moov's own, chunk tables of one
// chunk a fragment). A file whose index does not fit is finished by copying, as before; what
// is left over stays a free box. At most 4 MiB: about 12 minutes of 60 fps video with audio.
constexpr int64_t kRoomPerSample = 24;
constexpr int64_t kRoomFixed = 4096;
constexpr int64_t kRoomMax = 4 * 1024 * 1024;
constexpr int32_t kHostFileSeconds = 60;

// The mov muxer closes a chunk before it would reach 1 MiB.
constexpr int64_t kHalfChunk = 512 * 1024;

// Beyond the tables: the movie's boxes, and each trak's headers once more.
constexpr int64_t kMovieBoxes = 1024;
// Every table for every sample, and what a muxer adds besides.
constexpr int64_t kEveryTablePerSample = 48;
constexpr int64_t kEveryTableFixed = 65536;

int64_t track_bytes(const TrackTables& t, bool onlyTrack)
{
    const int64_t chunks = onlyTrack && t.sizesKnown && t.largest <= kHalfChunk
                               ? std::min(t.samples, t.bytes / kHalfChunk + 1)
                               : t.samples;
    return kSttsEntry * t.durationRuns + (t.anyCts ? kCttsEntry * t.ctsRuns : 0) + kStssEntry * t.keys +
           kStszEntry * t.samples + kSdtpEntry * t.samples + kChunkEntries * chunks + kTrackBoxes;
}

}  // namespace

IndexRoom::IndexRoom(int32_t segmentSeconds)
    : seconds(2.0 * (segmentSeconds > 0 ? segmentSeconds : kHostFileSeconds) + 10.0), total(kRoomFixed)
{
}

void IndexRoom::addTrack(double samplesPerSecond)
{
    total += double(kTrackBoxes) + seconds * samplesPerSecond * double(kRoomPerSample);
}

int64_t IndexRoom::bytes() const
{
    return static_cast<int64_t>(std::min(total, double(kRoomMax)));
}

void TrackTables::add(int64_t duration, int64_t cts, bool key, int64_t size)
{
    ++samples;
    keys += key;
    if (samples == 1 || duration != lastDuration) {
        ++durationRuns;
    }
    if (samples == 1 || cts != lastCts) {
        ++ctsRuns;
    }
    anyCts = anyCts || cts != 0;
    lastDuration = duration;
    lastCts = cts;
    if (size < 0) {
        sizesKnown = false;
    } else {
        bytes += size;
        largest = size > largest ? size : largest;
    }
}

int64_t index_bound(int64_t initMoovBytes, int traks, const std::map<uint32_t, TrackTables>& tracks)
{
    int64_t bound = initMoovBytes + kMovieBoxes;
    for (const auto& track : tracks) {
        bound += track_bytes(track.second, traks == 1);
    }
    return bound + kTrackBoxes * (traks > 0 ? traks : 1);
}

int64_t index_bound_with_every_table(int64_t bound, int64_t samples)
{
    return bound + kEveryTablePerSample * samples + kEveryTableFixed;
}
