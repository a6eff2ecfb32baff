/*
 * Runs one accept thread over a loopback socket, with a pipe as its stop signal. The constructor
 * binds and listens, start launches the thread, and stop writes to the pipe and joins. Waits go
 * through waitReadable, which polls the pipe beside the socket.
 */
#include "loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

int bind_loopback(int fd)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address has port 0, so the kernel picks one and getsockname has to read it back.
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

LoopbackListener::LoopbackListener(const std::string& what, int backlog)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || (port_ = bind_loopback(listenFd)) <= 0 || ::listen(listenFd, backlog) != 0 ||
        ::pipe2(wakeFd, O_CLOEXEC) != 0) {
        // Taken before the closes below, which may overwrite errno.
        const std::string why = std::strerror(errno);
        for (int fd : {listenFd, wakeFd[0], wakeFd[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error(what + ": " + why);
    }
}

LoopbackListener::~LoopbackListener()
{
    stop();
    for (int fd : {listenFd, wakeFd[0], wakeFd[1]}) {
        ::close(fd);
    }
}

void LoopbackListener::start(Handler onConnection)
{
    handler = std::move(onConnection);
    thread = std::thread([this] { acceptLoop(); });
}

void LoopbackListener::stop()
{
    // Not joinable before start or after an earlier stop. A handler must not call stop, as the
    // thread would join itself.
    if (!thread.joinable()) {
        return;
    }
    // The pipe is never read: once written it wakes every poll on it for good.
    const char stopping = 1;
    while (::write(wakeFd[1], &stopping, 1) < 0 && errno == EINTR) {
    }
    thread.join();
}

bool LoopbackListener::waitReadable(int fd, int timeoutMs) const
{
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // The pipe outranks fd: with both readable the answer is still false. A timeout leaves
        // ready at 0.
        return ready > 0 && !fds[1].revents;
    }
}

void LoopbackListener::acceptLoop()
{
    while (waitReadable(listenFd, -1)) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            handler(fd);
        }
    }
}
