/*
 * Reads the box structure of an MP4 file, not its media data, to tell which form it has and, for a
 * fragmented one, to bound the size of the moov it would need as a classic file. read_mp4_layout
 * walks the top-level boxes and hands each traf of a moof to read_traf, which adds its samples to
 * a TrackTables kept per track ID. After the walk those counts become the sample total, the track
 * ends and the bound. A moof counts only once a moov with an mvex has been seen.
 */
#include "media/mp4_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

// Flag bits of the trun and tfhd boxes, each saying that an optional field is present; kNonSync is
// a bit of a sample's own flags instead.
constexpr uint32_t kTrunDataOffset = 0x1;
constexpr uint32_t kTrunFirstFlags = 0x4;
constexpr uint32_t kTrunDuration = 0x100;
constexpr uint32_t kTrunSize = 0x200;
constexpr uint32_t kTrunFlags = 0x400;
constexpr uint32_t kTrunCts = 0x800;
constexpr uint32_t kTfhdBaseOffset = 0x1;
constexpr uint32_t kTfhdDescription = 0x2;
constexpr uint32_t kTfhdDuration = 0x8;
constexpr uint32_t kTfhdSize = 0x10;
constexpr uint32_t kTfhdFlags = 0x20;
constexpr uint32_t kNonSync = 0x10000;
// The mov muxer closes a chunk before it would reach 1 MiB.
constexpr int64_t kHalfChunk = 512 * 1024;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

struct Box {
    char type[5] = {};
    int64_t start = 0;    // of the header
    int64_t payload = 0;  // of the payload
    int64_t end = 0;
};

uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The box at `at`, if its header lies before `limit`. A box whose end lies beyond `limit`
// is returned with end past it: the caller tells it from a complete one.
bool read_box(FILE* f, int64_t at, int64_t limit, Box& box)
{
    unsigned char h[16];
    if (at + 8 > limit || fseeko(f, at, SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) {
        return false;
    }
    uint64_t size = be32(h);
    std::memcpy(box.type, h + 4, 4);
    box.start = at;
    box.payload = at + 8;
    // A size of 1 means that the real size follows as 64 bits, which moves the payload to 16 bytes
    // after the start; 0 means that the box reaches to the limit.
    if (size == 1) {
        if (at + 16 > limit || std::fread(h + 8, 1, 8, f) != 8) {
            return false;
        }
        size = (uint64_t(be32(h + 8)) << 32) | be32(h + 12);
        box.payload = at + 16;
    } else if (size == 0) {
        size = static_cast<uint64_t>(limit - at);
    }
    // A size smaller than the header would stop a walk from moving forward, and one above
    // INT64_MAX - at would overflow the end.
    if (size < static_cast<uint64_t>(box.payload - at) || size > static_cast<uint64_t>(INT64_MAX - at)) {
        return false;
    }
    box.end = at + static_cast<int64_t>(size);
    return true;
}

bool is(const Box& box, const char* type)
{
    return std::memcmp(box.type, type, 4) == 0;
}

// Empty when the read falls short, which read_traf then rejects as too small.
std::vector<unsigned char> payload(FILE* f, const Box& box)
{
    std::vector<unsigned char> data(static_cast<size_t>(box.end - box.payload));
    if (fseeko(f, box.payload, SEEK_SET) != 0 || std::fread(data.data(), 1, data.size(), f) != data.size()) {
        data.clear();
    }
    return data;
}

// What the classic index of one track will need, counted over its fragments.
struct TrackTables {
    int64_t samples = 0;
    int64_t keys = 0;
    int64_t durationRuns = 0;
    int64_t ctsRuns = 0;
    int64_t bytes = 0;
    int64_t largest = 0;
    // One sample of unknown size leaves bytes and largest incomplete, so moovBytes then counts a
    // chunk for each sample.
    bool sizesKnown = true;
    int64_t lastDuration = -1;
    int64_t lastCts = 0;
    bool anyCts = false;

    void add(int64_t duration, int64_t cts, bool key, int64_t size)
    {
        ++samples;
        keys += key;
        // Equal neighbours share a run: durations 3000, 3000, 3600, 3000 make three. The first
        // sample is told by the count, as its values may equal the initial ones.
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
        // A lone track's chunks are reckoned at half a MiB each: 3 MiB of samples give 6 + 1 = 7
        // chunks, or fewer if there are fewer samples. With other tracks beside it, or a sample
        // above half a MiB, each sample is counted as a chunk of its own.
        const int64_t chunks = onlyTrack && sizesKnown && largest <= kHalfChunk
                                   ? std::min(samples, bytes / kHalfChunk + 1)
                                   : samples;
        // stts, ctts, stss, stsz, sdtp per sample or run; stsc and co64 per chunk; headers.
        return 8 * durationRuns + (anyCts ? 8 * ctsRuns : 0) + 4 * keys + 4 * samples + samples +
               20 * chunks + 512;
    }
};

struct Defaults {
    int64_t duration = -2;  // -2: the track's trex default, the same for every fragment
    int64_t size = -1;      // -1: not in the fragment
    int64_t flags = -1;
};

// Reads one traf's tfhd and truns into its track's tables.
bool read_traf(FILE* f, const Box& traf, std::map<uint32_t, TrackTables>& tracks)
{
    // Fresh for each traf, so the defaults of one fragment do not reach the next.
    Defaults defaults;
    TrackTables* track = nullptr;
    Box child;
    for (int64_t at = traf.payload; read_box(f, at, traf.end, child) && child.end <= traf.end; at = child.end) {
        if (!is(child, "tfhd") && !is(child, "trun")) {
            continue;
        }
        const std::vector<unsigned char> p = payload(f, child);
        if (p.size() < 8) {
            return false;
        }
        // The first four bytes are the version and 24 bits of flags; the next four are the track
        // ID in a tfhd and the sample count in a trun, so optional fields begin at 8.
        const uint32_t flags = be32(p.data()) & 0xffffff;
        size_t o = 8;
        // Optional fields lie one after another without gaps, so each one present has to be taken,
        // even into ignored, or the later ones would be read from the wrong place.
        auto field = [&](int64_t& out) {
            if (o + 4 > p.size()) {
                return false;
            }
            out = be32(p.data() + o);
            o += 4;
            return true;
        };
        int64_t ignored = 0;
        if (is(child, "tfhd")) {
            track = &tracks[be32(p.data() + 4)];
            // The base offset is the one 64-bit field here and is stepped over; a payload that
            // ends inside it fails at the next field read.
            o += (flags & kTfhdBaseOffset) ? 8 : 0;
            if (((flags & kTfhdDescription) && !field(ignored)) ||
                ((flags & kTfhdDuration) && !field(defaults.duration)) ||
                ((flags & kTfhdSize) && !field(defaults.size)) || ((flags & kTfhdFlags) && !field(defaults.flags))) {
                return false;
            }
            continue;
        }
        // A trun needs the tfhd before it, which names the track and sets the defaults.
        if (!track) {
            return false;
        }
        const int64_t count = be32(p.data() + 4);
        int64_t firstFlags = -1;
        if (((flags & kTrunDataOffset) && !field(ignored)) || ((flags & kTrunFirstFlags) && !field(firstFlags))) {
            return false;
        }
        for (int64_t i = 0; i < count; ++i) {
            int64_t duration = defaults.duration;
            int64_t size = defaults.size;
            int64_t sampleFlags = i == 0 && firstFlags >= 0 ? firstFlags : defaults.flags;
            int64_t cts = 0;
            // Read apart from sampleFlags, because the trun's first-sample flags win over the
            // sample's own, yet the field must still be consumed.
            int64_t own = -1;
            if (((flags & kTrunDuration) && !field(duration)) || ((flags & kTrunSize) && !field(size)) ||
                ((flags & kTrunFlags) && !field(own)) || ((flags & kTrunCts) && !field(cts))) {
                return false;
            }
            if (own >= 0 && !(i == 0 && firstFlags >= 0)) {
                sampleFlags = own;
            }
            // Unknown flags count as a keyframe: the bound may only err upward.
            track->add(duration, cts, sampleFlags < 0 || !(sampleFlags & kNonSync), size);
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
    if (!read_box(f.get(), 0, size, box) || !is(box, "ftyp")) {
        return layout;
    }
    layout.form = Mp4Layout::kUnfinished;
    bool moov = false;
    bool mvex = false;
    std::map<uint32_t, TrackTables> tracks;
    // Stops at a box that runs past the end of the file, such as a fragment cut off while being
    // written, so only complete boxes count.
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
            for (int64_t in = box.payload; read_box(f.get(), in, box.end, traf) && traf.end <= box.end;
                 in = traf.end) {
                // Leaves this moof only; samples already added stay counted and the walk goes on
                // with the next box.
                if (is(traf, "traf") && !read_traf(f.get(), traf, tracks)) {
                    break;
                }
            }
        }
    }
    if (!moov) {
        return layout;
    }
    // The mvex announces fragments, so a moov without one is the index of a classic file.
    if (!mvex) {
        layout.form = Mp4Layout::kClassic;
        return layout;
    }
    layout.form = Mp4Layout::kFragmented;
    int64_t bound = layout.moovBytes + 1024;
    for (const auto& track : tracks) {
        layout.samples += track.second.samples;
        // Both markers, -1 for no sample and -2 for the trex default, come out as -1: the last
        // duration is not known from the fragments.
        layout.trackEnds[track.first] = {track.second.samples,
                                         track.second.lastDuration >= 0 ? track.second.lastDuration : -1};
        bound += track.second.moovBytes(layout.tracks == 1);
    }
    // Adds 512 bytes a track, and at least 512 in all, to the existing moov, its 1024 spare bytes
    // and the tables.
    layout.classicMoovBound = bound + 512 * (layout.tracks > 0 ? layout.tracks : 1);
    return layout;
}
