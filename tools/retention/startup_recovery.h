// Before a camera records (at start, and when a reload starts it under a new prefix), the
// command finishes what a killed earlier run left behind under its prefix: files still in fragmented form become classic files, as if they had
// been closed, and are printed as "recovered". Only names the recordings themselves make
// (<prefix>_<digits>.mp4, <prefix>_<digits>_<n>.mp4) are touched; a file that holds no
// frame is removed, and so are temporary files of a finish that was interrupted.
#ifndef VDZ_TOOLS_RETENTION_STARTUP_RECOVERY_H
#define VDZ_TOOLS_RETENTION_STARTUP_RECOVERY_H

#include <string>
#include <vector>

#include "config/camera_settings.h"

// Prints a line per file it finished, removed or could not finish. Names that are also
// segment names of a prefix in busy (cameras recording now, whose file in progress and its
// finishing copy are being written) are left alone.
void recover_left_files(const std::vector<CameraSettings>& cameras, const std::vector<std::string>& busy = {});

#endif
