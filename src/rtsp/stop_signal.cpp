#include "rtsp/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace rtsp {

StopSignal::StopSignal() : eventFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (eventFd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

StopSignal::~StopSignal()
{
    close(eventFd);
}

void StopSignal::raise()
{
    flag.store(true, std::memory_order_release);
    const uint64_t one = 1;
    // The counter stays readable once written; a full counter is readable already.
    [[maybe_unused]] const ssize_t written = write(eventFd, &one, sizeof one);
}

}  // namespace rtsp
