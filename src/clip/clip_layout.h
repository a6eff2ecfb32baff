// The bytes of a clip as pieces: its ftyp and the boxes of its moov as literal bytes, each
// part's entries of a sample table (made again from its file when read: clip_tables.h), and
// the stretches of the files that its mdat holds. A clip's size is known before any of its
// bytes is made, and any range of it can be made alone.
#ifndef VDZ_CLIP_CLIP_LAYOUT_H
#define VDZ_CLIP_CLIP_LAYOUT_H

#include <cstdint>
#include <vector>

#include "clip/clip_plan.h"
#include "clip/clip_tables.h"

struct ClipPiece {
    enum Kind : uint8_t { kLiteral, kTable, kSpan } kind = kLiteral;
    ClipTable table = ClipTable::kStts;
    uint16_t track = 0;
    uint32_t part = 0;  // in ClipPlan::parts
    int64_t at = 0;     // in the clip
    int64_t bytes = 0;
    int64_t from = 0;   // literal: in ClipLayout::literals; span: in the file
};

struct ClipLayout {
    std::vector<unsigned char> literals;
    std::vector<ClipPiece> pieces;  // in clip order, each beginning where the one before ends
    int64_t size = 0;
    int64_t mdatPayloadAt = 0;
};

// The clip of plan laid out: ftyp, moov, mdat.
ClipLayout lay_out_clip(const ClipPlan& plan);

// The text of the clip's comment: where its gaps are, in seconds from its start.
std::string clip_gaps_text(const ClipPlan& plan);

#endif
