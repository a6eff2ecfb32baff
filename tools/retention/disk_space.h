// How much room a recording disk has, against the --min-free floor.
#ifndef VDZ_TOOLS_RETENTION_DISK_SPACE_H
#define VDZ_TOOLS_RETENTION_DISK_SPACE_H

#include <cstdint>
#include <string>

#include "config/value_parsers.h"

struct DiskSpace {
    bool ok = false;
    uint64_t device = 0;  // which filesystem
    uint64_t available = 0;
    uint64_t size = 0;
};
// The filesystem holding dir.
DiskSpace disk_space(const std::string& dir);

// How many bytes must go for the floor to hold; 0 when it holds.
uint64_t bytes_below_floor(const DiskSpace& space, const FreeSpaceFloor& floor);

#endif
