// A recording opened to be served: a regular file with one name only. What else may lie in a
// camera's folder under a recording's name is refused without waiting on it: a FIFO (opened
// without blocking, then seen for what it is), a device, a symbolic link (not followed), or a
// hard link to a file elsewhere that the viewer must not read.
#ifndef VDZ_TOOLS_STATUS_RECORDING_FILE_H
#define VDZ_TOOLS_STATUS_RECORDING_FILE_H

#include <memory>
#include <string>

#include "http/http_route.h"

// The file's bytes, read with pread as they are sent; null when the path is not such a file.
std::shared_ptr<ByteSource> open_recording_file(const std::string& path);

#endif
