#include "retention/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "config/camera_settings.h"
#include "retention/retention.h"

std::string FreeSpaceFloor::text() const
{
    if (percent > 0) {
        char out[32];
        std::snprintf(out, sizeof out, "%g%%", percent);
        return out;
    }
    return size_text(bytes);
}

bool parse_free_space_floor(const std::string& text, FreeSpaceFloor& floor)
{
    floor = FreeSpaceFloor();
    if (!text.empty() && text.back() == '%') {
        errno = 0;
        char* end = nullptr;
        const std::string number = text.substr(0, text.size() - 1);
        const double value = std::strtod(number.c_str(), &end);
        if (number.empty() || *end != '\0' || errno != 0 || !std::isfinite(value) || value <= 0 || value > 100) {
            return false;
        }
        floor.percent = value;
        return true;
    }
    return parse_size(text, floor.bytes);
}

DiskSpace disk_space(const std::string& dir)
{
    DiskSpace space;
    struct statvfs fs {};
    struct stat info {};
    if (::statvfs(dir.c_str(), &fs) != 0 || ::stat(dir.c_str(), &info) != 0) {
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
    const uint64_t wanted =
        floor.percent > 0 ? static_cast<uint64_t>(static_cast<double>(space.size) * floor.percent / 100) : floor.bytes;
    return space.available >= wanted ? 0 : wanted - space.available;
}
