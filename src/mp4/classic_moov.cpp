/*
 * Turns an init moov into a classic one by walking its boxes in order, copying those it need not
 * change and building each stbl from the track's samples and chunk offsets. Output gathers in one
 * Writer, passed down through the nested walks. A track's durations are worked out from its
 * samples before its boxes are copied, while the movie's is patched into the output after the last
 * trak. A refusal at any depth comes back as false and ends as an empty result, so half-written
 * bytes never reach the caller.
 */
#include "mp4/classic_moov.h"

#include <cstring>

#include "mp4/boxes.h"

namespace {

// Appends big-endian fields to bytes. Places in it are kept as offsets, not pointers, because
// growing the vector may move its storage.
struct Writer {
    std::vector<unsigned char> bytes;

    void u8(uint32_t v) { bytes.push_back(static_cast<unsigned char>(v)); }
    void u32(uint32_t v)
    {
        for (int shift = 24; shift >= 0; shift -= 8) {
            u8((v >> shift) & 0xff);
        }
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void raw(const unsigned char* p, size_t n) { bytes.insert(bytes.end(), p, p + n); }
    // Opens a box; close() fills in its size.
    size_t open(const char* type, int version = -1, uint32_t flags = 0)
    {
        const size_t at = bytes.size();
        // A placeholder until close(). The header takes 8 bytes for a plain box such as trak, and
        // 12 when a version is given, which adds the version and flags word.
        u32(0);
        raw(reinterpret_cast<const unsigned char*>(type), 4);
        if (version >= 0) {
            u32((uint32_t(version) << 24) | flags);
        }
        return at;
    }
    void close(size_t at)
    {
        // The size counts from the box's own header to the current end, so inner boxes must be
        // closed before the one around them. An stts with one run closes at 12 + 4 + 8 = 24 bytes.
        const uint32_t size = static_cast<uint32_t>(bytes.size() - at);
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
        }
    }
};

void put32(unsigned char* p, uint32_t v)
{
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

void put64(unsigned char* p, uint64_t v)
{
    put32(p, static_cast<uint32_t>(v >> 32));
    put32(p + 4, static_cast<uint32_t>(v));
}

// A duration field of a full box at payload offset v0At (version 0, 32 bits) or v1At
// (version 1, 64 bits); false when a version 0 field cannot hold it.
bool set_duration(unsigned char* payload, size_t size, size_t v0At, size_t v1At, uint64_t value)
{
    if (size < 4) {
        return false;
    }
    // Version 1 widens the two dates before the duration as well as the duration itself, hence two
    // offsets. In mvhd and mdhd the field sits at 4 + 4 + 4 + 4 = 16, or at 4 + 8 + 8 + 4 = 24.
    if (payload[0] == 1) {
        if (v1At + 8 > size) {
            return false;
        }
        put64(payload + v1At, value);
        return true;
    }
    if (payload[0] != 0 || v0At + 4 > size || value > UINT32_MAX) {
        return false;
    }
    put32(payload + v0At, static_cast<uint32_t>(value));
    return true;
}

uint32_t timescale_of(const unsigned char* payload, size_t size)
{
    if (size < 4) {
        return 0;
    }
    // The time scale of mvhd and mdhd follows the version word and two dates: 4 + 2 * 4 = 12, or 4
    // + 2 * 8 = 20 in version 1. A payload too short gives 0, which callers take as a refusal.
    const size_t at = payload[0] == 1 ? 20 : 12;
    return at + 4 <= size ? be32(payload + at) : 0;
}

// Converts a time that is not negative between scales, rounding up so that the end of the last
// sample is not cut. 1001 units at 30000 become 34 at 1000, not 33. The product is taken in 128
// bits because a 64-bit one could overflow; from must not be 0.
int64_t rescale_up(int64_t value, uint32_t to, uint32_t from)
{
    return static_cast<int64_t>((static_cast<__int128>(value) * to + from - 1) / from);
}

// Sample tables of one track.
void write_stts(Writer& w, const TrackIndex& track)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const IndexedSample& s : track.samples) {
        // Equal neighbours share one entry: durations 512, 512, 400 give the runs (2, 512) and (1,
        // 400). Order matters, so a duration that returns later starts a new run.
        if (!runs.empty() && runs.back().second == s.duration) {
            ++runs.back().first;
        } else {
            runs.push_back({1, static_cast<uint32_t>(s.duration)});
        }
    }
    const size_t box = w.open("stts", 0);
    w.u32(static_cast<uint32_t>(runs.size()));
    for (const auto& run : runs) {
        w.u32(run.first);
        w.u32(run.second);
    }
    w.close(box);
}

void write_stss(Writer& w, const TrackIndex& track)
{
    // Sample numbers count from 1. A track with samples but no sync sample still gets the box,
    // with a count of 0, since leaving it out would mean that every sample is one.
    std::vector<uint32_t> sync;
    for (size_t i = 0; i < track.samples.size(); ++i) {
        if (track.samples[i].sync) {
            sync.push_back(static_cast<uint32_t>(i + 1));
        }
    }
    if (sync.size() == track.samples.size()) {
        return;  // every sample is a sync sample
    }
    const size_t box = w.open("stss", 0);
    w.u32(static_cast<uint32_t>(sync.size()));
    for (const uint32_t number : sync) {
        w.u32(number);
    }
    w.close(box);
}

void write_ctts(Writer& w, const TrackIndex& track)
{
    bool any = false;
    bool negative = false;
    for (const IndexedSample& s : track.samples) {
        any = any || s.cts != 0;
        negative = negative || s.cts < 0;
    }
    // Without a ctts, players take each composition time as equal to the decode time, so a table
    // of zeros is not needed.
    if (!any) {
        return;
    }
    std::vector<std::pair<uint32_t, int32_t>> runs;
    for (const IndexedSample& s : track.samples) {
        if (!runs.empty() && runs.back().second == s.cts) {
            ++runs.back().first;
        } else {
            runs.push_back({1, s.cts});
        }
    }
    // Version 0 offsets are unsigned and version 1 offsets signed, so one negative offset switches
    // the whole table. The cast below keeps the two's complement bits: -512 is stored as
    // 0xfffffe00.
    const size_t box = w.open("ctts", negative ? 1 : 0);
    w.u32(static_cast<uint32_t>(runs.size()));
    for (const auto& run : runs) {
        w.u32(run.first);
        w.u32(static_cast<uint32_t>(run.second));
    }
    w.close(box);
}

void write_sdtp(Writer& w, const TrackIndex& track)
{
    const size_t box = w.open("sdtp", 0);
    // One byte for each sample and no count field: a reader takes the count from stsz.
    for (const IndexedSample& s : track.samples) {
        w.u8(s.dependency);
    }
    w.close(box);
}

void write_stsc(Writer& w, const TrackIndex& track)
{
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // first chunk (from 1), samples per chunk
    for (size_t i = 0; i < track.chunks.size(); ++i) {
        const uint32_t n = static_cast<uint32_t>(track.chunks[i].samples);
        // An entry holds until the next one's first chunk, so only changes are listed. Chunks of
        // 10, 10 and 4 samples give (1, 10) and (3, 4).
        if (entries.empty() || entries.back().second != n) {
            entries.push_back({static_cast<uint32_t>(i + 1), n});
        }
    }
    const size_t box = w.open("stsc", 0);
    w.u32(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        w.u32(e.first);
        w.u32(e.second);
        w.u32(1);  // sample description index
    }
    w.close(box);
}

void write_stsz(Writer& w, const TrackIndex& track)
{
    // When all sizes agree, the one size and the count stand for the whole table; otherwise the
    // size field is 0 and a list follows. The track must hold at least one sample, as front() is
    // read either way.
    bool same = true;
    for (const IndexedSample& s : track.samples) {
        same = same && s.size == track.samples.front().size;
    }
    const size_t box = w.open("stsz", 0);
    w.u32(same ? track.samples.front().size : 0);
    w.u32(static_cast<uint32_t>(track.samples.size()));
    if (!same) {
        for (const IndexedSample& s : track.samples) {
            w.u32(s.size);
        }
    }
    w.close(box);
}

// The stbl: the sample description byte for byte, the tables built. Any box the moov's stbl
// holds besides the tables this writes (empty in an init moov, the old ones of a classic moov
// whose index is rebuilt) is declined.
bool write_stbl(Writer& w, const unsigned char* data, size_t size, const TrackIndex& track,
                const std::vector<uint64_t>& offsets)
{
    Box stsd;
    bool haveStsd = false;
    bool sdtp = false;
    for (const Box& child : ChildBoxes(data, size)) {
        if (is(child, "stsd")) {
            stsd = child;
            haveStsd = true;
        } else if (is(child, "sdtp")) {
            sdtp = true;
        } else if (!is(child, "stts") && !is(child, "stsc") && !is(child, "stsz") && !is(child, "stco") &&
                   !is(child, "co64") && !is(child, "stss") && !is(child, "ctts")) {
            return false;
        }
    }
    if (!haveStsd) {
        return false;
    }
    const size_t box = w.open("stbl");
    w.raw(data + stsd.start, static_cast<size_t>(stsd.end - stsd.start));
    write_stts(w, track);
    write_stss(w, track);
    write_ctts(w, track);
    // Written only where the source stbl had an sdtp, so the track keeps the set of optional
    // tables it came with.
    if (sdtp) {
        write_sdtp(w, track);
    }
    write_stsc(w, track);
    write_stsz(w, track);
    const std::vector<unsigned char> chunkOffsets = chunk_offset_box(offsets);
    w.raw(chunkOffsets.data(), chunkOffsets.size());
    w.close(box);
    return true;
}

// Hands each box of data[0, size) to write (which copies or rewrites it); false when any
// write declines or the boxes do not fill data.
template <typename Write>
bool for_each_child(unsigned char* data, size_t size, Write write)
{
    ChildBoxes children(data, size);
    for (const Box& child : children) {
        if (!write(child, data + child.payload, static_cast<size_t>(child.end - child.payload))) {
            return false;
        }
    }
    return children.filled();
}

void copy_box(Writer& w, const Box& box, const unsigned char* payload)
{
    // The box's offsets count from its parent's data while payload points into memory, so step
    // back by the header's length to reach the box's first byte. This holds for headers of any
    // length.
    const size_t header = static_cast<size_t>(box.payload - box.start);
    w.raw(payload - header, static_cast<size_t>(box.end - box.start));
}

// The times of one track, in two scales that must not be mixed. presentationEnd can pass
// mediaDuration when composition offsets show samples later than they are decoded.
struct TrackTimes {
    uint32_t mediaScale = 0;
    int64_t mediaDuration = 0;
    int64_t presentationEnd = 0;  // of the sample shown last, in the media's time scale
    int64_t movieDuration = 0;  // the edit list's, in the movie's time scale
};

// Fills in the edit that starts at a media time: it lasts to the track's end, whatever it
// said before (0 in an init moov). Empty edits keep theirs. Adds up the edit list's duration.
bool fill_edit_list(unsigned char* p, size_t n, uint32_t movieScale, TrackTimes& times)
{
    if (n < 8 || p[0] > 1) {
        return false;
    }
    const bool v1 = p[0] == 1;
    // An entry is a duration, a media time and a 4-byte rate: 8 + 8 + 4 bytes in version 1, 4 + 4
    // + 4 in version 0.
    const size_t entry = v1 ? 20 : 12;
    const uint32_t count = be32(p + 4);
    // The product is taken in 64 bits so that a huge count cannot wrap round and pass the bounds
    // check.
    if (count == 0 || 8 + uint64_t(count) * entry > n) {
        return false;
    }
    bool filled = false;
    times.movieDuration = 0;
    for (uint32_t i = 0; i < count; ++i) {
        unsigned char* e = p + 8 + i * entry;
        uint64_t duration = v1 ? be64(e) : be32(e);
        // A version 0 media time goes through int32_t first, so that 0xffffffff widens to -1, the
        // mark of an empty edit, and not to 4294967295.
        const int64_t mediaTime = v1 ? static_cast<int64_t>(be64(e + 8)) : static_cast<int32_t>(be32(e + 4));
        if (mediaTime >= 0) {
            // Only one edit may show media, because it is stretched to the track's end and a
            // second would repeat samples. A start past that end would make the duration negative.
            if (filled || mediaTime > times.presentationEnd) {
                return false;
            }
            // With an end of 90000, a media time of 3000 and scales of 30000 and 1000, the edit
            // lasts 87000 * 1000 / 30000 = 2900. An empty edit of 100 before it brings the track
            // to 3000.
            duration =
                static_cast<uint64_t>(rescale_up(times.presentationEnd - mediaTime, movieScale, times.mediaScale));
            if (!v1 && duration > UINT32_MAX) {
                return false;
            }
            v1 ? put64(e, duration) : put32(e, static_cast<uint32_t>(duration));
            filled = true;
        } else if (mediaTime != -1) {
            return false;
        }
        times.movieDuration += static_cast<int64_t>(duration);
    }
    return filled;
}

bool write_trak(Writer& w, unsigned char* data, size_t size, uint32_t movieScale, const TrackIndex& track,
                const std::vector<uint64_t>& offsets, int64_t& movieDuration)
{
    Box mdia, mdhd, edts, elst;
    TrackTimes times;
    if (!find_box(data, size, "mdia", mdia) ||
        !find_box(data + mdia.payload, static_cast<size_t>(mdia.end - mdia.payload), "mdhd", mdhd)) {
        return false;
    }
    unsigned char* mdhdPayload = data + mdia.payload + mdhd.payload;
    const size_t mdhdSize = static_cast<size_t>(mdhd.end - mdhd.payload);
    times.mediaScale = timescale_of(mdhdPayload, mdhdSize);
    for (const IndexedSample& s : track.samples) {
        // mediaDuration is still this sample's decode time here. With durations of 1000 and
        // offsets 1000, 2000, 0 the ends are 2000, 4000 and 3000, so presentationEnd is 4000 while
        // mediaDuration reaches 3000.
        const int64_t end = times.mediaDuration + s.cts + s.duration;
        times.presentationEnd = end > times.presentationEnd ? end : times.presentationEnd;
        times.mediaDuration += s.duration;
    }
    // A zero scale must be refused before the rescaling below divides by it. The new duration goes
    // into the caller's buffer, from which mdhd is copied later.
    if (times.mediaScale == 0 || !set_duration(mdhdPayload, mdhdSize, 16, 24, static_cast<uint64_t>(times.mediaDuration))) {
        return false;
    }
    // Settled before the walk, because tkhd needs the edit list's total wherever edts stands in
    // the trak, and because the filled-in edits are then copied with it.
    if (find_box(data, size, "edts", edts)) {
        unsigned char* e = data + edts.payload;
        if (!find_box(e, static_cast<size_t>(edts.end - edts.payload), "elst", elst) ||
            !fill_edit_list(e + elst.payload, static_cast<size_t>(elst.end - elst.payload), movieScale, times)) {
            return false;
        }
    } else {
        times.movieDuration = rescale_up(times.presentationEnd, movieScale, times.mediaScale);
    }
    // Keeps the longest track so far; classic_moov passes the same variable to every trak.
    movieDuration = times.movieDuration > movieDuration ? times.movieDuration : movieDuration;

    const size_t box = w.open("trak");
    const bool ok = for_each_child(data, size, [&](const Box& child, unsigned char* p, size_t n) {
        if (is(child, "tkhd")) {
            // tkhd has a track ID and a reserved word before its duration where mdhd has a time
            // scale, so the field lies 4 bytes further on, at 20 or 28.
            if (!set_duration(p, n, 20, 28, static_cast<uint64_t>(times.movieDuration))) {
                return false;
            }
        } else if (is(child, "mdia")) {
            // mdia and minf are opened anew instead of copied, since the rebuilt stbl inside
            // changes their sizes.
            const size_t mdiaBox = w.open("mdia");
            const bool mdiaOk = for_each_child(p, n, [&](const Box& c, unsigned char* q, size_t m) {
                if (!is(c, "minf")) {
                    copy_box(w, c, q);
                    return true;
                }
                const size_t minfBox = w.open("minf");
                const bool minfOk = for_each_child(q, m, [&](const Box& d, unsigned char* r, size_t k) {
                    if (is(d, "stbl")) {
                        return write_stbl(w, r, k, track, offsets);
                    }
                    copy_box(w, d, r);
                    return true;
                });
                w.close(minfBox);
                return minfOk;
            });
            w.close(mdiaBox);
            return mdiaOk;
        }
        copy_box(w, child, p);
        return true;
    });
    w.close(box);
    return ok;
}

}  // namespace

std::vector<unsigned char> chunk_offset_box(const std::vector<uint64_t>& offsets)
{
    // A single offset above 4294967295 moves them all to 8 bytes, as one box has one entry width.
    // The box takes 16 bytes plus 4 or 8 for each chunk, so moving the chunks can change the
    // moov's size.
    bool large = false;
    for (const uint64_t offset : offsets) {
        large = large || offset > UINT32_MAX;
    }
    Writer w;
    const size_t box = w.open(large ? "co64" : "stco", 0);
    w.u32(static_cast<uint32_t>(offsets.size()));
    for (const uint64_t offset : offsets) {
        large ? w.u64(offset) : w.u32(static_cast<uint32_t>(offset));
    }
    w.close(box);
    return w.bytes;
}

std::vector<unsigned char> classic_moov(const FragmentIndex& index,
                                        const std::vector<std::vector<uint64_t>>& chunkOffsets)
{
    // A copy to fill in: the durations are written into the init moov's own boxes.
    std::vector<unsigned char> moov = index.moov;
    // index.moov must be the whole box with an 8-byte header; offsets below count from its
    // payload. Comparing the size field with the buffer also refuses a moov that uses the 64-bit
    // size form.
    unsigned char* data = moov.data() + 8;
    const size_t size = moov.size() - 8;
    Box mvhd;
    if (be32(moov.data()) != moov.size() || !find_box(data, size, "mvhd", mvhd)) {
        return {};
    }
    unsigned char* mvhdPayload = data + mvhd.payload;
    const size_t mvhdSize = static_cast<size_t>(mvhd.end - mvhd.payload);
    const uint32_t movieScale = timescale_of(mvhdPayload, mvhdSize);
    if (movieScale == 0) {
        return {};
    }
    Writer w;
    const size_t box = w.open("moov");
    size_t mvhdAt = 0;
    size_t trak = 0;
    int64_t movieDuration = 0;
    const bool ok = for_each_child(data, size, [&](const Box& child, unsigned char* p, size_t n) {
        // mvex announces fragments, which the classic file no longer has.
        if (is(child, "mvex")) {
            return true;
        }
        if (is(child, "trak")) {
            // Traks are matched to index.tracks and chunkOffsets by position, not by track ID, so
            // all three must keep the same order. Each chunk needs exactly one offset.
            if (trak >= index.tracks.size() || trak >= chunkOffsets.size() ||
                chunkOffsets[trak].size() != index.tracks[trak].chunks.size()) {
                return false;
            }
            ++trak;
            return write_trak(w, p, n, movieScale, index.tracks[trak - 1], chunkOffsets[trak - 1], movieDuration);
        }
        if (is(child, "mvhd")) {
            // Where mvhd's payload will lie in the output, noted before the copy. It is past 0
            // whenever an mvhd was copied, as the moov header comes first, so 0 can stand for
            // none.
            mvhdAt = w.bytes.size() + static_cast<size_t>(child.payload - child.start);
        }
        copy_box(w, child, p);
        return true;
    });
    w.close(box);
    // The movie lasts as long as its longest track, known once every trak is written.
    if (!ok || trak != index.tracks.size() || mvhdAt == 0 ||
        !set_duration(w.bytes.data() + mvhdAt, mvhdSize, 16, 24, static_cast<uint64_t>(movieDuration))) {
        return {};
    }
    return w.bytes;
}
