/*
 * Lowers the soft descriptor limit to just above the highest descriptor in use, then duplicates
 * descriptor 0 until the kernel refuses. Destruction closes the duplicates and puts the old limit
 * back.
 */
#include "descriptors_used_up.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Few enough to fill at once, and above every descriptor the process holds already.
constexpr rlim_t kHeadroom = 64;

}  // namespace

DescriptorsUsedUp::DescriptorsUsedUp()
{
    if (getrlimit(RLIMIT_NOFILE, &previous) != 0) {
        throw std::runtime_error("getrlimit failed");
    }
    int highest = 0;
    for (int fd = 0; fd < 65536; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            highest = fd;
        }
    }
    rlimit lowered = previous;
    // With 9 as the highest open descriptor the limit becomes 73, which leaves 10 to 72 and the
    // gaps below 9 to be filled.
    lowered.rlim_cur = static_cast<rlim_t>(highest) + kHeadroom;
    if (lowered.rlim_cur > previous.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        throw std::runtime_error("cannot lower the descriptor limit");
    }
    for (;;) {
        const int fd = fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            break;  // EMFILE: none left
        }
        taken.push_back(fd);
    }
}

DescriptorsUsedUp::~DescriptorsUsedUp()
{
    for (int fd : taken) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &previous);
}
