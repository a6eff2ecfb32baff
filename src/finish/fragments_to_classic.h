// Finishing a fragmented MP4 at the level of its boxes: the classic file's moov built from
// the fragments' headers, the sample bytes copied by the kernel, no demuxer, no muxer.
#ifndef VDZ_FINISH_FRAGMENTS_TO_CLASSIC_H
#define VDZ_FINISH_FRAGMENTS_TO_CLASSIC_H

#include <cstdint>
#include <string>

#include "finish/fd_file.h"
#include "mp4/fragment_index.h"

// Writes the classic form of the fragmented file at path into temporary (created or
// truncated): ftyp as it was, the moov, one mdat. 1 when written; 0 when declined, the file
// holding something this does not fully understand (temporary is then not created); -errno
// when reading or writing failed. Nothing is synced.
int write_classic_from_fragments(const std::string& path, const std::string& temporary);

// Writes the classic file that index describes (its samples read from in) into temporary:
// index.ftyp, the moov made from index.moov with the tables of index.tracks, one mdat with
// the spans. Same results.
int write_classic_copy(FdFile& in, const FragmentIndex& index, const std::string& temporary);

// Copies bytes from in at inOffset to out at outOffset, by copy_file_range(2) where the
// file systems allow it, else by reading and writing. 0 or -errno.
int copy_bytes(FdFile& in, int64_t inOffset, FdFile& out, int64_t outOffset, int64_t bytes);

#endif
