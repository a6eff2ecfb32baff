// Why a camera's recording failed, in the plain words the status page shows, read from the
// lines logged on its recording's threads (FFmpeg's and the library's own).
#ifndef VDZ_TOOLS_STATUS_FAILURE_REASON_H
#define VDZ_TOOLS_STATUS_FAILURE_REASON_H

#include <string>

// "refused", "unreachable", "timed out", "401 unauthorized", "404 not found", "no video
// stream", "disk full", "folder not writable", "stalled", another "<RTSP status> <words>",
// or empty when the line tells nothing of the kind.
std::string failure_reason(const std::string& line);

// Lines that say a recording failed without saying why; the folder may then tell.
bool is_output_failure(const std::string& line);

#endif
