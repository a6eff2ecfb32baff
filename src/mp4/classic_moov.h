// The index (moov) of a classic MP4 made from a fragmented file's init moov and the samples
// its fragments hold: the init moov's boxes as they are, without mvex, with the durations
// filled in and each track's sample tables built.
#ifndef VDZ_MP4_CLASSIC_MOOV_H
#define VDZ_MP4_CLASSIC_MOOV_H

#include <cstdint>
#include <vector>

#include "mp4/fragment_index.h"

// The classic moov for index, its tracks' chunks at chunkOffsets (per track, per chunk, in
// the classic file). Empty when the init moov holds something this cannot rewrite.
std::vector<unsigned char> classic_moov(const FragmentIndex& index,
                                        const std::vector<std::vector<uint64_t>>& chunkOffsets);

// The chunk offset box: stco, or co64 when an offset does not fit in 32 bits.
std::vector<unsigned char> chunk_offset_box(const std::vector<uint64_t>& offsets);

#endif
