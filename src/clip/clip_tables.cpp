/*
 * Makes the bytes that one file's samples add to a clip track's sample tables: entries only,
 * without box headers or counts. part_table picks the table; its timing entries come from
 * part_clip_dts and part_clip_cts, which move file times onto the clip's timeline, and both chunk
 * tables split samples by starts_chunk, so their chunk numbers agree. Nothing is kept between
 * calls, so the same plan and index give the same bytes each time.
 */
#include "clip/clip_tables.h"

namespace {

// Most significant byte first, as MP4 stores integers: 258 is written 00 00 01 02.
void put32(std::vector<unsigned char>& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(v >> shift));
    }
}

void put64(std::vector<unsigned char>& out, uint64_t v)
{
    put32(out, static_cast<uint32_t>(v >> 32));
    put32(out, static_cast<uint32_t>(v));
}

// A time of the file's track in the clip track's scale, rounded to the nearest tick.
int64_t rescale(int64_t value, uint32_t to, uint32_t from)
{
    if (to == from) {
        return value;
    }
    // 128 bits, because a long time multiplied by a time scale can pass 64.
    const __int128 scaled = static_cast<__int128>(value) * to;
    const __int128 half = from / 2;
    // Division truncates towards zero, so half is added away from it: 5 ticks from scale 3000 to
    // 1000 give 6500 / 3000 = 2, and -5 gives -2.
    return static_cast<int64_t>(scaled >= 0 ? (scaled + half) / from : (scaled - half) / from);
}

// A run-length table: (count, value) entries.
template <typename Value>
void runs(std::vector<unsigned char>& out, size_t count, Value value)
{
    // Values 3000, 3000, 3003 become (2, 3000), (1, 3003). A run of 0 means nothing is pending, so
    // no samples write no entry.
    uint32_t run = 0;
    int64_t current = 0;
    for (size_t i = 0; i < count; ++i) {
        const int64_t v = value(i);
        if (run > 0 && v == current) {
            ++run;
            continue;
        }
        if (run > 0) {
            put32(out, run);
            // A negative composition offset keeps its two's complement bits: -512 is written FF FF
            // FE 00.
            put32(out, static_cast<uint32_t>(current));
        }
        run = 1;
        current = v;
    }
    if (run > 0) {
        put32(out, run);
        put32(out, static_cast<uint32_t>(current));
    }
}

// A chunk has one offset and one description, so it ends where bytes stop being adjacent or the
// description changes: after 50 bytes at 100, a sample at 150 continues it and one at 160 does
// not. The part's first sample is settled before j - 1 is looked at.
bool starts_chunk(const MovieTrack& source, const ClipTrackPart& part, size_t j)
{
    if (j == part.first) {
        return true;
    }
    const MovieSample& before = source.samples[j - 1];
    const MovieSample& s = source.samples[j];
    return s.offset != before.offset + before.size || s.description != before.description;
}

}  // namespace

uint32_t clip_table_entry_bytes(ClipTable table, bool largeOffsets)
{
    switch (table) {
    case ClipTable::kStts:
    case ClipTable::kCtts:
        return 8;
    case ClipTable::kStsc:
        return 12;
    case ClipTable::kChunkOffsets:
        return largeOffsets ? 8 : 4;
    case ClipTable::kStss:
    case ClipTable::kStsz:
        return 4;
    }
    return 4;
}

// Times are measured from the part's first sample, not summed sample by sample, so rounding does
// not build up: from scale 30000 to 1000, distances 1001, 2002, 3003 give 33, 67, 100. j must not
// be below part.first, as the subtraction is unsigned.
int64_t part_clip_dts(const ClipTrack& track, const ClipTrackPart& part, const MovieTrack& source, size_t j)
{
    if (j - part.first < part.preRoll) {
        return part.clipDts + static_cast<int64_t>(j - part.first);
    }
    return part.clipDts - part.preRollShift +
           rescale(source.samples[j].dts - source.samples[part.first].dts, track.timescale, part.fileScale);
}

int64_t part_clip_cts(const ClipTrack& track, const ClipTrackPart& part, const MovieTrack& source, size_t j)
{
    if (j - part.first < part.preRoll) {
        return 0;
    }
    const int64_t from = source.samples[j].dts - source.samples[part.first].dts;
    // The difference of two rounded times, so that decode time plus offset lands on the rounded
    // composition time. From scale 30000 to 1000, a distance and offset of 1001 each give 67 - 33
    // = 34, where rounding the offset alone would give 33.
    return track.composedLater + rescale(from + source.samples[j].cts, track.timescale, part.fileScale) -
           rescale(from, track.timescale, part.fileScale);
}

std::vector<unsigned char> part_table(ClipTable table, const ClipTrack& track, const ClipTrackPart& part,
                                      const ClipFilePart& filePart, const MovieTrack& source, int64_t mdatPayloadAt,
                                      bool largeOffsets)
{
    std::vector<unsigned char> out;
    const size_t count = part.last - part.first;
    switch (table) {
    case ClipTable::kStts:
        runs(out, count, [&](size_t i) {
            const size_t j = part.first + i;
            // An stts entry holds the time to the next sample; the part's last has none here, so
            // it lasts until clipDtsEnd.
            const int64_t next = j + 1 < part.last ? part_clip_dts(track, part, source, j + 1) : part.clipDtsEnd;
            return next - part_clip_dts(track, part, source, j);
        });
        break;
    case ClipTable::kCtts:
        runs(out, count, [&](size_t i) { return part_clip_cts(track, part, source, part.first + i); });
        break;
    case ClipTable::kStss:
        for (size_t i = 0; i < count; ++i) {
            if (source.samples[part.first + i].sync) {
                // Sample numbers count from 1 over the whole clip track: with sampleBase 100, the
                // part's first is 101.
                put32(out, part.sampleBase + static_cast<uint32_t>(i) + 1);
            }
        }
        break;
    case ClipTable::kStsz:
        for (size_t i = 0; i < count; ++i) {
            put32(out, source.samples[part.first + i].size);
        }
        break;
    case ClipTable::kStsc: {
        uint32_t chunk = part.chunkBase;
        // No chunk has 0 samples, so the part's first chunk gets an entry whatever the part before
        // ended with.
        uint32_t lastSamples = 0, lastDescription = 0;
        for (size_t j = part.first; j < part.last;) {
            size_t k = j + 1;
            while (k < part.last && !starts_chunk(source, part, k)) {
                ++k;
            }
            const uint32_t samples = static_cast<uint32_t>(k - j);
            // Descriptions are numbered from 1 in the file, hence the - 1 to index the map to the
            // clip's numbers.
            const uint32_t description = part.descriptions[source.samples[j].description - 1];
            ++chunk;
            // An entry holds until the next one, so only changes are written: chunks of 5, 5 and 3
            // samples from chunkBase 0 give entries for chunks 1 and 3.
            if (samples != lastSamples || description != lastDescription) {
                put32(out, chunk);
                put32(out, samples);
                put32(out, description);
                lastSamples = samples;
                lastDescription = description;
            }
            j = k;
        }
        break;
    }
    case ClipTable::kChunkOffsets:
        for (size_t j = part.first; j < part.last; ++j) {
            if (!starts_chunk(source, part, j)) {
                continue;
            }
            // The sample keeps its distance from the span's start: payload at 1000, spanAt 500,
            // spanStart 2000 and a sample at 2300 give 1800.
            const int64_t at = mdatPayloadAt + filePart.spanAt + source.samples[j].offset - filePart.spanStart;
            largeOffsets ? put64(out, static_cast<uint64_t>(at)) : put32(out, static_cast<uint32_t>(at));
        }
        break;
    }
    return out;
}
