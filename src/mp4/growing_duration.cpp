/*
 * Follows the top-level boxes in each written block and turns any growth of the movie's duration
 * into a patch for the mvhd. The moov supplies time scales, fragment defaults and the field's
 * position; each moof then moves its tracks' ends forward. That state lives across calls, so the
 * moov has to come before the moofs that are to count, and blocks have to arrive in file order.
 */
#include "mp4/growing_duration.h"

#include "mp4/boxes.h"

namespace {

// Reads 32 bits at one of two offsets, picked by the version byte, since version 1 has wider times
// in front. It also fetches tkhd's track ID, which sits at the same offsets. A payload too short
// gives 0.
uint32_t version_and_scale(const unsigned char* p, size_t size, size_t v0At, size_t v1At)
{
    if (size < 4) {
        return 0;
    }
    const size_t at = p[0] == 1 ? v1At : v0At;
    return at + 4 <= size ? be32(p + at) : 0;
}

}  // namespace

bool GrowingDuration::follow(const unsigned char* data, size_t size, int64_t at, PositionedWrite& patch)
{
    const int64_t before = duration;
    // A block that does not contain next, such as a rewrite of earlier bytes, changes nothing.
    while (!lost && next >= at && next < at + static_cast<int64_t>(size)) {
        Box box;
        const size_t offset = static_cast<size_t>(next - at);
        if (!box_in(data, size, offset, box)) {
            lost = true;
            break;
        }
        const unsigned char* payload = data + box.payload;
        const size_t n = static_cast<size_t>(box.end - box.payload);
        if (is(box, "moov")) {
            readMoov(payload, n, at + box.payload);
        } else if (is(box, "moof")) {
            // The moof's own start is passed, not its payload's, as the base for the fragment's
            // data offsets.
            readMoof(payload, n, at + box.start);
        }
        next = at + box.end;
    }
    if (duration <= before || durationAt < 0) {
        return false;
    }
    patch.at = durationAt;
    patch.bytes.clear();
    // Highest byte first: a duration of 1000 in a version 0 mvhd becomes 00 00 03 E8.
    for (int shift = wide ? 56 : 24; shift >= 0; shift -= 8) {
        patch.bytes.push_back(static_cast<unsigned char>(static_cast<uint64_t>(duration) >> shift));
    }
    return true;
}

void GrowingDuration::readMoov(const unsigned char* data, size_t size, int64_t at)
{
    for (const Box& child : ChildBoxes(data, size)) {
        const unsigned char* p = data + child.payload;
        const size_t n = static_cast<size_t>(child.end - child.payload);
        if (is(child, "mvhd") && n >= 4) {
            wide = p[0] == 1;
            movieScale = version_and_scale(p, n, 12, 20);
            // Version 0 puts 4 bytes of version and flags, two 4-byte times and the scale before
            // the duration (16); version 1 has 8-byte times (24).
            const size_t field = wide ? 24 : 16;
            durationAt = field + (wide ? 8 : 4) <= n ? at + child.payload + static_cast<int64_t>(field) : -1;
        } else if (is(child, "trak")) {
            Box tkhd, mdia, mdhd;
            if (!find_box(p, n, "tkhd", tkhd) || tkhd.end - tkhd.payload < 4 || !find_box(p, n, "mdia", mdia) ||
                !find_box(p + mdia.payload, static_cast<size_t>(mdia.end - mdia.payload), "mdhd", mdhd)) {
                continue;
            }
            const uint32_t id = version_and_scale(p + tkhd.payload, static_cast<size_t>(tkhd.end - tkhd.payload), 12, 20);
            tracks[id].scale = version_and_scale(p + mdia.payload + mdhd.payload,
                                                 static_cast<size_t>(mdhd.end - mdhd.payload), 12, 20);
        } else if (is(child, "mvex")) {
            for (const Box& trex : ChildBoxes(p, n)) {
                const unsigned char* t = p + trex.payload;
                if (is(trex, "trex") && trex.end - trex.payload >= 24) {
                    // Creates the track's entry if its trak has not been read yet, so trak and
                    // mvex may come in either order.
                    tracks[be32(t + 4)].defaults = {be32(t + 8), be32(t + 12), be32(t + 16), be32(t + 20)};
                }
            }
        }
    }
    if (movieScale == 0) {
        durationAt = -1;
    }
}

void GrowingDuration::readMoof(const unsigned char* data, size_t size, int64_t at)
{
    std::map<uint32_t, TrackDefaults> defaults;
    for (const auto& track : tracks) {
        defaults[track.first] = track.second.defaults;
    }
    int64_t dataEnd = at;
    for (const Box& traf : ChildBoxes(data, size)) {
        TrackFragment fragment;
        if (!is(traf, "traf") ||
            !read_track_fragment(data + traf.payload, static_cast<size_t>(traf.end - traf.payload), at, INT64_MAX,
                                 defaults, dataEnd, fragment)) {
            continue;
        }
        const auto found = tracks.find(fragment.trackId);
        if (found == tracks.end() || found->second.scale == 0) {
            continue;
        }
        Track& track = found->second;
        // Without a decode time of its own, the fragment continues where the track last ended.
        int64_t end = fragment.decodeTime >= 0 ? fragment.decodeTime : track.end;
        for (const FragmentRun& run : fragment.runs) {
            for (const FragmentSample& s : run.samples) {
                end += s.duration > 0 ? s.duration : 0;
            }
        }
        track.end = end > track.end ? end : track.end;
        // Rounded up, so the movie is not said to end before its last sample: 1001 at scale 30000
        // gives 34 at scale 1000, not 33. The product can exceed 64 bits.
        const int64_t movie = static_cast<int64_t>(
            (static_cast<__int128>(track.end) * movieScale + track.scale - 1) / track.scale);
        duration = movie > duration ? movie : duration;
    }
    // A version 0 field holds only 32 bits. Once capped here the duration stops growing, so follow
    // gives no more patches.
    if (!wide && duration > UINT32_MAX) {
        duration = UINT32_MAX;
    }
}
