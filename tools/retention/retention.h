// Which closed files to delete: per camera by age and total size, and across cameras when
// the disk runs low. Only decides; the supervisor deletes and prints one line each.
#ifndef VDZ_TOOLS_RETENTION_RETENTION_H
#define VDZ_TOOLS_RETENTION_RETENTION_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "config/camera_settings.h"
#include "retention/recorded_files.h"

struct Deletion {
    RecordedFile file;
    std::string reason;  // "older than 7d", "over max-size 20G"
};

// files: the camera's files, oldest first. inProgress: the index of the file being written
// (never deleted, but counted in the size), or -1.
std::vector<Deletion> plan_retention(const std::vector<RecordedFile>& files, int inProgress,
                                     const Retention& retention, std::time_t now);

// The oldest of the closed files (of any camera) until their sizes add up to bytesToFree.
std::vector<RecordedFile> plan_free_space(std::vector<RecordedFile> closed, uint64_t bytesToFree);

#endif
