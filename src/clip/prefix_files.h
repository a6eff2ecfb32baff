// The files of a recording that may hold a range of time: <prefix>_<unix time>.mp4 and
// <prefix>_<unix time>_<n>.mp4 in the prefix's folder, by the time in their names.
#ifndef VDZ_CLIP_PREFIX_FILES_H
#define VDZ_CLIP_PREFIX_FILES_H

#include <string>
#include <vector>

// The prefix's files whose names say they may hold part of [start, end), oldest first: those
// begun before end, from the last two begun at or before start (a name's second is the one
// its file began in, so the file that holds start began in it or before). 0, or -errno when
// the folder cannot be read.
int list_prefix_files(const std::string& prefix, double start, double end, std::vector<std::string>& paths);

#endif
