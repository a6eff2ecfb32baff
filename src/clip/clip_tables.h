// The entries one file puts into each sample table of a clip track: its samples' times,
// composition offsets, sync samples, chunks and sizes, and where its chunks lie in the clip,
// made from the file's own samples each time they are needed, so that a clip of any length
// holds no table in memory.
#ifndef VDZ_CLIP_CLIP_TABLES_H
#define VDZ_CLIP_CLIP_TABLES_H

#include <cstdint>
#include <vector>

#include "clip/clip_plan.h"
#include "mp4/movie_samples.h"

enum class ClipTable { kStts, kCtts, kStss, kStsc, kStsz, kChunkOffsets };
constexpr int kClipTables = 6;

// Bytes of one entry of table (chunk offsets: co64's when largeOffsets).
uint32_t clip_table_entry_bytes(ClipTable table, bool largeOffsets);

// The part's entries of table, without the box's header, for the clip whose mdat payload
// begins at mdatPayloadAt. The samples are source.samples[part.first, part.last).
std::vector<unsigned char> part_table(ClipTable table, const ClipTrack& track, const ClipTrackPart& part,
                                      const ClipFilePart& filePart, const MovieTrack& source, int64_t mdatPayloadAt,
                                      bool largeOffsets);

// The clip track's decode time of sample j of the part, and its composition offset.
int64_t part_clip_dts(const ClipTrack& track, const ClipTrackPart& part, const MovieTrack& source, size_t j);
int64_t part_clip_cts(const ClipTrack& track, const ClipTrackPart& part, const MovieTrack& source, size_t j);

#endif
