// The finishing of fragmented files into classic ones: by the boxes (fragments_to_classic.h),
// or by a demux and mux stream copy for what the box-level path declines.
#ifndef VDZ_FINISH_CLASSIC_FINISH_H
#define VDZ_FINISH_CLASSIC_FINISH_H

#include <string>

#include "mp4/layout.h"

// Writes the classic form of the fragmented file at path, whose layout is given, into
// temporary. 0 or more when written; a negative AVERROR otherwise (ENODATA: no sample).
int write_classic_by_remux(const std::string& path, const std::string& temporary, const Mp4Layout& layout);

// finish_save_mp4_file for a file the recorder just closed: the same, but the classic file
// replaces the fragmented one without waiting for the disk; its data is written out in the
// background. Same results.
int finish_closed_file(const char* path);

#endif
