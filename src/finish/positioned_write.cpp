/*
 * Repeats pwrite after the bytes already put until none remain, leaving the descriptor's own
 * offset unmoved.
 */
#include "finish/positioned_write.h"

#include <cerrno>
#include <unistd.h>

int write_all_at(int fd, const void* data, size_t size, int64_t at)
{
    const char* bytes = static_cast<const char*>(data);
    for (size_t put = 0; put < size;) {
        const ssize_t n = ::pwrite(fd, bytes + put, size - put, at + static_cast<int64_t>(put));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero return sets no errno and retrying it could spin forever, hence -EIO; bytes put
        // earlier stay written.
        if (n <= 0) {
            return n < 0 ? -errno : -EIO;
        }
        put += static_cast<size_t>(n);
    }
    return 0;
}
