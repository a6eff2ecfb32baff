#include "mp4/layout.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "mp4/boxes.h"
#include "mp4/track_fragment.h"

namespace {

// The mov muxer closes a chunk before it would reach 1 MiB.
constexpr int64_t kHalfChunk = 512 * 1024;

// What the classic index of one track will need, counted over its fragments.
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

    void add(int64_t duration, int64_t cts, bool key, int64_t size)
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

    int64_t moovBytes(bool onlyTrack) const
    {
        const int64_t chunks = onlyTrack && sizesKnown && largest <= kHalfChunk
                                   ? std::min(samples, bytes / kHalfChunk + 1)
                                   : samples;
        // stts, ctts, stss, stsz, sdtp per sample or run; stsc and co64 per chunk; headers.
        return 8 * durationRuns + (anyCts ? 8 * ctsRuns : 0) + 4 * keys + 4 * samples + samples +
               20 * chunks + 512;
    }
};

// Reads one traf's samples into its track's tables.
bool read_traf(File& file, const Box& traf, int64_t moofStart, int64_t& dataEnd, std::map<uint32_t, TrackTables>& tracks)
{
    static const std::map<uint32_t, TrackDefaults> noDefaults;
    const std::vector<unsigned char> p = read_payload(file, traf);
    TrackFragment fragment;
    if (p.empty() || !read_track_fragment(p.data(), p.size(), moofStart, noDefaults, dataEnd, fragment)) {
        return false;
    }
    TrackTables& track = tracks[fragment.trackId];
    for (const FragmentRun& run : fragment.runs) {
        for (const FragmentSample& s : run.samples) {
            // Unknown flags count as a keyframe: the bound may only err upward.
            track.add(s.duration, s.cts, s.flags < 0 || !(s.flags & kSampleNonSync), s.size);
        }
    }
    return true;
}

}  // namespace

int read_mp4_layout(File& file, Mp4Layout& layout)
{
    layout = Mp4Layout{};
    const int64_t size = file.size();
    if (size < 0) {
        return static_cast<int>(size);
    }
    layout.fileBytes = size;
    // Room kept for the classic index may come before ftyp (the muxer writes ftyp only with
    // the first fragment).
    int64_t first = 0;
    for (const Box& room : ChildBoxes(file, 0, size)) {
        if (!is(room, "free") && !is(room, "skip")) {
            break;
        }
        first = room.end;
    }
    Box box;
    if (!read_box(file, first, size, box) || !is(box, "ftyp")) {
        // Nothing yet but that room (or part of it): a recording stopped before its first
        // fragment, like an empty file.
        Box room;
        if (size > 0 && read_box(file, 0, size, room) && (is(room, "free") || is(room, "skip")) &&
            (first == 0 || first == size)) {
            layout.form = Mp4Layout::kUnfinished;
        }
        return 0;
    }
    layout.form = Mp4Layout::kUnfinished;
    bool moov = false;
    bool mvex = false;
    std::map<uint32_t, TrackTables> tracks;
    for (const Box& top : ChildBoxes(file, box.end, size)) {
        if (is(top, "moov")) {
            moov = true;
            layout.moovBytes = top.end - top.start;
            for (const Box& child : ChildBoxes(file, top)) {
                layout.tracks += is(child, "trak");
                mvex = mvex || is(child, "mvex");
            }
        } else if (is(top, "moof") && moov && mvex) {
            int64_t dataEnd = top.start;
            for (const Box& traf : ChildBoxes(file, top)) {
                if (is(traf, "traf") && !read_traf(file, traf, top.start, dataEnd, tracks)) {
                    break;
                }
            }
        }
    }
    if (!moov) {
        return 0;
    }
    if (!mvex) {
        layout.form = Mp4Layout::kClassic;
        return 0;
    }
    layout.form = Mp4Layout::kFragmented;
    int64_t bound = layout.moovBytes + 1024;
    for (const auto& track : tracks) {
        layout.samples += track.second.samples;
        layout.trackEnds[track.first] = {track.second.samples,
                                         track.second.lastDuration >= 0 ? track.second.lastDuration : -1};
        bound += track.second.moovBytes(layout.tracks == 1);
    }
    layout.classicMoovBound = bound + 512 * (layout.tracks > 0 ? layout.tracks : 1);
    return 0;
}
