// Every reader of MP4 boxes on files that lie: cut off anywhere, boxes too large or too small
// for their parent, sizes that would never advance a walk, 64-bit sizes, counts larger than
// their payload, and every byte of a small fragmented file turned to 0x00 or 0xff. Each
// reader must come back with an answer that stays inside the file: run under the asan leg,
// a read past any buffer fails the test.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "finish/in_place_finish.h"
#include "mp4/boxes.h"
#include "mp4/classic_index.h"
#include "mp4/classic_moov.h"
#include "mp4/fragment_index.h"
#include "mp4/growing_duration.h"
#include "mp4/layout.h"
#include "mp4/memory_file.h"
#include "mp4/movie_samples.h"
#include "mp4/room_ahead.h"
#include "mp4/track_fragment.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put(Bytes& b, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i) {
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    }
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes box(const char* type, const Bytes& payload)
{
    Bytes b;
    put(b, 8 + payload.size(), 4);
    b.insert(b.end(), type, type + 4);
    return b + payload;
}

Bytes full(const char* type, uint32_t versionAndFlags, const Bytes& fields)
{
    Bytes p;
    put(p, versionAndFlags, 4);
    return box(type, p + fields);
}

Bytes u32s(const std::vector<uint32_t>& values)
{
    Bytes b;
    for (const uint32_t v : values) {
        put(b, v, 4);
    }
    return b;
}

Bytes zeros(size_t n)
{
    return Bytes(n, 0);
}

// AAC LC, 48 kHz, stereo: the sample entry and its esds, as a muxer writes them.
Bytes aac_entry()
{
    Bytes esds;
    put(esds, 0, 4);  // version, flags
    const Bytes config = {0x05, 0x02, 0x11, 0x90};
    Bytes decoder = {0x04, static_cast<unsigned char>(13 + config.size()), 0x40, 0x15};
    decoder = decoder + zeros(11) + config;
    Bytes es = {0x03, static_cast<unsigned char>(3 + decoder.size() + 3), 0, 1, 0};
    es = es + decoder + Bytes{0x06, 0x01, 0x02};
    esds = esds + es;
    Bytes entry = zeros(6);
    put(entry, 1, 2);                 // data reference index
    entry = entry + zeros(8);         // version 0, revision, vendor
    put(entry, 2, 2);                 // channels
    put(entry, 16, 2);                // sample size
    put(entry, 0, 4);                 // compression id, packet size
    put(entry, uint64_t(48000) << 16, 4);
    return box("mp4a", entry + box("esds", esds));
}

Bytes trak(uint32_t id, const char* handler, uint32_t timescale, const Bytes& entry)
{
    const Bytes tkhd = full("tkhd", 3, u32s({0, 0, id, 0, 0}) + zeros(60));
    const Bytes edts = box("edts", full("elst", 0, u32s({1, 0, 0, 0x10000})));
    const Bytes mdhd = full("mdhd", 0, u32s({0, 0, timescale, 0, 0}));
    Bytes hdlrFields = u32s({0});
    hdlrFields.insert(hdlrFields.end(), handler, handler + 4);
    const Bytes hdlr = full("hdlr", 0, hdlrFields + zeros(13));
    const Bytes stbl = box("stbl", full("stsd", 0, u32s({1}) + entry) + full("stts", 0, u32s({0})) +
                                       full("stsc", 0, u32s({0})) + full("stsz", 0, u32s({0, 0})) +
                                       full("stco", 0, u32s({0})));
    const Bytes minf = box("minf", box("dinf", full("dref", 0, u32s({1}) + full("url ", 1, {}))) + stbl);
    return box("trak", tkhd + edts + box("mdia", mdhd + hdlr + minf));
}

struct Sample {
    uint32_t size, duration, flags;
};

// One traf of a moof whose data starts dataOffset bytes after the moof's start.
Bytes traf(uint32_t id, uint64_t decodeTime, uint32_t dataOffset, const std::vector<Sample>& samples)
{
    Bytes runFields = u32s({static_cast<uint32_t>(samples.size()), dataOffset});
    for (const Sample& s : samples) {
        runFields = runFields + u32s({s.duration, s.size, s.flags});
    }
    return box("traf", full("tfhd", 0x020000, u32s({id})) + full("tfdt", 0, u32s({static_cast<uint32_t>(decodeTime)})) +
                           full("trun", 0x000701, runFields));
}

constexpr uint32_t kKey = 0x02000000;
constexpr uint32_t kNonKey = 0x01010000;

// A fragment: moof and mdat, video samples then audio ones.
Bytes fragment(uint32_t number, uint64_t videoTime, uint64_t audioTime)
{
    const std::vector<Sample> video = {{40, 512, kKey}, {20, 512, kNonKey}};
    const std::vector<Sample> audio = {{10, 1024, kKey}, {12, 1024, kKey}};
    // The moof's size does not depend on its offsets: built once to measure it.
    auto moof = [&](uint32_t size) {
        return box("moof", full("mfhd", 0, u32s({number})) + traf(1, videoTime, size + 8, video) +
                               traf(2, audioTime, size + 8 + 60, audio));
    };
    const Bytes m = moof(static_cast<uint32_t>(moof(0).size()));
    Bytes data;
    for (int i = 0; i < 82; ++i) {
        data.push_back(static_cast<unsigned char>(number * 16 + i));
    }
    return m + box("mdat", data);
}

// A recording's file as the library writes one: room for the index first, ftyp, the init
// moov with a video and an AAC track, two fragments of each.
Bytes recording_file()
{
    const Bytes ftyp = box("ftyp", Bytes{'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'});
    const Bytes avc = box("avc1", zeros(78) + box("avcC", {1, 0x42, 0, 0x1e, 0xff, 0xe0, 0}));
    const Bytes mvhd = full("mvhd", 0, u32s({0, 0, 1000, 0, 0x10000}) + zeros(72) + u32s({3}));
    const Bytes mvex = box("mvex", full("trex", 0, u32s({1, 1, 0, 0, 0})) + full("trex", 0, u32s({2, 1, 0, 0, 0})));
    const Bytes moov = box("moov", mvhd + trak(1, "vide", 12800, avc) + trak(2, "soun", 48000, aac_entry()) + mvex);
    return box("free", zeros(2048 - 8)) + ftyp + moov + fragment(1, 0, 0) + fragment(2, 1024, 2048);
}

// Where each box of bytes lies, children of the containers the readers walk included.
struct Placed {
    size_t start, end;
    size_t parentEnd;
};

void place(const Bytes& bytes, size_t from, size_t to, std::vector<Placed>& out)
{
    static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "mvex",
                                              "moof", "traf", "edts", "dinf"};
    // A sample description's entries follow its count; an audio entry's boxes, its 28 bytes.
    static const std::pair<const char*, size_t> kHeaded[] = {{"stsd", 8}, {"mp4a", 28}, {"avc1", 78}};
    Box b;
    for (size_t at = from; box_in(bytes.data(), to, at, b); at = static_cast<size_t>(b.end)) {
        out.push_back({at, static_cast<size_t>(b.end), to});
        for (const char* container : kContainers) {
            if (is(b, container)) {
                place(bytes, static_cast<size_t>(b.payload), static_cast<size_t>(b.end), out);
            }
        }
        for (const auto& headed : kHeaded) {
            if (is(b, headed.first) && static_cast<size_t>(b.payload) + headed.second <= static_cast<size_t>(b.end)) {
                place(bytes, static_cast<size_t>(b.payload) + headed.second, static_cast<size_t>(b.end), out);
            }
        }
    }
}

std::vector<Placed> placed(const Bytes& bytes)
{
    std::vector<Placed> out;
    place(bytes, 0, bytes.size(), out);
    return out;
}

void set32(Bytes& bytes, size_t at, uint64_t v)
{
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
}

void set64(Bytes& bytes, size_t at, uint64_t v)
{
    set32(bytes, at, v >> 32);
    set32(bytes, at + 4, v & 0xffffffff);
}

struct Variant {
    std::string name;
    Bytes bytes;
};

// The recording's file made to lie, one way at a time.
std::vector<Variant> lying_files(const Bytes& good)
{
    std::vector<Variant> out;
    for (size_t cut = 0; cut < good.size(); ++cut) {
        out.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut)});
    }
    const std::vector<Placed> boxes = placed(good);
    for (const Placed& p : boxes) {
        const std::string at = " at " + std::to_string(p.start);
        const uint64_t size = p.end - p.start;
        const std::vector<std::pair<std::string, uint64_t>> sizes = {
            {"size 0 (to its parent's end)", 0}, {"size 7", 7}, {"size 8, never advancing past its header", 8},
            {"one byte past its parent", p.parentEnd - p.start + 1}, {"size 0xffffffff", 0xffffffff},
            {"its parent's size", p.parentEnd - p.start}, {"one byte larger", size + 1}, {"one byte smaller", size - 1},
        };
        for (const auto& s : sizes) {
            Variant v{"box" + at + ": " + s.first, good};
            set32(v.bytes, p.start, s.second);
            out.push_back(v);
        }
        if (size >= 16) {
            for (const uint64_t large : {uint64_t(0), uint64_t(8), uint64_t(15), uint64_t(16), size, size + 8,
                                         uint64_t(INT64_MAX), UINT64_MAX}) {
                Variant v{"box" + at + ": 64-bit size " + std::to_string(large), good};
                set32(v.bytes, p.start, 1);
                set64(v.bytes, p.start + 8, large);
                out.push_back(v);
            }
        }
    }
    // Counts and versions that promise more than the payload holds.
    struct Field {
        const char* box;
        size_t offset;  // from the box's start
        uint32_t value;
        const char* what;
    };
    for (const Field& f : {Field{"trun", 12, 0xffffffff, "trun sample count 2^32-1"},
                           Field{"trun", 12, 1u << 24, "trun sample count 2^24"},
                           Field{"trun", 8, 0x01000000, "trun version 1"},
                           Field{"trun", 8, 0x000001, "trun without per-sample fields"},
                           Field{"tfhd", 8, 0x00003b, "tfhd promising every optional field"},
                           Field{"tfdt", 8, 0x01000000, "tfdt version 1 with a 32-bit time"},
                           Field{"tfdt", 12, 0xffffffff, "tfdt far ahead"},
                           Field{"elst", 12, 0xffffffff, "elst entry count 2^32-1"},
                           Field{"elst", 8, 0x01000000, "elst version 1"},
                           Field{"mdhd", 8, 0x01000000, "mdhd version 1"},
                           Field{"tkhd", 8, 0x01000003, "tkhd version 1"},
                           Field{"mvhd", 8, 0x01000000, "mvhd version 1"},
                           Field{"stsd", 12, 0xffffffff, "stsd entry count 2^32-1"},
                           Field{"trex", 12, 0xffffffff, "trex for a track that is not there"},
                           Field{"esds", 13, 0x7f7f7f7f, "esds descriptor lengths past the box"},
                           Field{"stsz", 16, 0xffffffff, "stsz sample count 2^32-1"},
                           Field{"stsz", 12, 1, "stsz of one size for every sample"},
                           Field{"stts", 12, 0xffffffff, "stts entry count 2^32-1"},
                           Field{"stts", 16, 0xffffffff, "stts run of 2^32-1 samples"},
                           Field{"stsc", 12, 0xffffffff, "stsc entry count 2^32-1"},
                           Field{"stsc", 16, 0, "stsc first chunk 0"},
                           Field{"stsc", 20, 0xffffffff, "stsc chunks of 2^32-1 samples"},
                           Field{"stsc", 24, 9, "stsc naming a sample description that is not there"},
                           Field{"stco", 12, 0xffffffff, "stco entry count 2^32-1"},
                           Field{"stco", 16, 0xfffffff0, "stco chunk past the file's end"},
                           Field{"stss", 16, 0xffffffff, "stss sample number past the last"},
                           Field{"ctts", 12, 0xffffffff, "ctts entry count 2^32-1"}}) {
        for (const Placed& p : boxes) {
            if (std::memcmp(good.data() + p.start + 4, f.box, 4) == 0 && p.start + f.offset + 4 <= p.end) {
                Variant v{std::string(f.what) + " at " + std::to_string(p.start), good};
                set32(v.bytes, p.start + f.offset, f.value);
                out.push_back(v);
            }
        }
    }
    for (const Placed& p : boxes) {
        if (std::memcmp(good.data() + p.start + 4, "trun", 4) == 0) {
            Variant v{"trun of 2^24 samples without fields of their own at " + std::to_string(p.start), good};
            set32(v.bytes, p.start + 8, 0x000001);
            set32(v.bytes, p.start + 12, 1u << 24);
            out.push_back(v);
        }
    }
    for (size_t at = 0; at < good.size(); ++at) {
        for (const unsigned char value : {0x00, 0xff}) {
            if (good[at] != value) {
                Variant v{"byte " + std::to_string(at) + " = " + std::to_string(value), good};
                v.bytes[at] = value;
                out.push_back(v);
            }
        }
    }
    return out;
}

// The chunk offsets of index's tracks where its samples lie.
std::vector<std::vector<uint64_t>> chunk_offsets(const FragmentIndex& index)
{
    std::vector<std::vector<uint64_t>> offsets;
    for (const TrackIndex& track : index.tracks) {
        offsets.emplace_back();
        for (const IndexedChunk& chunk : track.chunks) {
            offsets.back().push_back(static_cast<uint64_t>(chunk.offset));
        }
    }
    return offsets;
}

// A whole box, as classic_moov must have it: its size field says its length.
void expect_whole_box_or_none(const Bytes& moov)
{
    if (!moov.empty()) {
        ASSERT_GE(moov.size(), 8u);
        EXPECT_EQ(be32(moov.data()), moov.size());
    }
}

// What each reader must give for any file: an answer that stays inside it.
void read_layout(const Bytes& bytes)
{
    MemoryFile file(bytes);
    Mp4Layout layout;
    ASSERT_EQ(read_mp4_layout(file, layout), 0);
    EXPECT_EQ(layout.fileBytes, static_cast<int64_t>(bytes.size()));
    EXPECT_GE(layout.samples, 0);
    EXPECT_LE(layout.moovBytes, layout.fileBytes);
}

void read_index(const Bytes& bytes)
{
    MemoryFile file(bytes);
    FragmentIndex index;
    const int read = read_fragment_index(file, index);
    ASSERT_TRUE(read == 0 || read == 1) << read;
    if (read == 0) {
        return;
    }
    for (const ByteSpan& span : index.spans) {
        EXPECT_GE(span.offset, 0);
        EXPECT_LE(span.offset + span.bytes, static_cast<int64_t>(bytes.size()));
    }
    for (const TrackIndex& track : index.tracks) {
        size_t inChunks = 0;
        for (const IndexedChunk& chunk : track.chunks) {
            inChunks += chunk.samples;
        }
        EXPECT_EQ(inChunks, track.samples.size());
    }
    expect_whole_box_or_none(classic_moov(index, chunk_offsets(index)));
}

void read_track_fragments(const Bytes& bytes)
{
    const std::map<uint32_t, TrackDefaults> trex{{1, {1, 0, 0, 0}}, {2, {1, 0, 0, 0}}};
    const int64_t fileEnd = static_cast<int64_t>(bytes.size());
    for (const Placed& p : placed(bytes)) {
        if (std::memcmp(bytes.data() + p.start + 4, "traf", 4) == 0) {
            int64_t dataEnd = 0;
            TrackFragment fragment;
            read_track_fragment(bytes.data() + p.start + 8, p.end - p.start - 8, 0, fileEnd, trex, dataEnd, fragment);
        }
    }
    // The whole file taken for one traf's payload.
    int64_t dataEnd = 0;
    TrackFragment fragment;
    read_track_fragment(bytes.data(), bytes.size(), 0, fileEnd, trex, dataEnd, fragment);
}

// Every sample the movie reader gives lies inside the file, with a description the track has.
void read_samples(const Bytes& bytes)
{
    MemoryFile file(bytes);
    MovieSamples movie;
    const int read = read_movie_samples(file, movie);
    ASSERT_TRUE(read == 0 || read == 1) << read;
    for (const MovieTrack& track : movie.tracks) {
        EXPECT_GT(track.timescale, 0u);
        for (const MovieSample& sample : track.samples) {
            ASSERT_GE(sample.offset, 0);
            ASSERT_LE(sample.offset + int64_t(sample.size), int64_t(bytes.size()));
            ASSERT_GE(sample.description, 1u);
            ASSERT_LE(sample.description, track.descriptions.size());
        }
    }
}

// The init moov of index replaced by the file's bytes where it lay, the same length.
void build_classic_moov(const Bytes& bytes, const FragmentIndex& good, size_t moovAt)
{
    if (moovAt + good.moov.size() > bytes.size()) {
        return;
    }
    FragmentIndex index = good;
    index.moov.assign(bytes.begin() + static_cast<long>(moovAt), bytes.begin() + static_cast<long>(moovAt + good.moov.size()));
    expect_whole_box_or_none(classic_moov(index, chunk_offsets(index)));
}

// A classic index read back: every chunk it keeps after the cut to the file lies inside it.
void read_classic(const Bytes& bytes)
{
    MemoryFile file(bytes);
    FragmentIndex index;
    const int read = read_classic_index(file, index);
    ASSERT_TRUE(read == 0 || read == 1) << read;
    if (read == 1 && cut_index_to(index, static_cast<int64_t>(bytes.size()))) {
        EXPECT_TRUE(index_within(index, static_cast<int64_t>(bytes.size())));
        expect_whole_box_or_none(classic_moov(index, chunk_offsets(index)));
    }
}

// The in-place finish's check, and its writes made on the file in memory: every write lies
// inside the file, and the finished file is checked again, and read as a classic one.
void plan_in_place(const Bytes& bytes)
{
    MemoryFile file(bytes);
    for (int round = 0; round < 2; ++round) {
        std::vector<FinishStep> steps;
        const int planned = plan_in_place_finish(file, steps);
        ASSERT_TRUE(planned == 0 || planned == 1) << planned;
        for (const FinishStep& step : steps) {
            for (const PositionedWrite& w : step.writes) {
                ASSERT_GE(w.at, 0);
                ASSERT_LE(w.at + static_cast<int64_t>(w.bytes.size()), static_cast<int64_t>(bytes.size()));
                ASSERT_EQ(file.write_at(w.at, w.bytes.data(), w.bytes.size()), 0);
            }
        }
    }
    read_classic(file.bytes());
}

// The bytes as the output writes them, in two writes split anywhere: the head put in order,
// and the duration's write inside the init moov's mvhd.
void follow_as_written(const Bytes& bytes)
{
    for (const size_t split : {bytes.size() / 3, bytes.size() / 2}) {
        Bytes head(bytes.begin(), bytes.begin() + static_cast<long>(split));
        put_ftyp_ahead_of_room(head);
        GrowingDuration duration;
        PositionedWrite patch;
        for (const Bytes& part : {head, Bytes(bytes.begin() + static_cast<long>(split), bytes.end())}) {
            const int64_t at = &part == &head ? 0 : static_cast<int64_t>(split);
            if (duration.follow(part.data(), part.size(), at, patch)) {
                ASSERT_GE(patch.at, 0);
                ASSERT_LE(patch.at + static_cast<int64_t>(patch.bytes.size()), static_cast<int64_t>(bytes.size()));
            }
        }
    }
}

class MalformedBoxes : public testing::Test {
protected:
    const Bytes good = recording_file();
};

// The file the lies are made from is one every reader takes whole: the lies reach them all.
TEST_F(MalformedBoxes, TheTruthfulFileIsReadWholeByEveryReader)
{
    MemoryFile file(good);
    Mp4Layout layout;
    ASSERT_EQ(read_mp4_layout(file, layout), 0);
    EXPECT_EQ(layout.form, Mp4Layout::kFragmented);
    EXPECT_EQ(layout.samples, 8);
    FragmentIndex index;
    ASSERT_EQ(read_fragment_index(file, index), 1);
    ASSERT_EQ(index.tracks.size(), 2u);
    EXPECT_EQ(index.tracks[0].samples.size(), 4u);
    EXPECT_EQ(index.tracks[1].frameDuration, 1024);  // from the esds
    EXPECT_FALSE(classic_moov(index, chunk_offsets(index)).empty());
    std::vector<FinishStep> steps;
    ASSERT_EQ(plan_in_place_finish(file, steps), 1);
    for (const FinishStep& step : steps) {
        for (const PositionedWrite& w : step.writes) {
            ASSERT_EQ(file.write_at(w.at, w.bytes.data(), w.bytes.size()), 0);
        }
    }
    ASSERT_EQ(read_mp4_layout(file, layout), 0);
    EXPECT_EQ(layout.form, Mp4Layout::kClassic);
    FragmentIndex classic;
    ASSERT_EQ(read_classic_index(file, classic), 1);
    EXPECT_TRUE(index_within(classic, file.size()));
    ASSERT_EQ(classic.tracks.size(), 2u);
    EXPECT_EQ(classic.tracks[0].samples.size(), 4u);
    // Its ftyp first, and the duration of both fragments in the init moov as it is written.
    Bytes head = good;
    ASSERT_EQ(put_ftyp_ahead_of_room(head), HeadOrder::kReady);
    EXPECT_EQ(std::string(head.begin() + 4, head.begin() + 8), "ftyp");
    GrowingDuration duration;
    PositionedWrite patch;
    ASSERT_TRUE(duration.follow(head.data(), head.size(), 0, patch));
    EXPECT_EQ(std::string(head.begin() + patch.at - 20, head.begin() + patch.at - 16), "mvhd");
    EXPECT_EQ(patch.bytes, u32s({160}));  // the video's 2048 ticks of 12800 end last
}

TEST_F(MalformedBoxes, EveryReaderAnswersWithinTheFile)
{
    MemoryFile file(good);
    FragmentIndex goodIndex;
    ASSERT_EQ(read_fragment_index(file, goodIndex), 1);
    size_t moovAt = 0;
    for (const Placed& p : placed(good)) {
        if (std::memcmp(good.data() + p.start + 4, "moov", 4) == 0) {
            moovAt = p.start;
        }
    }
    const std::vector<Variant> variants = lying_files(good);
    ASSERT_GT(variants.size(), 2 * good.size());
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        read_layout(v.bytes);
        read_index(v.bytes);
        read_track_fragments(v.bytes);
        build_classic_moov(v.bytes, goodIndex, moovAt);
        plan_in_place(v.bytes);
        read_samples(v.bytes);
        read_classic(v.bytes);
        follow_as_written(v.bytes);
        if (HasFailure()) {
            return;  // one lie is enough to look at
        }
    }
}

// The classic tables of the same file finished in place, made to lie the same ways, for the
// reader of any MP4's samples.
TEST_F(MalformedBoxes, TheSampleTablesReaderAnswersWithinTheFile)
{
    MemoryFile file(good);
    std::vector<FinishStep> steps;
    ASSERT_EQ(plan_in_place_finish(file, steps), 1);
    for (const FinishStep& step : steps) {
        for (const PositionedWrite& w : step.writes) {
            ASSERT_EQ(file.write_at(w.at, w.bytes.data(), w.bytes.size()), 0);
        }
    }
    const Bytes finished = file.bytes();
    MovieSamples movie;
    MemoryFile whole(finished);
    ASSERT_EQ(read_movie_samples(whole, movie), 1);
    ASSERT_FALSE(movie.fragmented);
    ASSERT_EQ(movie.tracks.size(), 2u);
    EXPECT_EQ(movie.tracks[0].samples.size(), 4u);
    for (const Variant& v : lying_files(finished)) {
        SCOPED_TRACE(v.name);
        read_samples(v.bytes);
        if (HasFailure()) {
            return;
        }
    }
}

}  // namespace
