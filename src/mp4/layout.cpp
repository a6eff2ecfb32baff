#include "mp4/layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "mp4/boxes.h"
#include "mp4/track_fragment.h"

namespace {

// The mov muxer closes a chunk before it would reach 1 MiB.
constexpr int64_t kHalfChunk = 512 * 1024;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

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
bool read_traf(FILE* f, const Box& traf, int64_t moofStart, int64_t& dataEnd, std::map<uint32_t, TrackTables>& tracks)
{
    static const std::map<uint32_t, TrackDefaults> noDefaults;
    const std::vector<unsigned char> p = read_payload(f, traf);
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

Mp4Layout read_mp4_layout(const std::string& path)
{
    Mp4Layout layout;
    File f(std::fopen(path.c_str(), "rb"), std::fclose);
    // Unbuffered: the scan reads a few bytes here and there, and a buffer would read 4 KB
    // of media data for each box header, a sixth of the file.
    if (f) {
        std::setvbuf(f.get(), nullptr, _IONBF, 0);
    }
    if (!f || fseeko(f.get(), 0, SEEK_END) != 0) {
        layout.error = errno != 0 ? errno : EIO;
        return layout;
    }
    layout.fileBytes = ftello(f.get());
    const int64_t size = layout.fileBytes;
    Box box;
    // Room kept for the classic index may come before ftyp (the muxer writes ftyp only with
    // the first fragment).
    int64_t first = 0;
    while (read_box(f.get(), first, size, box) && box.end <= size && (is(box, "free") || is(box, "skip"))) {
        first = box.end;
    }
    if (!read_box(f.get(), first, size, box) || !is(box, "ftyp")) {
        // Nothing yet but that room (or part of it): a recording stopped before its first
        // fragment, like an empty file.
        Box room;
        if (size > 0 && read_box(f.get(), 0, size, room) && (is(room, "free") || is(room, "skip")) &&
            (first == 0 || first == size)) {
            layout.form = Mp4Layout::kUnfinished;
        }
        return layout;
    }
    layout.form = Mp4Layout::kUnfinished;
    bool moov = false;
    bool mvex = false;
    std::map<uint32_t, TrackTables> tracks;
    for (int64_t at = box.end; read_box(f.get(), at, size, box) && box.end <= size; at = box.end) {
        if (is(box, "moov")) {
            moov = true;
            layout.moovBytes = box.end - box.start;
            Box child;
            for (int64_t in = box.payload; read_box(f.get(), in, box.end, child) && child.end <= box.end;
                 in = child.end) {
                layout.tracks += is(child, "trak");
                mvex = mvex || is(child, "mvex");
            }
        } else if (is(box, "moof") && moov && mvex) {
            Box traf;
            int64_t dataEnd = box.start;
            for (int64_t in = box.payload; read_box(f.get(), in, box.end, traf) && traf.end <= box.end;
                 in = traf.end) {
                if (is(traf, "traf") && !read_traf(f.get(), traf, box.start, dataEnd, tracks)) {
                    break;
                }
            }
        }
    }
    if (!moov) {
        return layout;
    }
    if (!mvex) {
        layout.form = Mp4Layout::kClassic;
        return layout;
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
    return layout;
}
