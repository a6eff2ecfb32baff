// What a clip over [start, end) of wall-clock time takes from each of its files: per track,
// which samples, where they go on the clip's timeline, and the byte stretch of the file that
// holds them; where footage is missing (gaps), and which files could not be used. Made from
// the files' own indexes, one file in memory at a time; the samples themselves are not
// kept: the clip's tables are made again from each file when they are read (clip_layout.h).
#ifndef VDZ_CLIP_CLIP_PLAN_H
#define VDZ_CLIP_CLIP_PLAN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mp4/movie_samples.h"

// Seconds of footage one clip may span at most: a week.
constexpr double kMaxClipSeconds = 7 * 24 * 3600.0;

// A file the clip may be made from, placed in time.
struct ClipFile {
    std::string path;
    double start = 0;      // wall clock of the movie's time 0
    bool exact = false;    // by the date the recorder wrote, not by a name's or header's second
    dev_t device = 0;
    ino_t inode = 0;
};

// One clip track's samples from one file.
struct ClipTrackPart {
    int fileTrack = -1;       // the track in the file's MovieSamples; -1: the file has none
    size_t first = 0;         // [first, last) of that track's samples, in decode order
    size_t last = 0;
    int64_t firstOffset = 0;  // of sample `first`: the file must still hold it there
    int64_t clipDts = 0;      // the clip track's decode time of `first`
    int64_t clipDtsEnd = 0;   // where the sample after `last - 1` is decoded
    uint32_t fileScale = 0;   // the file track's time scale
    // The clip's first samples, decoded only for the ones after them (its pre-roll), last a
    // tick each (the last of them half a frame more) and are composed at their decode time;
    // the samples after them are decoded preRollShift ticks earlier than the file has them
    // and composed the other half of a frame later (ClipTrack::composedLater), so that the
    // edit list's start is a frame and the pre-roll's count in ticks. A player that compares
    // the track's own decode times with the movie's length before it applies the edit list
    // (GStreamer's qtdemux ends the stream at the first keyframe past it) then loses nothing
    // at the end; one that gives each picture a frame's length shows none of the pre-roll;
    // and one that takes the edit's start from the decode times (VLC 3) still gives the first
    // frames shown times of their own.
    size_t preRoll = 0;
    int64_t preRollShift = 0;
    std::vector<uint32_t> descriptions;  // the file's sample description i + 1 as the clip's
    // Where this part's entries begin in the clip track's tables (from 0).
    uint32_t sampleBase = 0;
    uint32_t chunkBase = 0;
    // Bytes of this part's entries in each table (clip_tables.h's ClipTable order).
    std::vector<uint32_t> tableBytes;
};

struct ClipFilePart {
    size_t file = 0;          // in ClipPlan::files
    int64_t spanStart = 0;    // the file's bytes [spanStart, spanEnd) hold every sample taken
    int64_t spanEnd = 0;
    int64_t spanAt = 0;       // where they land in the clip's mdat payload
    std::vector<ClipTrackPart> tracks;  // per clip track
};

struct ClipTrack {
    char handler[5] = {};
    uint32_t timescale = 0;
    std::vector<std::vector<unsigned char>> descriptions;  // sample entries, whole boxes
    uint32_t width = 0, height = 0;  // the first file's, 16.16 fixed point
    bool anySync = false, anyNonSync = false, anyCts = false, negativeCts = false;
    uint32_t samples = 0, chunks = 0;
    int64_t mediaDuration = 0;
    // The edit list: an empty edit first (movie time scale), then the media from editMediaTime.
    int64_t emptyEdit = 0;
    int64_t editMediaTime = 0;
    int64_t composedLater = 0;  // ticks every sample but the pre-roll is composed later
    double wallAtZero = 0;  // wall clock of the track's decode time 0
    bool placed = false;

    bool is_video() const { return handler[0] == 'v'; }
};

struct ClipGap {
    double start = 0;    // wall clock
    double seconds = 0;
};

struct ClipSkip {
    std::string path;
    std::string reason;
};

struct ClipPlan {
    double start = 0;     // wall clock of the first frame shown
    double end = 0;       // and of the end of the last
    uint32_t movieScale = 0;
    int64_t movieDuration = 0;  // the shown length, in movieScale
    std::vector<ClipFile> files;
    std::vector<ClipFilePart> parts;  // in clip order
    std::vector<ClipTrack> tracks;    // the first's samples lead: video if any
    std::vector<ClipGap> gaps;
    std::vector<ClipSkip> skipped;
    int64_t mdatPayload = 0;
    bool largeOffsets = false;  // co64 rather than stco
};

// Joins of files closer than this (seconds) continue the clip's timeline without a gap:
// files of one recording follow each other exactly, and their dates differ from that by the
// writer's scheduling only. For files placed by the second of their name, the second.
constexpr double kExactJoinSeconds = 0.25;
constexpr double kNamedJoinSeconds = 1.25;

// Plans the clip over [start, end) from candidate files (any order). 0 with plan; -EINVAL
// for a range that is empty, not finite or longer than kMaxClipSeconds; -ENODATA when no
// file holds a frame in it (plan.skipped says which files could not be read).
int plan_clip(const std::vector<std::string>& candidates, double start, double end, ClipPlan& plan);

// Reads the file again as planned, checking it still is what the plan was made from:
// 0, -ESTALE when it has been replaced or rewritten, or -errno when it cannot be read.
int reread_clip_file(const ClipFile& file, MovieSamples& movie);

#endif
