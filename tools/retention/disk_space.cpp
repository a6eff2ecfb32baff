/*
 * Measures the filesystem behind a folder and works out how many bytes it falls short of a floor.
 */
#include "retention/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>


DiskSpace disk_space(const std::string& dir)
{
    DiskSpace space;
    struct statvfs fs {};
    struct stat info {};
    if (::statvfs(dir.c_str(), &fs) != 0 || ::stat(dir.c_str(), &info) != 0) {
        // ok is still false here, so the zeros must not be read as a full disk.
        return space;
    }
    space.ok = true;
    space.device = static_cast<uint64_t>(info.st_dev);
    space.available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    space.size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    return space;
}

uint64_t bytes_below_floor(const DiskSpace& space, const FreeSpaceFloor& floor)
{
    // A percentage wins over a byte count: 5 percent of 1000 bytes wants 50, so with 30 available
    // 20 must go.
    const uint64_t wanted =
        floor.percent > 0 ? static_cast<uint64_t>(static_cast<double>(space.size) * floor.percent / 100) : floor.bytes;
    return space.available >= wanted ? 0 : wanted - space.available;
}
