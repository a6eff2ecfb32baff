// read_track_fragment on hand-made trafs: the tfhd and trun layouts FFmpeg's muxer does not
// write, resolved as ISO BMFF says, and what the box-level finishing must decline.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mp4/track_fragment.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Most significant byte first, as ISO BMFF stores its numbers: 0x00020000 goes out as 00 02 00 00.
void put32(Bytes& b, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(static_cast<unsigned char>(v >> shift));
    }
}

// A full box: version and flags, then 32-bit fields (64-bit ones as two).
Bytes box(const char* type, uint32_t versionAndFlags, const std::vector<uint32_t>& fields)
{
    Bytes b;
    // The 12 bytes ahead of the fields are the size, the type, and the version with the flags. The
    // size counts itself, so a box with one field says 16. The version is the top byte: 0x02000000
    // is version 2 without flags.
    put32(b, static_cast<uint32_t>(12 + 4 * fields.size()));
    b.insert(b.end(), type, type + 4);
    put32(b, versionAndFlags);
    for (const uint32_t f : fields) {
        put32(b, f);
    }
    return b;
}

// Joins boxes in the order in which the reader will meet them. The result is a traf's children
// without the traf's own header.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What one sample must resolve to; offset is on the same scale as kMoof, not relative to its run.
struct Expected {
    int64_t offset, size, duration, cts, flags;
};

struct Case {
    const char* name;
    Bytes traf;
    int64_t dataEnd;  // where the preceding traf's data ended
    std::vector<std::vector<Expected>> runs;
    int64_t dataEndAfter;
};

constexpr int64_t kMoof = 1000;
// Track 1 falls back to a duration of 512 and a size of 100 bytes. Track 2 has no entry, which is
// how the second test gets a sample without a size.
const std::map<uint32_t, TrackDefaults> kTrex{{1, {1, 512, 100, 0x01010000}}};

// A trun's flags say which fields follow. 0xb05 is data offset (0x1), first sample flags (0x4),
// then duration (0x100), size (0x200) and composition offset (0x800) per sample. So in the fourth
// case count 2 is followed by offset 64, the first flags, then 40, 10, -1024 and 41, 20, 0:
// samples at 1064 and 1074, data ending at 1094.
TEST(TrackFragment, ResolvesEveryOptionalFieldAndBaseOffset)
{
    // In the first case the base is 1000 and the data offset 200, so two samples of 100 bytes sit
    // at 1200 and 1300; the second run has no offset and goes on at 1400, ending at 1500. In the
    // second, 50000 is a 64-bit base given as two fields, and offset 8 leads to 50008.
    const std::vector<Case> cases = {
        {"trex defaults, base at the moof, runs one after the other",
         box("tfhd", 0x020000, {1}) + box("trun", 0x000001, {2, 200}) + box("trun", 0x000000, {1}),
         kMoof,
         {{{1200, 100, 512, 0, 0x01010000}, {1300, 100, 512, 0, 0x01010000}}, {{1400, 100, 512, 0, 0x01010000}}},
         1500},
        {"explicit base offset and every tfhd default",
         box("tfhd", 0x00003b, {1, 0, 50000, 2, 640, 300, 0x02000000}) + box("trun", 0x000001, {1, 8}),
         kMoof,
         {{{50008, 300, 640, 0, 0x02000000}}},
         50308},
        {"no base flag: the preceding traf's data end; no data offset: there",
         box("tfhd", 0x000000, {1}) + box("trun", 0x000000, {1}),
         7000,
         {{{7000, 100, 512, 0, 0x01010000}}},
         7100},
        {"first sample flags, per-sample durations, sizes and negative composition offsets",
         box("tfhd", 0x020000, {1}) +
             box("trun", 0x01000b05, {2, 64, 0x02000000, 40, 10, uint32_t(-1024), 41, 20, 0}),
         kMoof,
         {{{1064, 10, 40, -1024, 0x02000000}, {1074, 20, 41, 0, 0x01010000}}},
         1094},
        {"per-sample flags beside first sample flags: the first keeps its own",
         box("tfhd", 0x020000, {1}) + box("trun", 0x000405, {2, 0, 0x02000000, 0x01010000, 0x00010000}),
         kMoof,
         {{{1000, 100, 512, 0, 0x02000000}, {1100, 100, 512, 0, 0x00010000}}},
         1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackFragment fragment;
        // Goes in as the end of the preceding traf's data and comes out as the end of this one's,
        // so each case needs its own copy.
        int64_t dataEnd = c.dataEnd;
        ASSERT_TRUE(read_track_fragment(c.traf.data(), c.traf.size(), kMoof, INT64_MAX, kTrex, dataEnd, fragment));
        EXPECT_FALSE(fragment.odd);
        EXPECT_EQ(fragment.trackId, 1u);
        // ASSERT, because the loops below index both sides by the expected counts.
        ASSERT_EQ(fragment.runs.size(), c.runs.size());
        for (size_t r = 0; r < c.runs.size(); ++r) {
            ASSERT_EQ(fragment.runs[r].samples.size(), c.runs[r].size());
            for (size_t i = 0; i < c.runs[r].size(); ++i) {
                SCOPED_TRACE("run " + std::to_string(r) + " sample " + std::to_string(i));
                const FragmentSample& got = fragment.runs[r].samples[i];
                const Expected& want = c.runs[r][i];
                EXPECT_EQ(got.offset, want.offset);
                EXPECT_EQ(got.size, want.size);
                EXPECT_EQ(got.duration, want.duration);
                EXPECT_EQ(got.cts, want.cts);
                EXPECT_EQ(got.flags, want.flags);
            }
        }
        EXPECT_EQ(dataEnd, c.dataEndAfter);
    }
}

// What a copy could not keep or a reading cannot trust: odd, or not read at all.
TEST(TrackFragment, MarksWhatItDoesNotKnowAndRefusesWhatItCannotRead)
{
    struct Bad {
        const char* name;
        Bytes traf;
        bool read;  // read at all (then odd)
    };
    // Passing 2^63 is refused: 0x7fffffffffffff00 + 0x100 is one more than int64_t holds. Passing
    // the data limit only makes the fragment odd: 2^24 samples of 100 bytes are 1,677,721,600
    // bytes, against a limit of 101,000.
    const std::vector<Bad> cases = {
        {"a trun flag it does not know", box("tfhd", 0x020000, {1}) + box("trun", 0x000002, {1}), true},
        {"a trun version it does not know", box("tfhd", 0x020000, {1}) + box("trun", 0x02000000, {1}), true},
        {"durations marked empty", box("tfhd", 0x030000, {1}) + box("trun", 0x000000, {1}), true},
        {"a sample group beside the runs", box("tfhd", 0x020000, {1}) + box("sbgp", 0, {0, 0}), true},
        {"no size anywhere", box("tfhd", 0x020000, {2}) + box("trun", 0x000000, {1}), true},
        {"a trun before any tfhd", box("trun", 0x000000, {1}) + box("tfhd", 0x020000, {1}), false},
        {"more samples than the trun holds", box("tfhd", 0x020000, {1}) + box("trun", 0x000200, {3, 10, 10}),
         false},
        {"a base offset that a data offset takes past 2^63",
         box("tfhd", 0x000001, {1, 0x7fffffff, 0xffffff00}) + box("trun", 0x000001, {1, 0x100}), false},
        {"samples that take the offset past 2^63",
         box("tfhd", 0x000001, {1, 0x7fffffff, 0xfffffff0}) + box("trun", 0x000200, {2, 0xfffffff0, 0xfffffff0}),
         false},
        {"2^24 samples of the trex size, past the data limit", box("tfhd", 0x020000, {1}) + box("trun", 0, {1u << 24}),
         true},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        TrackFragment fragment;
        int64_t dataEnd = kMoof;
        const bool read =
            read_track_fragment(c.traf.data(), c.traf.size(), kMoof, kMoof + 100000, kTrex, dataEnd, fragment);
        EXPECT_EQ(read, c.read);
        // After a refusal the fragment's contents are not looked at.
        if (read) {
            EXPECT_TRUE(fragment.odd);
        }
    }
}

}  // namespace
