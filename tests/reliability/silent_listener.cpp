/*
 * Keeps accepted descriptors open in held until destruction, so clients wait on a live but mute
 * connection. The mutex guards held between the accept handler and bytesReceived().
 */
#include "silent_listener.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

SilentListener::SilentListener() : listener("silent listener", 16)
{
    listener.start([this](int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        held.push_back(fd);
        ++accepted_;
    });
}

SilentListener::~SilentListener()
{
    // No connection is added once the listener has stopped.
    listener.stop();
    for (int fd : held) {
        ::close(fd);
    }
}

size_t SilentListener::bytesReceived()
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t total = 0;
    for (int fd : held) {
        int pending = 0;
        // FIONREAD gives the bytes waiting in the receive buffer without consuming them, so
        // repeated calls don't lower the total.
        if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
            total += static_cast<size_t>(pending);
        }
    }
    return total;
}

int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    // The socket is bound but never set listening, and closing it gives the port back.
    const int port = bind_loopback(fd);
    ::close(fd);
    if (port <= 0) {
        throw std::runtime_error("no free port");
    }
    return port;
}
