/*
 * Keeps the file's bytes in a vector whose length is the file's size, and answers bad ranges with
 * negative errno values.
 */
#include "mp4/memory_file.h"

#include <cerrno>
#include <cstring>

int64_t MemoryFile::size()
{
    return static_cast<int64_t>(data.size());
}

int MemoryFile::read_at(int64_t at, void* out, size_t size)
{
    if (at < 0) {
        return -EINVAL;
    }
    // Compared with what remains after at, so no sum can wrap; a read is all or nothing.
    if (static_cast<uint64_t>(at) > data.size() || size > data.size() - static_cast<size_t>(at)) {
        return -EIO;
    }
    if (size > 0) {
        std::memcpy(out, data.data() + at, size);
    }
    return 0;
}

int MemoryFile::write_at(int64_t at, const void* in, size_t size)
{
    if (at < 0 || static_cast<uint64_t>(at) > SIZE_MAX - size) {
        return -EINVAL;
    }
    const size_t end = static_cast<size_t>(at) + size;
    if (end > data.size()) {
        data.resize(end);
    }
    if (size > 0) {
        std::memcpy(data.data() + at, in, size);
    }
    return 0;
}
