/*
 * Makes a file durable by path and swaps a temporary into place by sync, rename, sync, stopping at
 * the first failure, either with its own fsync calls or through settle_path.
 */
#include "finish/durable_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "finish/durability_writer.h"

namespace {

int sync_path(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    // errno is taken before close, which could overwrite it.
    const int synced = ::fsync(fd) == 0 ? 0 : -errno;
    ::close(fd);
    return synced;
}

}  // namespace

int sync_file(const std::string& path)
{
    return sync_path(path, O_RDONLY);
}

int sync_directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // a/b.mp4 gives a, /b.mp4 gives /, and a bare b.mp4 gives the working directory.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return sync_path(dir, O_RDONLY | O_DIRECTORY);
}

int replace_durably(const std::string& temporary, const std::string& path)
{
    if (const int synced = sync_file(temporary)) {
        return synced;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        return -errno;
    }
    // A failure here comes after the rename: path already names the new file.
    return sync_directory_of(path);
}

int replace_in_rounds(const std::string& temporary, const std::string& path)
{
    if (const int settled = settle_path(temporary)) {
        return settled;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        return -errno;
    }
    return settle_path(path);
}
