// The samples of a classic MP4, read back from its moov's sample tables into the shape a
// classic index is built from (mp4/fragment_index.h): to tell a classic file that reads whole
// from one whose index points past its end, and to build the index of what is there.
#ifndef VDZ_MP4_CLASSIC_INDEX_H
#define VDZ_MP4_CLASSIC_INDEX_H

#include <cstdint>

#include "mp4/file.h"
#include "mp4/fragment_index.h"

// Reads the file's ftyp and moov and every track's samples and chunks, with spans over the
// chunks: 1; 0 when the file is not a classic MP4 whose tables this reads (a table it does
// not know, counts that disagree, a track's chunks out of order); -errno when the file's
// size cannot be had.
int read_classic_index(File& file, FragmentIndex& index);

// Whether every chunk of index lies wholly inside bytes [0, fileBytes).
bool index_within(const FragmentIndex& index, int64_t fileBytes);

// Keeps of each track the samples before its first one that does not lie wholly inside
// [0, fileBytes), and the spans over what is kept; false when a track keeps none.
bool cut_index_to(FragmentIndex& index, int64_t fileBytes);

#endif
