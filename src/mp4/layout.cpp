#include "mp4/layout.h"

#include <cstdint>
#include <map>
#include <vector>

#include "mp4/boxes.h"
#include "mp4/index_size.h"
#include "mp4/track_fragment.h"

namespace {

// Reads one traf's samples into its track's tables.
bool read_traf(File& file, const Box& traf, int64_t moofStart, int64_t dataLimit, int64_t& dataEnd,
               std::map<uint32_t, TrackTables>& tracks)
{
    static const std::map<uint32_t, TrackDefaults> noDefaults;
    const std::vector<unsigned char> p = read_payload(file, traf);
    TrackFragment fragment;
    if (p.empty() || !read_track_fragment(p.data(), p.size(), moofStart, dataLimit, noDefaults, dataEnd, fragment)) {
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
    const int64_t first = past_free_space(file, 0, size);
    Box box;
    if (!read_box(file, first, size, box) || !is(box, "ftyp")) {
        // Nothing yet but that room (or part of it): a recording stopped before its first
        // fragment, like an empty file.
        Box room;
        if (size > 0 && read_box(file, 0, size, room) && is_free_space(room) &&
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
            // A file cut off inside the mdat still counts the samples its moof names, but
            // none past the mdat's end; cut off before it, the mdat's end is not known.
            Box mdat;
            const int64_t dataLimit =
                read_box(file, top.end, size, mdat) && is(mdat, "mdat") ? mdat.end : INT64_MAX;
            int64_t dataEnd = top.start;
            for (const Box& traf : ChildBoxes(file, top)) {
                if (is(traf, "traf") && !read_traf(file, traf, top.start, dataLimit, dataEnd, tracks)) {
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
    for (const auto& track : tracks) {
        layout.samples += track.second.samples;
        layout.trackEnds[track.first] = {track.second.samples,
                                         track.second.lastDuration >= 0 ? track.second.lastDuration : -1};
    }
    layout.classicMoovBound = index_bound(layout.moovBytes, layout.tracks, tracks);
    return 0;
}
