// Closing a file with the answer close_output cannot give: whether the file was written
// whole. After any failed write FFmpeg writes nothing more, so such a file has no index and
// no player opens it.
#ifndef VDZ_MEDIA_OUTPUT_FINISH_H
#define VDZ_MEDIA_OUTPUT_FINISH_H

#include <cstdint>

#include "vodevidedazod.h"

// Writes the trailer and closes the file (nothing when none is open). Negative when the
// trailer or the close failed.
int32_t finish_output(OutputWrapper* output);

#endif
