// What the recorder needs of the output side beyond the exported functions.
#ifndef VDZ_MEDIA_SAVE_MP4_OUTPUT_H
#define VDZ_MEDIA_SAVE_MP4_OUTPUT_H

#include <cstdint>

#include "vodevidedazod.h"

// Closing a file with the answer close_output cannot give: whether the file was written
// whole. After any failed write FFmpeg writes nothing more, so such a file has no index and
// no player opens it. Writes the trailer and closes the file (nothing when none is open). Negative when the
// trailer or the close failed. refused, when given, receives how many packets the muxer refused in
// the file (the count it prints).
int32_t finish_output(OutputWrapper* output, int64_t* refused = nullptr);

// open_output for a file the recorder cuts after about segmentSeconds: the room kept for
// the classic index at the front is sized for it.
int32_t open_segment_output(OutputWrapper* output, int32_t segmentSeconds);

#endif
