// The finishing of fragmented files into classic ones by a demux and mux stream copy: what
// runs when the box-level path (fragments_to_classic.h) declines a file.
#ifndef VDZ_MEDIA_CLASSIC_FINISH_H
#define VDZ_MEDIA_CLASSIC_FINISH_H

#include <string>

#include "media/mp4_layout.h"

// Writes the classic form of the fragmented file at path, whose layout is given, into
// temporary. 0 or more when written; a negative AVERROR otherwise (ENODATA: no sample).
int write_classic_by_remux(const std::string& path, const std::string& temporary, const Mp4Layout& layout);

#endif
