// --min-free: the free space below which the oldest closed files go, whichever camera made them.
#ifndef VDZ_TOOLS_RETENTION_DISK_SPACE_H
#define VDZ_TOOLS_RETENTION_DISK_SPACE_H

#include <cstdint>
#include <string>

struct FreeSpaceFloor {
    double percent = 0;  // of the filesystem's size; or
    uint64_t bytes = 0;  // an absolute amount
    bool set() const { return percent > 0 || bytes > 0; }
    std::string text() const;
};

// "5%", "0.5%", "20G", "700M"; false when it is none of these.
bool parse_free_space_floor(const std::string& text, FreeSpaceFloor& floor);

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
