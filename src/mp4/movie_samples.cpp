/*
 * Builds, for each trak of an MP4, its header data and a flat list of samples with their places
 * and timing. read_movie_samples loads the moov and decides whether the sample tables or the
 * fragments supply the list. For tables, read_sizes creates the entries, and read_times and
 * read_places then fill the same entries by index. For fragments, the list comes from the index
 * that read_fragment_index makes, matched by track ID. Tables that contradict each other or reach
 * outside their box or the file make the whole reading give 0.
 */
#include "mp4/movie_samples.h"

#include <cstring>

#include "mp4/boxes.h"
#include "mp4/first_frame_date.h"
#include "mp4/fragment_index.h"

namespace {

// A box's payload in memory.
struct Payload {
    // Not owned: it points into the moov's buffer, which must outlive it.
    const unsigned char* p = nullptr;
    size_t n = 0;
};

// Leaves out alone when the box is not found, so an optional box is told by the result.
bool child(Payload in, const char* type, Payload& out)
{
    Box box;
    if (!find_box(in.p, in.n, type, box)) {
        return false;
    }
    out = {in.p + box.payload, static_cast<size_t>(box.end - box.payload)};
    return true;
}

// A full box's field at `at` of payload, when it lies inside.
bool field32(Payload box, size_t at, uint32_t& value)
{
    if (at + 4 > box.n) {
        return false;
    }
    value = be32(box.p + at);
    return true;
}

// The timescale of mvhd or mdhd, and mvhd's creation time.
bool read_time_header(Payload box, uint32_t& timescale, int64_t& creation)
{
    if (box.n < 4 || box.p[0] > 1) {
        return false;
    }
    // Version 1 has 8-byte times, which puts the scale at 20; with version 0's 4-byte times it is
    // at 12.
    const bool v1 = box.p[0] == 1;
    if (v1) {
        if (box.n < 28) {
            return false;
        }
        // Clearing the top bit keeps the signed value from turning negative.
        creation = static_cast<int64_t>(be64(box.p + 4) & INT64_MAX);
    } else {
        uint32_t c = 0;
        if (!field32(box, 4, c)) {
            return false;
        }
        creation = c;
    }
    // A zero scale is refused here because read_edit_list divides by the movie's.
    return field32(box, v1 ? 20 : 12, timescale) && timescale > 0;
}

// The first media edit of elst (empty edits before it delay it): how far the media's time lies
// ahead of the movie's, in the media's time scale.
bool read_edit_list(Payload elst, uint32_t movieScale, uint32_t mediaScale, int64_t& shift)
{
    if (elst.n < 8 || elst.p[0] > 1) {
        return false;
    }
    const bool v1 = elst.p[0] == 1;
    // Duration, media time and a 4-byte rate: 8 + 8 + 4 bytes in version 1, 4 + 4 + 4 in version
    // 0.
    const size_t entry = v1 ? 20 : 12;
    const uint32_t count = be32(elst.p + 4);
    if (8 + uint64_t(count) * entry > elst.n) {
        return false;
    }
    int64_t empty = 0;  // in the movie's time scale
    for (uint32_t i = 0; i < count; ++i) {
        const unsigned char* e = elst.p + 8 + i * entry;
        const int64_t duration = v1 ? static_cast<int64_t>(be64(e) & INT64_MAX) : be32(e);
        const int64_t mediaTime = v1 ? static_cast<int64_t>(be64(e + 8)) : static_cast<int32_t>(be32(e + 4));
        // A media time of -1 marks an empty edit, which only delays what follows.
        if (mediaTime == -1) {
            empty += duration;
            continue;
        }
        if (mediaTime < 0 || empty > (int64_t(1) << 40)) {
            return false;
        }
        // The delay is converted from the movie's scale to the media's. With scales 1000 and
        // 90000, an empty edit of 500 before a media time of 3000 gives 3000 - 45000 = -42000.
        // Edits after this one are not looked at.
        shift = mediaTime - static_cast<int64_t>((static_cast<__int128>(empty) * mediaScale) / movieScale);
        return true;
    }
    shift = 0;  // only empty edits: nothing of the media is shown; read it as it is
    return true;
}

bool read_descriptions(Payload stsd, std::vector<std::vector<unsigned char>>& out)
{
    uint32_t count = 0;
    if (!field32(stsd, 4, count)) {
        return false;
    }
    // field32 has shown that at least 8 bytes are there, so the subtraction cannot wrap.
    Payload entries{stsd.p + 8, stsd.n - 8};
    for (const Box& entry : ChildBoxes(entries.p, entries.n)) {
        // Copied with its box header, so the description does not depend on the moov's buffer.
        out.emplace_back(entries.p + entry.start, entries.p + entry.end);
    }
    return !out.empty() && out.size() == count;
}

// The trak's identity and timing, and its sample descriptions: all but the sample tables.
bool read_track_header(Payload trak, uint32_t movieScale, MovieTrack& track, Payload& stbl)
{
    Payload tkhd, mdia, mdhd, hdlr, minf, stsd, edts, elst;
    if (!child(trak, "tkhd", tkhd) || tkhd.n < 4 || !child(trak, "mdia", mdia) || !child(mdia, "mdhd", mdhd) ||
        !child(mdia, "hdlr", hdlr) || hdlr.n < 12 || !child(mdia, "minf", minf) || !child(minf, "stbl", stbl) ||
        !child(stbl, "stsd", stsd)) {
        return false;
    }
    // read_time_header needs somewhere to put it; a track's creation time is not kept.
    int64_t creation = 0;
    // tkhd: the track ID after the times, the size in its last 8 bytes.
    if (!field32(tkhd, tkhd.p[0] == 1 ? 20 : 12, track.id) || tkhd.n < 84 ||
        !field32(tkhd, tkhd.n - 8, track.width) || !field32(tkhd, tkhd.n - 4, track.height) ||
        !read_time_header(mdhd, track.timescale, creation) ||
        !read_descriptions(stsd, track.descriptions)) {
        return false;
    }
    // The handler type follows 8 bytes of other fields; hdlr.n was checked to be at least 12
    // above.
    std::memcpy(track.handler, hdlr.p + 8, 4);
    track.presentationShift = 0;
    // A trak without an edit list keeps a shift of 0, but one whose edit list cannot be read
    // fails.
    return !child(trak, "edts", edts) || !child(edts, "elst", elst) ||
           read_edit_list(elst, movieScale, track.timescale, track.presentationShift);
}

// The entries of a table box: count at 4, entries of `width` bytes from 8, all inside.
bool table(Payload box, size_t width, uint32_t& count)
{
    // The product is taken in 64 bits so that a huge count cannot wrap and pass. Entries below
    // count can then be read without further checks.
    return field32(box, 4, count) && 8 + uint64_t(count) * width <= box.n;
}

// The sizes: a table of them, or one for all, whose samples must fit in the file before any
// memory is taken for them.
bool read_sizes(Payload stbl, int64_t fileBytes, std::vector<MovieSample>& samples)
{
    Payload stsz;
    uint32_t fixed = 0, count = 0;
    // With one size for all there is no table to bound the count, so the file does it: 1000
    // samples of 200 bytes need at least 200000 bytes.
    if (!child(stbl, "stsz", stsz) || !field32(stsz, 4, fixed) || !field32(stsz, 8, count) || count > kMaxMovieSamples ||
        (fixed == 0 && 12 + uint64_t(count) * 4 > stsz.n) || (fixed > 0 && uint64_t(count) * fixed > uint64_t(fileBytes))) {
        return false;
    }
    samples.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        samples[i].size = fixed ? fixed : be32(stsz.p + 12 + 4 * i);
    }
    return true;
}

// Expands the run-length tables over the samples. stts runs of 3 samples lasting 512 and 1 lasting
// 400 give decode times 0, 512, 1024 and 1536.
bool read_times(Payload stbl, std::vector<MovieSample>& samples)
{
    Payload stts, ctts, stss;
    uint32_t count = 0;
    if (!child(stbl, "stts", stts) || !table(stts, 8, count)) {
        return false;
    }
    size_t i = 0;
    int64_t dts = 0;
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t run = be32(stts.p + 8 + 8 * e);
        const uint32_t delta = be32(stts.p + 12 + 8 * e);
        // i never passes the number of samples, so the subtraction cannot wrap, and the inner loop
        // stays inside the vector.
        if (run > samples.size() - i) {
            return false;
        }
        for (uint32_t k = 0; k < run; ++k, ++i) {
            samples[i].dts = dts;
            samples[i].duration = delta;
            dts += delta;
        }
    }
    // stts has to time every sample; ctts below may stop early, and the samples after it keep the
    // offset they were created with.
    if (i != samples.size()) {
        return false;
    }
    if (child(stbl, "ctts", ctts)) {
        if (!table(ctts, 8, count)) {
            return false;
        }
        i = 0;
        for (uint32_t e = 0; e < count; ++e) {
            const uint32_t run = be32(ctts.p + 8 + 8 * e);
            // Read as signed whatever the box's version says.
            const int32_t offset = static_cast<int32_t>(be32(ctts.p + 12 + 8 * e));
            if (run > samples.size() - i) {
                return false;
            }
            for (uint32_t k = 0; k < run; ++k, ++i) {
                samples[i].cts = offset;
            }
        }
    }
    // No stss means that every sample is a sync sample; an stss with no entries means that none
    // is.
    if (!child(stbl, "stss", stss)) {
        for (MovieSample& s : samples) {
            s.sync = true;
        }
        return true;
    }
    if (!table(stss, 4, count)) {
        return false;
    }
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t number = be32(stss.p + 8 + 4 * e);
        // Sample numbers count from 1, so 0 would index before the first.
        if (number == 0 || number > samples.size()) {
            return false;
        }
        samples[number - 1].sync = true;
    }
    return true;
}

bool read_chunk_offsets(Payload stbl, std::vector<int64_t>& offsets)
{
    Payload box;
    uint32_t count = 0;
    // co64 is preferred when present; stco holds the same table with 32-bit offsets.
    const bool large = child(stbl, "co64", box);
    if ((!large && !child(stbl, "stco", box)) || !table(box, large ? 8 : 4, count)) {
        return false;
    }
    offsets.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t at = large ? be64(box.p + 8 + 8 * i) : be32(box.p + 8 + 4 * i);
        if (at > uint64_t(INT64_MAX)) {
            return false;
        }
        offsets[i] = static_cast<int64_t>(at);
    }
    return true;
}

// Each sample's offset and description, from stsc over the chunk offsets.
bool read_places(Payload stbl, size_t descriptions, int64_t fileBytes, std::vector<MovieSample>& samples)
{
    Payload stsc;
    uint32_t count = 0;
    std::vector<int64_t> chunks;
    if (!child(stbl, "stsc", stsc) || !table(stsc, 12, count) || !read_chunk_offsets(stbl, chunks)) {
        return false;
    }
    size_t i = 0;
    for (uint32_t e = 0; e < count; ++e) {
        const uint32_t first = be32(stsc.p + 8 + 12 * e);
        const uint32_t perChunk = be32(stsc.p + 12 + 12 * e);
        const uint32_t description = be32(stsc.p + 16 + 12 * e);
        // An entry holds until the next entry's first chunk, and the last one through the final
        // chunk. With 10 chunks, entries starting at chunk 1 (3 samples each) and chunk 9 (2 each)
        // cover 8 * 3 + 2 * 2 = 28 samples.
        const uint32_t next = e + 1 < count ? be32(stsc.p + 20 + 12 * e) : static_cast<uint32_t>(chunks.size() + 1);
        // Chunk numbers count from 1, so these limits keep chunks[c - 1] inside the vector.
        if (first == 0 || next < first || next > chunks.size() + 1 || description == 0 || description > descriptions) {
            return false;
        }
        for (uint32_t c = first; c < next; ++c) {
            int64_t at = chunks[c - 1];
            for (uint32_t k = 0; k < perChunk; ++k, ++i) {
                // Stops before a count per chunk that is too large would write past the samples.
                if (i == samples.size()) {
                    return false;
                }
                MovieSample& s = samples[i];
                // Subtracting from the file's size avoids the overflow that adding to a huge
                // offset could cause.
                if (at > fileBytes - s.size) {
                    return false;  // past the file's end: cut off
                }
                s.offset = at;
                s.description = description;
                at += s.size;
            }
        }
    }
    // Too few places is a failure as well: each sample must have been given one.
    return i == samples.size();
}

// The order matters: read_sizes makes the entries the other two fill and check their counts
// against.
bool read_classic_track(Payload stbl, int64_t fileBytes, MovieTrack& track)
{
    return read_sizes(stbl, fileBytes, track.samples) && read_times(stbl, track.samples) &&
           read_places(stbl, track.descriptions.size(), fileBytes, track.samples);
}

// Whether the moov's first trak indexes samples itself (a classic moov; also one that a
// finish in place wrote in front of fragments it has not yet retired).
bool indexes_samples(Payload moov)
{
    Payload trak, mdia, minf, stbl, stsz;
    uint32_t count = 0;
    // A count of 0, as in an init moov, sends read_movie_samples to the fragments instead.
    return child(moov, "trak", trak) && child(trak, "mdia", mdia) && child(mdia, "minf", minf) &&
           child(minf, "stbl", stbl) && child(stbl, "stsz", stsz) && field32(stsz, 8, count) && count > 0;
}

// Places each chunk's samples back to back from its offset. Decode times start at 0 and add up the
// durations, so they are relative to the track's first sample.
bool read_fragmented_track(const TrackIndex& index, MovieTrack& track)
{
    track.samples.reserve(index.samples.size());
    size_t i = 0;
    int64_t dts = 0;
    for (const IndexedChunk& chunk : index.chunks) {
        int64_t at = chunk.offset;
        for (size_t k = 0; k < chunk.samples; ++k, ++i) {
            // Refuses chunks that claim more samples than the index lists, and a duration that
            // would not fit the 32-bit field.
            if (i == index.samples.size() || index.samples[i].duration > UINT32_MAX) {
                return false;
            }
            const IndexedSample& s = index.samples[i];
            MovieSample out;
            out.offset = at;
            out.dts = dts;
            out.size = s.size;
            out.duration = static_cast<uint32_t>(s.duration);
            out.cts = s.cts;
            out.sync = s.sync;
            track.samples.push_back(out);
            at += s.size;
            dts += s.duration;
        }
    }
    return i == index.samples.size();
}

}  // namespace

// Compares exactly four bytes without looking for a terminator, so type must have at least four
// characters, such as "vide".
bool MovieTrack::is(const char* type) const
{
    return std::memcmp(handler, type, 4) == 0;
}

// Gives 1 when at least one track with samples was read, 0 when the file cannot be used this way,
// and the negative result of size() when that fails. On 0 movie may be partly filled, so callers
// must go by the result.
int read_movie_samples(File& file, MovieSamples& movie)
{
    movie = MovieSamples{};
    const int64_t fileBytes = file.size();
    if (fileBytes < 0) {
        return static_cast<int>(fileBytes);
    }
    std::vector<unsigned char> moovBox;
    bool ftyp = false;
    for (const Box& box : ChildBoxes(file, 0, fileBytes)) {
        ftyp = ftyp || is(box, "ftyp");
        if (is(box, "moov")) {
            moovBox = read_whole_box(file, box);
            break;
        }
        // Free space may come first, since a recording can keep room for its index ahead of ftyp.
        if (!ftyp && !is_free_space(box)) {
            return 0;  // not an MP4 (or not one that starts as one)
        }
    }
    // Without a moov the buffer is still empty; the test also keeps the size from wrapping when
    // the 8 header bytes are taken off.
    if (moovBox.size() < 8) {
        return 0;
    }
    const Payload moov{moovBox.data() + 8, moovBox.size() - 8};
    Payload mvhd;
    uint32_t movieScale = 0;
    if (!child(moov, "mvhd", mvhd) || !read_time_header(mvhd, movieScale, movie.creationTime)) {
        return 0;
    }
    movie.date = movie_date_text(moov.p, moov.n);
    movie.fragmented = !indexes_samples(moov);
    FragmentIndex fragments;
    if (movie.fragmented && read_fragment_index(file, fragments) <= 0) {
        return 0;
    }
    // read_sizes limits one track only; this sum holds all tracks together to the same maximum.
    int64_t total = 0;
    for (const Box& box : ChildBoxes(moov.p, moov.n)) {
        if (!is(box, "trak")) {
            continue;
        }
        MovieTrack track;
        Payload stbl;
        if (!read_track_header({moov.p + box.payload, static_cast<size_t>(box.end - box.payload)}, movieScale, track,
                               stbl)) {
            return 0;
        }
        bool read = false;
        if (!movie.fragmented) {
            read = read_classic_track(stbl, fileBytes, track);
        } else {
            for (const TrackIndex& index : fragments.tracks) {
                // Matched by ID, not by position; once one has been read, the rest are passed
                // over.
                read = read || (index.id == track.id && read_fragmented_track(index, track));
            }
        }
        if (!read) {
            return 0;
        }
        total += static_cast<int64_t>(track.samples.size());
        if (total > kMaxMovieSamples) {
            return 0;
        }
        // A track without samples is left out without failing the others.
        if (!track.samples.empty()) {
            movie.tracks.push_back(std::move(track));
        }
    }
    return movie.tracks.empty() ? 0 : 1;
}
