/*
 * Reads a finished MP4's moov into per-track lists of samples and chunks, and merges all the
 * chunks into the byte spans of the file they occupy. read_classic_index finds ftyp and moov,
 * passes each trak through read_trak to read_tables, and then calls span_chunks. index_within
 * checks those spans against a file length, while cut_index_to shortens the lists to what a given
 * length still holds and builds the spans again. The tables are taken only when they agree on the
 * number of samples, since later steps index samples by the chunks' counts without checking.
 */
#include "mp4/classic_index.h"

#include <algorithm>
#include <cstring>

#include "mp4/boxes.h"

namespace {

// A view into the caller's bytes, valid only as long as they are. found tells a missing box from
// one with an empty payload.
struct Payload {
    const unsigned char* p = nullptr;
    size_t size = 0;
    bool found = false;
};

Payload child(const unsigned char* data, size_t size, const char* type)
{
    Box box;
    if (!find_box(data, size, type, box)) {
        return {};
    }
    return {data + box.payload, static_cast<size_t>(box.end - box.payload), true};
}

// A full box's entry count and its entries of `entry` bytes: false when they do not fit.
bool entries(const Payload& box, size_t headerBytes, size_t entry, uint32_t& count)
{
    if (box.size < headerBytes) {
        return false;
    }
    // The count is the last field of the header, so headerBytes is 8 for most tables and 12 for
    // stsz.
    count = be32(box.p + headerBytes - 4);
    // Dividing the room avoids an overflowing product: 24 bytes with a header of 8 and entries of
    // 8 hold at most 2. An entry size of 0 means no list follows.
    return entry == 0 || count <= (box.size - headerBytes) / entry;
}

// The sample tables of one stbl into track: false when one is missing, does not fit, or
// they disagree.
bool read_tables(const unsigned char* stbl, size_t size, TrackIndex& track)
{
    const Payload stsz = child(stbl, size, "stsz");
    const Payload stsc = child(stbl, size, "stsc");
    const Payload stts = child(stbl, size, "stts");
    const Payload stco = child(stbl, size, "stco");
    const Payload co64 = child(stbl, size, "co64");
    // Exactly one of stco and co64 must be there, so both and neither are refused alike. The 12
    // bytes of stsz are needed before its fixed size is read below.
    if (!stsz.found || !stsc.found || !stts.found || stco.found == co64.found || stsz.size < 12) {
        return false;
    }
    const uint32_t fixedSize = be32(stsz.p + 4);
    uint32_t count = 0;
    // A non-zero fixed size applies to every sample and no list of sizes follows; with 0 each
    // sample has its own 4-byte size.
    if (!entries(stsz, 12, fixedSize == 0 ? 4 : 0, count) || count == 0) {
        return false;
    }
    track.samples.assign(count, IndexedSample{});
    for (uint32_t i = 0; i < count; ++i) {
        track.samples[i].size = fixedSize != 0 ? fixedSize : be32(stsz.p + 12 + 4 * size_t(i));
        // Without an stss box every sample is a sync sample, so that is the starting state.
        track.samples[i].sync = true;
    }
    uint32_t runs = 0;
    if (!entries(stts, 8, 8, runs)) {
        return false;
    }
    size_t s = 0;
    for (uint32_t r = 0; r < runs; ++r) {
        const uint32_t n = be32(stts.p + 8 + 8 * size_t(r));
        const uint32_t delta = be32(stts.p + 12 + 8 * size_t(r));
        // s never exceeds count, so the subtraction cannot wrap, and a run cannot write past the
        // samples.
        if (n > count - s) {
            return false;
        }
        for (uint32_t k = 0; k < n; ++k) {
            // Runs of (3, 512) and (1, 500) give four samples lasting 512, 512, 512 and 500.
            track.samples[s++].duration = delta;
        }
    }
    if (s != count) {
        return false;
    }
    if (const Payload ctts = child(stbl, size, "ctts"); ctts.found) {
        if (!entries(ctts, 8, 8, runs)) {
            return false;
        }
        s = 0;
        for (uint32_t r = 0; r < runs; ++r) {
            const uint32_t n = be32(ctts.p + 8 + 8 * size_t(r));
            // The offset is read as signed whatever the box's version: FFFFFE00 (hex) becomes
            // -512.
            const int32_t offset = static_cast<int32_t>(be32(ctts.p + 12 + 8 * size_t(r)));
            if (n > count - s) {
                return false;
            }
            for (uint32_t k = 0; k < n; ++k) {
                track.samples[s++].cts = offset;
            }
        }
    }
    if (const Payload stss = child(stbl, size, "stss"); stss.found) {
        uint32_t keys = 0;
        if (!entries(stss, 8, 4, keys)) {
            return false;
        }
        // Once the box is there only the samples it lists are sync, so the default is cleared
        // first; an empty list leaves none.
        for (IndexedSample& sample : track.samples) {
            sample.sync = false;
        }
        for (uint32_t k = 0; k < keys; ++k) {
            const uint32_t number = be32(stss.p + 8 + 4 * size_t(k));
            // Sample numbers count from 1, hence the refusal of 0 and the - 1 below.
            if (number == 0 || number > count) {
                return false;
            }
            track.samples[number - 1].sync = true;
        }
    }
    if (const Payload sdtp = child(stbl, size, "sdtp"); sdtp.found) {
        // This box has no count of its own: after version and flags comes one byte a sample, kept
        // undecoded.
        if (sdtp.size < 4 + size_t(count)) {
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            track.samples[i].dependency = sdtp.p[4 + i];
        }
    }
    const bool wide = co64.found;
    const Payload& offsets = wide ? co64 : stco;
    uint32_t chunks = 0;
    if (!entries(offsets, 8, wide ? 8 : 4, chunks) || chunks == 0) {
        return false;
    }
    uint32_t stscEntries = 0;
    // The first run must start at chunk 1, or the chunks before it would have no sample count.
    if (!entries(stsc, 8, 12, stscEntries) || stscEntries == 0 || be32(stsc.p + 8) != 1) {
        return false;
    }
    track.chunks.clear();
    size_t placed = 0;
    for (uint32_t e = 0; e < stscEntries; ++e) {
        const uint32_t first = be32(stsc.p + 8 + 12 * size_t(e));
        const uint32_t perChunk = be32(stsc.p + 12 + 12 * size_t(e));
        // A run lasts until the chunk before the next run's first, and the last one to the final
        // chunk. With 6 chunks, (1, 5) and (4, 2) put 5 samples in each of chunks 1 to 3 and 2 in
        // each of 4 to 6, 21 in all.
        const uint32_t last = e + 1 < stscEntries ? be32(stsc.p + 8 + 12 * size_t(e + 1)) - 1 : chunks;
        // Runs must follow on without a gap or a step back. A next run starting at 0 makes last
        // wrap to the largest value, and last + 1 is then 0, which is refused here too.
        if (first == 0 || first > last + 1 || last > chunks || first != track.chunks.size() + 1) {
            return false;
        }
        for (uint32_t c = first; c <= last; ++c) {
            const size_t at = 8 + (wide ? 8 : 4) * size_t(c - 1);
            const uint64_t offset = wide ? be64(offsets.p + at) : be32(offsets.p + at);
            // The offset must fit the signed type it is stored in, and the chunk may not claim
            // more samples than are still unplaced.
            if (offset > uint64_t(INT64_MAX) || perChunk > count - placed) {
                return false;
            }
            track.chunks.push_back({perChunk, static_cast<int64_t>(offset)});
            placed += perChunk;
        }
    }
    if (placed != count) {
        return false;
    }
    for (size_t c = 1; c < track.chunks.size(); ++c) {
        if (track.chunks[c].offset < track.chunks[c - 1].offset) {
            return false;  // a copy of it in its order needs its chunks in file order
        }
    }
    return true;
}

bool read_trak(const unsigned char* trak, size_t size, TrackIndex& track)
{
    const Payload tkhd = child(trak, size, "tkhd");
    const Payload mdia = child(trak, size, "mdia");
    if (!tkhd.found || tkhd.size < 4 || !mdia.found) {
        return false;
    }
    // The track ID follows the creation and modification times, which take 8 bytes each in version
    // 1 and 4 in version 0: 4 + 16 = 20, or 4 + 8 = 12.
    const size_t idAt = tkhd.p[0] == 1 ? 20 : 12;
    if (tkhd.size < idAt + 4) {
        return false;
    }
    track.id = be32(tkhd.p + idAt);
    const Payload hdlr = child(mdia.p, mdia.size, "hdlr");
    const Payload minf = child(mdia.p, mdia.size, "minf");
    if (!hdlr.found || hdlr.size < 12 || !minf.found) {
        return false;
    }
    // The handler type stands after version, flags and one 4-byte field.
    track.audio = std::memcmp(hdlr.p + 8, "soun", 4) == 0;
    const Payload stbl = child(minf.p, minf.size, "stbl");
    return stbl.found && read_tables(stbl.p, stbl.size, track);
}

// A chunk's samples lie back to back, so its end is its offset plus their sizes. firstSample is
// the index of its first sample in the whole track; callers get it by adding up the counts of the
// chunks before.
int64_t chunk_end(const TrackIndex& track, size_t chunk, size_t firstSample)
{
    int64_t end = track.chunks[chunk].offset;
    for (size_t s = 0; s < track.chunks[chunk].samples; ++s) {
        end += track.samples[firstSample + s].size;
    }
    return end;
}

void span_chunks(FragmentIndex& index)
{
    std::vector<ByteSpan> ranges;
    for (const TrackIndex& track : index.tracks) {
        size_t first = 0;
        for (size_t c = 0; c < track.chunks.size(); ++c) {
            const int64_t end = chunk_end(track, c, first);
            ranges.push_back({track.chunks[c].offset, end - track.chunks[c].offset});
            first += track.chunks[c].samples;
        }
    }
    // Chunks of different tracks interleave in the file, so they are ordered by offset before
    // neighbours can be merged.
    std::sort(ranges.begin(), ranges.end(), [](const ByteSpan& a, const ByteSpan& b) { return a.offset < b.offset; });
    index.spans.clear();
    for (const ByteSpan& r : ranges) {
        // Ranges that touch or overlap become one: 100 to 150, 150 to 180 and 200 to 260 give
        // spans of 80 bytes at 100 and 60 bytes at 200.
        if (!index.spans.empty() && r.offset <= index.spans.back().offset + index.spans.back().bytes) {
            ByteSpan& last = index.spans.back();
            // The larger end wins, so a range lying wholly inside the span does not shorten it.
            last.bytes = std::max(last.bytes, r.offset + r.bytes - last.offset);
        } else {
            index.spans.push_back(r);
        }
    }
}

}  // namespace

// Returns 1 when the index was read, 0 when the file has no usable one, and the negative value of
// file.size() when that fails. After 0 the index may be partly filled.
int read_classic_index(File& file, FragmentIndex& index)
{
    index = FragmentIndex{};
    const int64_t fileBytes = file.size();
    if (fileBytes < 0) {
        return static_cast<int>(fileBytes);
    }
    Box moovBox;
    bool haveMoov = false;
    // The walk ends at the first moov, so ftyp counts only when it comes before it.
    for (const Box& box : ChildBoxes(file, 0, fileBytes)) {
        if (is(box, "ftyp") && index.ftyp.empty()) {
            index.ftyp = read_whole_box(file, box);
        } else if (is(box, "moov")) {
            moovBox = box;
            haveMoov = true;
            break;
        }
    }
    if (index.ftyp.empty() || !haveMoov || (index.moov = read_whole_box(file, moovBox)).empty()) {
        return 0;
    }
    const unsigned char* data = index.moov.data() + 8;
    const size_t size = index.moov.size() - 8;
    for (const Box& box : ChildBoxes(data, size)) {
        if (is(box, "trak")) {
            TrackIndex track;
            if (!read_trak(data + box.payload, static_cast<size_t>(box.end - box.payload), track)) {
                // One unreadable track refuses the whole index, so no track is dropped silently.
                return 0;
            }
            index.tracks.push_back(std::move(track));
        }
    }
    if (index.tracks.empty()) {
        return 0;
    }
    span_chunks(index);
    return 1;
}

bool index_within(const FragmentIndex& index, int64_t fileBytes)
{
    for (const ByteSpan& span : index.spans) {
        // A span that ends exactly at fileBytes is still within.
        if (span.offset < 0 || span.offset + span.bytes > fileBytes) {
            return false;
        }
    }
    return true;
}

// Keeps the leading samples of each track that end within fileBytes. On false some track would
// keep none; tracks before it are already cut and the spans are not rebuilt, so the index must not
// be used then. The moov bytes stay as read.
bool cut_index_to(FragmentIndex& index, int64_t fileBytes)
{
    for (TrackIndex& track : index.tracks) {
        size_t kept = 0;
        std::vector<IndexedChunk> chunks;
        for (const IndexedChunk& chunk : track.chunks) {
            int64_t at = chunk.offset;
            size_t inChunk = 0;
            // kept is both the number of samples retained and the index of the next one. With
            // fileBytes 1000, a chunk at 900 with samples of 60 and 60 keeps only the first: it
            // ends at 960, the second would end at 1020.
            while (inChunk < chunk.samples && at + track.samples[kept].size <= fileBytes) {
                at += track.samples[kept].size;
                ++inChunk;
                ++kept;
            }
            if (inChunk > 0) {
                chunks.push_back({inChunk, chunk.offset});
            }
            // Nothing after the first lost sample is kept, even if it would fit, because samples
            // are matched to chunks by position and a gap would shift the rest.
            if (inChunk < chunk.samples) {
                break;
            }
        }
        if (kept == 0) {
            return false;
        }
        track.samples.resize(kept);
        track.chunks = std::move(chunks);
    }
    // The spans still describe the uncut chunks until they are rebuilt here.
    span_chunks(index);
    return true;
}
