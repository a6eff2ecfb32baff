#include "mp4/fragment_index.h"

#include <cstring>
#include <map>

#include "mp4/audio_frame_length.h"
#include "mp4/boxes.h"
#include "mp4/track_fragment.h"

namespace {

// Whether the trak whose payload is trak[0, size) holds audio, and how long its frames last.
bool read_media_header(const unsigned char* trak, size_t size, TrackIndex& track)
{
    Box mdia, hdlr, mdhd, minf, stbl, stsd;
    if (!find_box(trak, size, "mdia", mdia)) {
        return false;
    }
    const unsigned char* m = trak + mdia.payload;
    const size_t mSize = static_cast<size_t>(mdia.end - mdia.payload);
    if (!find_box(m, mSize, "hdlr", hdlr) || hdlr.end - hdlr.payload < 12) {
        return false;
    }
    track.audio = std::memcmp(m + hdlr.payload + 8, "soun", 4) == 0;
    if (!track.audio) {
        return true;
    }
    if (!find_box(m, mSize, "mdhd", mdhd) || !find_box(m, mSize, "minf", minf)) {
        return false;
    }
    const unsigned char* h = m + mdhd.payload;
    if (mdhd.end - mdhd.payload < 4) {
        return false;
    }
    const size_t scaleAt = h[0] == 1 ? 20 : 12;
    const unsigned char* i = m + minf.payload;
    if (static_cast<size_t>(mdhd.end - mdhd.payload) < scaleAt + 4 ||
        !find_box(i, static_cast<size_t>(minf.end - minf.payload), "stbl", stbl) ||
        !find_box(i + stbl.payload, static_cast<size_t>(stbl.end - stbl.payload), "stsd", stsd)) {
        return false;
    }
    const unsigned char* d = i + stbl.payload + stsd.payload;
    track.frameDuration = audio_frame_length(d, static_cast<size_t>(stsd.end - stsd.payload), be32(h + scaleAt));
    return track.frameDuration > 0;
}

// The track IDs of the moov's traks in their order, and the trex defaults of each.
bool read_init_moov(const std::vector<unsigned char>& moov, std::vector<TrackIndex>& tracks,
                    std::map<uint32_t, TrackDefaults>& defaults)
{
    const unsigned char* data = moov.data() + 8;
    const size_t size = moov.size() - 8;
    for (const Box& child : ChildBoxes(data, size)) {
        const unsigned char* p = data + child.payload;
        const size_t n = static_cast<size_t>(child.end - child.payload);
        if (is(child, "trak")) {
            Box tkhd;
            if (!box_in(p, n, 0, tkhd) || !is(tkhd, "tkhd")) {
                return false;
            }
            const unsigned char* h = p + tkhd.payload;
            if (tkhd.end - tkhd.payload < 4) {
                return false;
            }
            const size_t idAt = h[0] == 1 ? 20 : 12;
            if (static_cast<size_t>(tkhd.end - tkhd.payload) < idAt + 4) {
                return false;
            }
            TrackIndex track;
            track.id = be32(h + idAt);
            if (!read_media_header(p, n, track)) {
                return false;
            }
            tracks.push_back(track);
        } else if (is(child, "mvex")) {
            for (const Box& trex : ChildBoxes(p, n)) {
                if (!is(trex, "trex")) {
                    continue;
                }
                const unsigned char* t = p + trex.payload;
                if (trex.end - trex.payload < 24) {
                    return false;
                }
                defaults[be32(t + 4)] = {be32(t + 8), be32(t + 12), be32(t + 16), be32(t + 20)};
            }
        }
    }
    return !tracks.empty();
}

// Decode timing and chunk bookkeeping of one track while its fragments are read.
struct TrackState {
    int64_t nextDts = 0;
    int64_t lastDts = -1;  // of its last sample kept; -1 before any
    bool dropped = false;  // a cut-off sample of it was left out
    bool lastSaysDuration = false;
};

// Where the moof at `moof` and the mdat after it put their samples into index. false
// declines the file.
bool read_fragment(File& file, const Box& moof, const Box& mdat, int64_t fileBytes,
                   const std::map<uint32_t, TrackDefaults>& defaults, std::map<uint32_t, size_t>& trackOf,
                   std::vector<TrackState>& states, FragmentIndex& index)
{
    const std::vector<unsigned char> p = read_payload(file, moof);
    if (p.empty()) {
        return false;
    }
    int64_t dataEnd = moof.start;
    int64_t spanStart = INT64_MAX;
    int64_t spanEnd = 0;
    for (const Box& child : ChildBoxes(p.data(), p.size())) {
        if (is(child, "mfhd")) {
            continue;
        }
        TrackFragment fragment;
        if (!is(child, "traf") ||
            !read_track_fragment(p.data() + child.payload, static_cast<size_t>(child.end - child.payload), moof.start,
                                 mdat.end, defaults, dataEnd, fragment) ||
            fragment.odd || fragment.descriptionIndex != 1) {
            return false;
        }
        const auto found = trackOf.find(fragment.trackId);
        if (found == trackOf.end()) {
            return false;
        }
        TrackIndex& track = index.tracks[found->second];
        TrackState& state = states[found->second];
        if (fragment.decodeTime >= 0) {
            // A track starts at 0 as the remux's muxer starts it, steps forward by what a
            // table entry holds, and never goes back.
            if (state.lastDts < 0 ? fragment.decodeTime != 0
                                  : fragment.decodeTime <= state.lastDts || fragment.decodeTime - state.lastDts > UINT32_MAX) {
                return false;
            }
            if (state.lastDts >= 0) {
                // A classic index has no gaps: the sample before a jump lasts until it.
                track.samples.back().duration = fragment.decodeTime - state.lastDts;
            }
            state.nextDts = fragment.decodeTime;
        }
        for (const FragmentRun& run : fragment.runs) {
            bool chunkOpen = false;
            for (const FragmentSample& s : run.samples) {
                if (s.duration < 0 || s.size < 0 || s.size > UINT32_MAX || s.cts < INT32_MIN || s.cts > INT32_MAX ||
                    s.offset < mdat.payload || s.offset + s.size > mdat.end) {
                    return false;
                }
                if (s.offset + s.size > fileBytes) {
                    state.dropped = true;
                    continue;
                }
                if (!track.samples.empty() && track.samples.back().duration <= 0) {
                    return false;  // two samples at one decode time
                }
                if (state.dropped) {
                    return false;  // a sample after a cut-off one: the cut is not the file's end
                }
                track.samples.push_back({static_cast<uint32_t>(s.size), s.duration, static_cast<int32_t>(s.cts),
                                         s.flags < 0 || !(s.flags & kSampleNonSync),
                                         static_cast<uint8_t>(s.flags < 0 ? 0 : (s.flags >> 20) & 0xff)});
                state.lastDts = state.nextDts;
                state.nextDts += s.duration;
                state.lastSaysDuration = s.duration > 0;
                if (!chunkOpen) {
                    track.chunks.push_back({0, s.offset});
                    chunkOpen = true;
                }
                ++track.chunks.back().samples;
                spanStart = s.offset < spanStart ? s.offset : spanStart;
                spanEnd = s.offset + s.size > spanEnd ? s.offset + s.size : spanEnd;
            }
        }
    }
    if (spanEnd > spanStart) {
        if (!index.spans.empty() && spanStart < index.spans.back().offset + index.spans.back().bytes) {
            return false;
        }
        index.spans.push_back({spanStart, spanEnd - spanStart});
    }
    return true;
}

}  // namespace

int read_fragment_index(File& file, FragmentIndex& index)
{
    index = FragmentIndex{};
    const int64_t fileBytes = file.size();
    if (fileBytes < 0) {
        return static_cast<int>(fileBytes);
    }
    // Room kept for the classic index may come before ftyp.
    const int64_t first = past_free_space(file, 0, fileBytes);
    Box ftyp;
    if (!read_box(file, first, fileBytes, ftyp) || !is(ftyp, "ftyp") || ftyp.end > fileBytes ||
        (index.ftyp = read_whole_box(file, ftyp)).empty()) {
        return 0;
    }
    std::map<uint32_t, TrackDefaults> defaults;
    std::map<uint32_t, size_t> trackOf;
    std::vector<TrackState> states;
    // The mdat of the fragment just read, which the walk passes over.
    int64_t fragmentData = -1;
    for (const Box& box : ChildBoxes(file, ftyp.end, fileBytes)) {
        if (box.start == fragmentData) {
            continue;
        }
        if (!has_box_type(box)) {
            break;  // damage: where a write of a fragment never reached the disk, say
        }
        if (is(box, "moov")) {
            if (!index.moov.empty() || (index.moov = read_whole_box(file, box)).empty() ||
                !read_init_moov(index.moov, index.tracks, defaults)) {
                return 0;
            }
            for (size_t i = 0; i < index.tracks.size(); ++i) {
                if (!trackOf.emplace(index.tracks[i].id, i).second) {
                    return 0;
                }
            }
            states.resize(index.tracks.size());
        } else if (is(box, "moof")) {
            Box mdat;
            if (index.moov.empty()) {
                return 0;
            }
            if (!read_box(file, box.end, fileBytes, mdat)) {
                break;  // cut off after the moof: none of its samples is in the file
            }
            if (!is(mdat, "mdat") ||
                !read_fragment(file, box, mdat, fileBytes, defaults, trackOf, states, index)) {
                return 0;
            }
            if (mdat.end > fileBytes) {
                break;
            }
            fragmentData = mdat.start;
        } else if (is(box, "ftyp")) {
            // Repeated by a finish in place that a kill stopped before it retired this one.
            if (read_whole_box(file, box) != index.ftyp) {
                return 0;
            }
        } else if (!is_free_space(box) && !is(box, "mfra") && !is(box, "sidx")) {
            return 0;
        }
    }
    if (index.moov.empty()) {
        return 0;
    }
    for (size_t i = 0; i < index.tracks.size(); ++i) {
        std::vector<IndexedSample>& samples = index.tracks[i].samples;
        if (samples.empty()) {
            return 0;
        }
        // The last sample: what its fragment says, unless the cut took its successor; else
        // the step before it, as the remux gives it. An audio track's last frame lasts one
        // frame, as the remux's probed frame size has it.
        IndexedSample& last = samples.back();
        if (index.tracks[i].audio) {
            last.duration = index.tracks[i].frameDuration;
        } else if (states[i].dropped || !states[i].lastSaysDuration) {
            if (samples.size() < 2 || samples[samples.size() - 2].duration <= 0) {
                return 0;
            }
            last.duration = samples[samples.size() - 2].duration;
        }
    }
    return 1;
}
