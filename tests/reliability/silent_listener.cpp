#include "silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// A socket bound to 127.0.0.1 on a port the kernel chose; returns the port.
int bind_loopback(int fd)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

}  // namespace

SilentListener::SilentListener()
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || (port_ = bind_loopback(listenFd)) <= 0 || ::listen(listenFd, 16) != 0 ||
        ::pipe2(wakeFd, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        for (int fd : {listenFd, wakeFd[0], wakeFd[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("silent listener: " + why);
    }
    thread = std::thread([this] { acceptLoop(); });
}

SilentListener::~SilentListener()
{
    const char stop = 1;
    while (::write(wakeFd[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    for (int fd : held) {
        ::close(fd);
    }
    for (int fd : {listenFd, wakeFd[0], wakeFd[1]}) {
        ::close(fd);
    }
}

size_t SilentListener::bytesReceived()
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t total = 0;
    for (int fd : held) {
        int pending = 0;
        if (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
            total += static_cast<size_t>(pending);
        }
    }
    return total;
}

void SilentListener::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents) {
            return;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            std::lock_guard<std::mutex> lock(mutex);
            held.push_back(fd);
            ++accepted_;
        }
    }
}

int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    const int port = bind_loopback(fd);
    ::close(fd);
    if (port <= 0) {
        throw std::runtime_error("no free port");
    }
    return port;
}
