// The finishing of fragmented files into classic ones. One result convention holds in
// src/finish/ and for the box readers below it: 0 or more when the work was done (1 done and
// 0 declined, where a way of finishing may leave the file to the next way), -errno when a
// call failed. FFmpeg's codes are -errno on Linux; the stream copy's own codes (a file that is
// not an MP4) pass through as they are, as the exported finish_save_mp4_file documents.
#ifndef VDZ_FINISH_CLASSIC_FINISH_H
#define VDZ_FINISH_CLASSIC_FINISH_H

#include <string>

#include "finish/durability_writer.h"
#include "mp4/layout.h"

// finish_save_mp4_file for a file the recorder just closed, and its writes on the disk: the
// barriers of the finish and the file's last one are rounds of the durability writer, which
// makes other recordings' files durable with them. Same results; when it returns the file as
// it is (finished, or left as written when the finish failed) and its name are on stable
// storage, or stdout said that a sync failed ("Could not sync <path> to the disk: <why>").
int finish_closed_file(DurableFile& file);

// The layout of the file at path (mp4/layout.h): 0, or -errno when it cannot be read.
int read_file_layout(const std::string& path, Mp4Layout& layout);

#endif
