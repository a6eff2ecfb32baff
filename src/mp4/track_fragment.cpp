/*
 * Turns the boxes of one traf into runs of samples with absolute file positions, in one pass. The
 * tfhd settles the track, the defaults and the base position, so it has to come before any trun;
 * each trun then lays its samples end to end, taking from the defaults what it does not carry
 * itself. Bytes that cannot be read give false, while content that reads but is not accounted for
 * sets odd. dataEnd carries the end of the data from one traf to the next.
 */
#include "mp4/track_fragment.h"

#include "mp4/boxes.h"

namespace {

constexpr uint32_t kTfhdBaseOffset = 0x1;
constexpr uint32_t kTfhdDescription = 0x2;
constexpr uint32_t kTfhdDuration = 0x8;
constexpr uint32_t kTfhdSize = 0x10;
constexpr uint32_t kTfhdFlags = 0x20;
constexpr uint32_t kTfhdDurationIsEmpty = 0x10000;
constexpr uint32_t kTfhdBaseIsMoof = 0x20000;
constexpr uint32_t kTfhdKnown = kTfhdBaseOffset | kTfhdDescription | kTfhdDuration | kTfhdSize | kTfhdFlags |
                                kTfhdDurationIsEmpty | kTfhdBaseIsMoof;

constexpr uint32_t kTrunDataOffset = 0x1;
constexpr uint32_t kTrunFirstFlags = 0x4;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunCts = 0x800;
constexpr uint32_t kTrunKnown = kTrunDataOffset | kTrunFirstFlags | kTrunDuration | kTrunSize | kTrunFlags | kTrunCts;

// Fields of a full box, read in order; a read past its end fails.
struct Fields {
    const unsigned char* p;
    size_t size;
    // Starts past the version and flags word; the caller has checked that these 4 bytes exist.
    size_t at = 4;

    bool u32(int64_t& out)
    {
        if (at + 4 > size) {
            return false;
        }
        // Widened to 64 bits, so a value read is never negative and cannot pass for the -1 that
        // means unsaid.
        out = be32(p + at);
        at += 4;
        return true;
    }
    bool u64(int64_t& out)
    {
        if (at + 8 > size || be64(p + at) > uint64_t(INT64_MAX)) {
            return false;
        }
        out = static_cast<int64_t>(be64(p + at));
        at += 8;
        return true;
    }
    // A 32-bit field signed (trun data offset, version 1 composition offsets).
    bool s32(int64_t& out)
    {
        if (!u32(out)) {
            return false;
        }
        // 0xfffffffc, first read as 4294967292, becomes -4.
        out = static_cast<int32_t>(static_cast<uint32_t>(out));
        return true;
    }
};

}  // namespace

bool read_track_fragment(const unsigned char* data, size_t size, int64_t moofStart, int64_t dataLimit,
                         const std::map<uint32_t, TrackDefaults>& trex, int64_t& dataEnd, TrackFragment& out)
{
    out = TrackFragment{};
    TrackDefaults defaults;
    int64_t base = -1;
    int64_t next = -1;  // where a run without a data offset starts
    bool tfhd = false;
    for (const Box& child : ChildBoxes(data, size)) {
        const unsigned char* p = data + child.payload;
        const size_t n = static_cast<size_t>(child.end - child.payload);
        if (n < 4) {
            return false;
        }
        const uint32_t version = p[0];
        const uint32_t flags = be32(p) & 0xffffff;
        Fields f{p, n};
        if (is(child, "tfhd")) {
            int64_t id = 0;
            if (tfhd || !f.u32(id)) {
                return false;
            }
            tfhd = true;
            out.trackId = static_cast<uint32_t>(id);
            // A track without a trex entry keeps -1 in every default its tfhd does not give.
            const auto found = trex.find(out.trackId);
            if (found != trex.end()) {
                defaults = found->second;
            }
            out.odd = out.odd || (flags & ~kTfhdKnown) || (flags & kTfhdDurationIsEmpty);
            // Each read moves the cursor, so these tests must stay in the order the fields have in
            // the box.
            if (((flags & kTfhdBaseOffset) && !f.u64(base)) ||
                ((flags & kTfhdDescription) && !f.u32(defaults.descriptionIndex)) ||
                ((flags & kTfhdDuration) && !f.u32(defaults.duration)) ||
                ((flags & kTfhdSize) && !f.u32(defaults.size)) || ((flags & kTfhdFlags) && !f.u32(defaults.flags))) {
                return false;
            }
            if (!(flags & kTfhdBaseOffset)) {
                base = (flags & kTfhdBaseIsMoof) ? moofStart : dataEnd;
            }
            out.descriptionIndex = defaults.descriptionIndex;
            next = base;
        } else if (is(child, "tfdt")) {
            if (!(version == 1 ? f.u64(out.decodeTime) : f.u32(out.decodeTime)) || version > 1) {
                return false;
            }
        } else if (is(child, "trun")) {
            int64_t count = 0;
            int64_t offset = 0;
            int64_t firstFlags = -1;
            if (!tfhd || !f.u32(count) || ((flags & kTrunDataOffset) && !f.s32(offset)) ||
                ((flags & kTrunFirstFlags) && !f.u32(firstFlags))) {
                return false;
            }
            out.odd = out.odd || (flags & ~kTrunKnown) || version > 1;
            // Each sample takes at least 0 bytes of the box: bound the count by what is left
            // before trusting it with memory.
            size_t perSample = 4 * (!!(flags & kTrunDuration) + !!(flags & kTrunSize) + !!(flags & kTrunFlags) +
                                    !!(flags & kTrunCts));
            // With duration and size flagged a sample takes 8 bytes: 20 bytes left hold 2 samples,
            // and a count of 3 is refused. Dividing, rather than multiplying the count, cannot
            // overflow.
            if (perSample != 0 && static_cast<uint64_t>(count) > (n - f.at) / perSample) {
                return false;
            }
            // Samples without fields of their own are bounded by the data they take before
            // dataLimit; those that take none, by nothing: few of them are believed.
            const int64_t most = defaults.size > 0 ? (1 << 24) : (1 << 16);
            if (perSample == 0 && count > most) {
                out.odd = true;
                return true;
            }
            FragmentRun run;
            // Without fields per sample the count is only a claim, so the vector grows as samples
            // prove to fit.
            if (perSample != 0) {
                run.samples.reserve(static_cast<size_t>(count));
            }
            int64_t position = next;
            // The offset counts from base, not from the previous run. Base 1000 and offset 200 put
            // samples of 50 and 30 bytes at 1200 and 1250, and next becomes 1280.
            if ((flags & kTrunDataOffset) && __builtin_add_overflow(base, offset, &position)) {
                return false;
            }
            for (int64_t i = 0; i < count; ++i) {
                FragmentSample s;
                s.offset = position;
                s.duration = defaults.duration;
                s.size = defaults.size;
                s.flags = i == 0 && firstFlags >= 0 ? firstFlags : defaults.flags;
                int64_t own = -1;
                if (((flags & kTrunDuration) && !f.u32(s.duration)) || ((flags & kTrunSize) && !f.u32(s.size)) ||
                    ((flags & kTrunFlags) && !f.u32(own)) ||
                    ((flags & kTrunCts) && !(version == 1 ? f.s32(s.cts) : f.u32(s.cts)))) {
                    return false;
                }
                // The first sample's flags from the trun header win over its own, which were still
                // read above to keep the cursor in step.
                if (own >= 0 && !(i == 0 && firstFlags >= 0)) {
                    s.flags = own;
                }
                // An unknown size leaves position where it is, so the sample after it gets the
                // same offset.
                if (s.size < 0) {
                    out.odd = true;
                } else if (__builtin_add_overflow(position, s.size, &position)) {
                    return false;
                }
                // position is already the sample's end here. Leaving now adds nothing of this run
                // to out.runs and leaves dataEnd unmoved; earlier runs stay.
                if (position > dataLimit) {
                    out.odd = true;
                    return true;
                }
                run.samples.push_back(s);
            }
            next = position;
            // Only moves forward: a run that points back to earlier data does not lower it, though
            // next does follow that run.
            dataEnd = position > dataEnd ? position : dataEnd;
            out.runs.push_back(std::move(run));
        } else {
            // Sample groups, auxiliary information, sub-samples: nothing a copy could keep.
            out.odd = true;
        }
    }
    return tfhd;
}
