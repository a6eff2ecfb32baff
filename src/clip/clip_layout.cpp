/*
 * Turns a finished plan into a clip's exact byte layout without reading any media. One writer
 * appends header bytes to a shared literal buffer and records table entries and file stretches as
 * sized pieces, advancing a single clip position for both. Boxes nest by opening and closing in
 * reverse order, and a close works only after the box's contents are placed, because the size
 * comes from how far the position moved. Since the moov comes before the mdat, the table sizes
 * must already be in the plan, and its parts must be walked in the same order throughout.
 */
#include "clip/clip_layout.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "mp4/first_frame_date.h"

namespace {

// Plan times count from 1970 and box times from 1904, so this is added to the former to get the
// latter.
constexpr int64_t kMp4EpochToUnix = 2082844800;

// Appends literal bytes and pieces, and closes boxes by writing their sizes into the literals.
class PieceWriter {
public:
    explicit PieceWriter(ClipLayout& layout) : layout(layout) {}

    int64_t position() const { return at; }

    // Numbers go out most significant byte first, as MP4 requires; the casts drop any bits above
    // the field's width.
    void u8(uint32_t v) { literal({static_cast<unsigned char>(v)}); }
    void u16(uint32_t v) { literal({static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}); }
    void u32(uint32_t v)
    {
        literal({static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void zeros(size_t n) { literal(std::vector<unsigned char>(n, 0)); }
    void text(const std::string& s) { literal(std::vector<unsigned char>(s.begin(), s.end())); }
    void bytes(const std::vector<unsigned char>& b) { literal(b); }

    // Two positions are kept because they drift apart once a table is placed: after 100 literal
    // bytes and a 40-byte table, the next box has literal 100 but at 140. The first finds the size
    // field to patch, the second measures the box.
    struct Open {
        size_t literal;  // where its size field lies in the literals
        int64_t at;
    };
    // A negative version makes a plain box; otherwise one word follows the type, with the version
    // in its top byte and the flags below. Exactly four characters of type are read. The size
    // stays 0 until close.
    Open open(const char* type, int version = -1, uint32_t flags = 0)
    {
        const Open box{layout.literals.size(), at};
        u32(0);
        text(std::string(type, 4));
        if (version >= 0) {
            u32((uint32_t(version) << 24) | flags);
        }
        return box;
    }
    void close(const Open& box)
    {
        // Measured in clip positions, so table pieces inside the box count although their bytes
        // are not in the literals.
        const uint64_t size = static_cast<uint64_t>(at - box.at);
        for (int i = 0; i < 4; ++i) {
            layout.literals[box.literal + i] = static_cast<unsigned char>(size >> (24 - 8 * i));
        }
    }

    void piece(ClipPiece p)
    {
        // An empty piece would split the literal run around it and hold no bytes of the clip, so
        // it is dropped.
        if (p.bytes == 0) {
            return;
        }
        p.at = at;
        at += p.bytes;
        layout.pieces.push_back(p);
    }

private:
    void literal(const std::vector<unsigned char>& b)
    {
        if (b.empty()) {
            return;
        }
        // Adjacent literals grow one piece; a new one starts only at the beginning or after a
        // table or span. Its from stays valid because the buffer is only appended to or patched in
        // place.
        if (layout.pieces.empty() || layout.pieces.back().kind != ClipPiece::kLiteral) {
            ClipPiece p;
            p.kind = ClipPiece::kLiteral;
            p.at = at;
            p.from = static_cast<int64_t>(layout.literals.size());
            layout.pieces.push_back(p);
        }
        layout.literals.insert(layout.literals.end(), b.begin(), b.end());
        layout.pieces.back().bytes += static_cast<int64_t>(b.size());
        at += static_cast<int64_t>(b.size());
    }

    ClipLayout& layout;
    int64_t at = 0;
};

void write_matrix(PieceWriter& w)
{
    // The identity transform: 0x10000 is 1.0 in 16.16 fixed point, while the last entry is 2.30
    // fixed point, where 1.0 is 0x40000000.
    const uint32_t unity[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    for (const uint32_t v : unity) {
        w.u32(v);
    }
}

void write_ftyp(PieceWriter& w)
{
    const auto box = w.open("ftyp");
    w.text("isom");
    w.u32(0x200);
    w.text("isomiso2mp41");
    w.close(box);
}

void write_mvhd(PieceWriter& w, const ClipPlan& plan, uint64_t created)
{
    // Version 1 makes the times and the duration 64 bits wide, matching the u64 writes below.
    const auto box = w.open("mvhd", 1);
    w.u64(created);
    w.u64(created);
    w.u32(plan.movieScale);
    w.u64(static_cast<uint64_t>(plan.movieDuration));
    w.u32(0x10000);  // rate 1.0
    w.u16(0x100);    // volume 1.0
    w.zeros(10);
    write_matrix(w);
    w.zeros(24);
    // The next free track ID: write_trak numbers the tracks from 1, so two tracks give 3 here.
    w.u32(static_cast<uint32_t>(plan.tracks.size() + 1));
    w.close(box);
}

int64_t track_duration(const ClipPlan& plan, const ClipTrack& track)
{
    // Must equal the sum of the edits in write_edts. With a movie of 1000 ticks, an empty edit of
    // 200 gives 200 + 800 = 1000; one of 1200 gives 1200 + 0.
    return track.emptyEdit + std::max<int64_t>(0, plan.movieDuration - track.emptyEdit);
}

void write_tkhd(PieceWriter& w, const ClipPlan& plan, const ClipTrack& track, uint32_t id, uint64_t created)
{
    const auto box = w.open("tkhd", 1, 3);  // enabled, in the movie
    w.u64(created);
    w.u64(created);
    w.u32(id);
    w.u32(0);
    w.u64(static_cast<uint64_t>(track_duration(plan, track)));
    w.zeros(8);
    w.u16(0);                             // layer
    w.u16(track.is_video() ? 0 : 1);      // alternate group
    w.u16(track.is_video() ? 0 : 0x100);  // volume
    w.u16(0);
    write_matrix(w);
    w.u32(track.width);
    w.u32(track.height);
    w.close(box);
}

// Players begin showing at the frame shown at the range's start: an edit from its media time
// (the keyframe before it is decoded, not shown); sound that begins later waits behind an
// empty edit.
void write_edts(PieceWriter& w, const ClipPlan& plan, const ClipTrack& track)
{
    const auto edts = w.open("edts");
    const auto elst = w.open("elst", 1);
    // Edit lengths are in the movie's timescale, but editMediaTime below is in the track's own.
    // The clamp keeps a late track from wrapping to a huge unsigned length.
    const int64_t media = std::max<int64_t>(0, plan.movieDuration - track.emptyEdit);
    w.u32(track.emptyEdit > 0 ? 2 : 1);
    if (track.emptyEdit > 0) {
        w.u64(static_cast<uint64_t>(track.emptyEdit));
        w.u64(UINT64_MAX);  // -1: nothing shown
        w.u32(0x10000);
    }
    w.u64(static_cast<uint64_t>(media));
    w.u64(static_cast<uint64_t>(track.editMediaTime));
    w.u32(0x10000);
    w.close(elst);
    w.close(edts);
}

void write_mdhd(PieceWriter& w, const ClipTrack& track, uint64_t created)
{
    const auto box = w.open("mdhd", 1);
    w.u64(created);
    w.u64(created);
    w.u32(track.timescale);
    w.u64(static_cast<uint64_t>(track.mediaDuration));
    // Three letters of 5 bits, each less 0x60: u is 21, n is 14 and d is 4, so 21 * 1024 + 14 * 32
    // + 4 = 0x55c4.
    w.u16(0x55c4);  // "und"
    w.u16(0);
    w.close(box);
}

void write_hdlr(PieceWriter& w, const char* type, const std::string& name)
{
    const auto box = w.open("hdlr", 0);
    w.u32(0);
    w.text(std::string(type, 4));
    w.zeros(12);
    w.text(name);
    w.u8(0);
    w.close(box);
}

void write_media_header(PieceWriter& w, const ClipTrack& track)
{
    if (track.is_video()) {
        const auto box = w.open("vmhd", 0, 1);
        w.zeros(8);
        w.close(box);
    } else {
        const auto box = w.open("smhd", 0);
        w.zeros(4);
        w.close(box);
    }
}

void write_dinf(PieceWriter& w)
{
    const auto dinf = w.open("dinf");
    const auto dref = w.open("dref", 0);
    w.u32(1);
    const auto url = w.open("url ", 0, 1);  // the data is in this file
    w.close(url);
    w.close(dref);
    w.close(dinf);
}

void write_stsd(PieceWriter& w, const ClipTrack& track)
{
    const auto box = w.open("stsd", 0);
    w.u32(static_cast<uint32_t>(track.descriptions.size()));
    // Entries are written as stored, without an added header. Their order must not change, since
    // the parts refer to them by their 1-based place in this list.
    for (const std::vector<unsigned char>& entry : track.descriptions) {
        w.bytes(entry);
    }
    w.close(box);
}

// A sample table box: its header, then every part's entries of it.
void write_table(PieceWriter& w, const ClipPlan& plan, size_t t, ClipTable table, const char* type, int version)
{
    // The width must match the offset size that tableBytes was computed with, or the entry count
    // is wrong: 40 bytes of 8-byte entries count as 5.
    const uint32_t width = clip_table_entry_bytes(table, plan.largeOffsets);
    uint64_t entries = 0;
    for (const ClipFilePart& part : plan.parts) {
        entries += part.tracks[t].fileTrack < 0 ? 0 : part.tracks[t].tableBytes[int(table)] / width;
    }
    const auto box = w.open(type, version);
    if (table == ClipTable::kStsz) {
        w.u32(0);  // sizes differ
    }
    w.u32(static_cast<uint32_t>(entries));
    for (size_t p = 0; p < plan.parts.size(); ++p) {
        const ClipTrackPart& part = plan.parts[p].tracks[t];
        // A negative fileTrack means this part has no samples of the track; the count above skips
        // it likewise, so the header and the entries agree.
        if (part.fileTrack < 0) {
            continue;
        }
        // Only the size is fixed here. Table, track and part say which entries to make when the
        // clip is read.
        ClipPiece piece;
        piece.kind = ClipPiece::kTable;
        piece.table = table;
        piece.track = static_cast<uint16_t>(t);
        piece.part = static_cast<uint32_t>(p);
        piece.bytes = part.tableBytes[int(table)];
        w.piece(piece);
    }
    w.close(box);
}

void write_stbl(PieceWriter& w, const ClipPlan& plan, size_t t)
{
    const ClipTrack& track = plan.tracks[t];
    const auto box = w.open("stbl");
    write_stsd(w, track);
    write_table(w, plan, t, ClipTable::kStts, "stts", 0);
    // Without an stss, players take each sample as a keyframe, so it may be left out only when
    // that is true.
    if (track.anyNonSync) {
        write_table(w, plan, t, ClipTable::kStss, "stss", 0);
    }
    // A missing ctts means that composition offsets are all zero. Version 1 makes them signed,
    // which negative ones need.
    if (track.anyCts) {
        write_table(w, plan, t, ClipTable::kCtts, "ctts", track.negativeCts ? 1 : 0);
    }
    write_table(w, plan, t, ClipTable::kStsc, "stsc", 0);
    write_table(w, plan, t, ClipTable::kStsz, "stsz", 0);
    write_table(w, plan, t, ClipTable::kChunkOffsets, plan.largeOffsets ? "co64" : "stco", 0);
    w.close(box);
}

void write_trak(PieceWriter& w, const ClipPlan& plan, size_t t, uint64_t created)
{
    const ClipTrack& track = plan.tracks[t];
    const auto trak = w.open("trak");
    write_tkhd(w, plan, track, static_cast<uint32_t>(t + 1), created);
    write_edts(w, plan, track);
    const auto mdia = w.open("mdia");
    write_mdhd(w, track, created);
    write_hdlr(w, track.handler, track.is_video() ? "VideoHandler" : "SoundHandler");
    const auto minf = w.open("minf");
    write_media_header(w, track);
    write_dinf(w);
    write_stbl(w, plan, t);
    w.close(minf);
    w.close(mdia);
    w.close(trak);
}

void write_text_item(PieceWriter& w, const char* type, const std::string& text)
{
    const auto item = w.open(type);
    const auto data = w.open("data");
    w.u32(1);  // UTF-8
    w.u32(0);
    w.text(text);
    w.close(data);
    w.close(item);
}

// The clip's date (its first frame's wall clock, as a recording's files have it, so that a clip
// can be placed like one) and where its gaps are.
void write_udta(PieceWriter& w, const ClipPlan& plan)
{
    const auto udta = w.open("udta");
    const auto meta = w.open("meta", 0);
    write_hdlr(w, "mdir", "");
    const auto ilst = w.open("ilst");
    // The literal is split because a hex escape takes in as many hex digits as follow, and the d
    // of day is one; so is the c of cmt.
    write_text_item(w, "\xa9" "day", format_first_frame_date(plan.start));
    write_text_item(w, "\xa9" "cmt", clip_gaps_text(plan));
    w.close(ilst);
    w.close(meta);
    w.close(udta);
}

}  // namespace

// Gap starts are wall clock times, made relative here: a 2 second gap at 105.5 in a clip starting
// at 100 reads 5.500+2.000.
std::string clip_gaps_text(const ClipPlan& plan)
{
    std::string text = "gaps:";
    if (plan.gaps.empty()) {
        return text + " none";
    }
    for (const ClipGap& gap : plan.gaps) {
        char item[64];
        std::snprintf(item, sizeof item, " %.3f+%.3f", gap.start - plan.start, gap.seconds);
        text += item;
    }
    return text + " (seconds from the start + length)";
}

ClipLayout lay_out_clip(const ClipPlan& plan)
{
    ClipLayout layout;
    PieceWriter w(layout);
    // Fractions are floored and times before 1904 become 0, so the conversion to unsigned cannot
    // wrap.
    const uint64_t created = static_cast<uint64_t>(std::max<int64_t>(0, int64_t(std::floor(plan.start)) + kMp4EpochToUnix));
    write_ftyp(w);
    const auto moov = w.open("moov");
    write_mvhd(w, plan, created);
    for (size_t t = 0; t < plan.tracks.size(); ++t) {
        write_trak(w, plan, t, created);
    }
    write_udta(w, plan);
    w.close(moov);
    // The size includes the header. A payload of 4294967287 bytes plus 8 just fits 32 bits; one
    // byte more needs the 16-byte header, where a size of 1 says that a 64-bit size follows the
    // type.
    if (plan.mdatPayload + 8 <= int64_t(UINT32_MAX)) {
        w.u32(static_cast<uint32_t>(plan.mdatPayload + 8));
        w.text("mdat");
    } else {
        w.u32(1);
        w.text("mdat");
        w.u64(static_cast<uint64_t>(plan.mdatPayload + 16));
    }
    // Taken after the header and before the first span. Spans follow in part order without gaps,
    // so each part's bytes begin at this position plus its spanAt: with the payload at 1000 and a
    // first span of 500 bytes, the second begins at 1500.
    layout.mdatPayloadAt = w.position();
    for (size_t p = 0; p < plan.parts.size(); ++p) {
        ClipPiece span;
        span.kind = ClipPiece::kSpan;
        span.part = static_cast<uint32_t>(p);
        span.from = plan.parts[p].spanStart;
        // One unbroken stretch of the file per part, so bytes lying between the chosen samples are
        // carried along too.
        span.bytes = plan.parts[p].spanEnd - plan.parts[p].spanStart;
        w.piece(span);
    }
    layout.size = w.position();
    return layout;
}
