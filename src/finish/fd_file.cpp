/*
 * Wraps a descriptor, owned after open or only lent after borrow, and turns pread and pwrite into
 * transfers that either cover the whole size or fail.
 */
#include "finish/fd_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Calls transfer(bytes done so far) until all size bytes are done, through short transfers
// and signals. 0, or -errno (-EIO when the file gives or takes no more).
template <typename Transfer>
int whole(size_t size, Transfer transfer)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = transfer(done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes ends the loop as an error, since asking again could repeat forever.
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

FdFile::~FdFile()
{
    close();
}

int FdFile::open(const std::string& path, int flags)
{
    close();
    descriptor = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    owned = descriptor >= 0;
    return descriptor < 0 ? -errno : 0;
}

void FdFile::borrow(int fd)
{
    close();
    descriptor = fd;
    owned = false;
}

int FdFile::close()
{
    if (descriptor < 0) {
        return 0;
    }
    // A borrowed descriptor counts as closed without a system call. Either way it is forgotten,
    // even on error, so a second close returns 0.
    const int closed = !owned || ::close(descriptor) == 0 ? 0 : -errno;
    descriptor = -1;
    owned = false;
    return closed;
}

int64_t FdFile::size()
{
    struct stat st;
    return ::fstat(descriptor, &st) == 0 ? static_cast<int64_t>(st.st_size) : -errno;
}

int FdFile::read_at(int64_t at, void* data, size_t size)
{
    char* bytes = static_cast<char*>(data);
    return whole(size, [&](size_t done) {
        // If 4 of 10 bytes came, the next call asks for 6 at at + 4; the descriptor's own file
        // position is not used.
        return ::pread(descriptor, bytes + done, size - done, at + static_cast<int64_t>(done));
    });
}

int FdFile::write_at(int64_t at, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    return whole(size, [&](size_t done) {
        return ::pwrite(descriptor, bytes + done, size - done, at + static_cast<int64_t>(done));
    });
}
