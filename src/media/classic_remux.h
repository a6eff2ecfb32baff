// The last way to finish a fragmented file into a classic one: a demux and mux stream copy,
// for what the box-level ways (src/finish/) decline. FFmpeg's, so it lives here.
#ifndef VDZ_MEDIA_CLASSIC_REMUX_H
#define VDZ_MEDIA_CLASSIC_REMUX_H

#include <string>

#include "mp4/layout.h"

// Writes the classic form of the fragmented file at path, whose layout is given, into
// temporary. 0 or more when written; a negative AVERROR otherwise (ENODATA: no sample).
int write_classic_by_remux(const std::string& path, const std::string& temporary, const Mp4Layout& layout);

// FFmpeg's code for data that is not what it should be, as a demuxer gives it for a file
// that is not an MP4.
int invalid_data_error();

#endif
