// The finishing of fragmented files into classic ones. One result convention holds in
// src/finish/ and for the box readers below it: 0 or more when the work was done (1 done and
// 0 declined, where a way of finishing may leave the file to the next way), -errno when a
// call failed. FFmpeg's codes are -errno on Linux; the stream copy's own codes (a file that is
// not an MP4) pass through as they are, as the exported finish_save_mp4_file documents.
#ifndef VDZ_FINISH_CLASSIC_FINISH_H
#define VDZ_FINISH_CLASSIC_FINISH_H

#include <string>

#include "mp4/layout.h"

// finish_save_mp4_file for a file the recorder just closed: the same, but the classic file
// replaces the fragmented one without waiting for the disk; its data is written out in the
// background. Same results.
int finish_closed_file(const char* path);

// The layout of the file at path (mp4/layout.h): 0, or -errno when it cannot be read.
int read_file_layout(const std::string& path, Mp4Layout& layout);

#endif
