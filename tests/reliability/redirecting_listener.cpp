#include "redirecting_listener.h"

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

namespace {

// The CSeq of a request, which the answer must repeat.
std::string cseq_of(const std::string& request)
{
    const size_t at = request.find("CSeq:");
    if (at == std::string::npos) {
        return "0";
    }
    const size_t from = request.find_first_not_of(' ', at + 5);
    return request.substr(from, request.find("\r\n", from) - from);
}

bool send_all(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

RedirectingListener::RedirectingListener(std::string location) : location(std::move(location))
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::listen(listenFd, 64) != 0 || ::pipe2(wakeFd, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(errno);
        for (int fd : {listenFd, wakeFd[0], wakeFd[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        throw std::runtime_error("redirecting listener: " + why);
    }
    port_ = ntohs(address.sin_port);
    if (this->location.empty()) {
        this->location = url();
    }
    thread = std::thread([this] { serve(); });
}

RedirectingListener::~RedirectingListener()
{
    const char stop = 1;
    while (::write(wakeFd[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread.join();
    for (int fd : {listenFd, wakeFd[0], wakeFd[1]}) {
        ::close(fd);
    }
}

void RedirectingListener::serve()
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
            ++connections_;
            answer(fd);
            ::close(fd);
        }
    }
}

void RedirectingListener::answer(int fd)
{
    std::string received;
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd[0], POLLIN, 0}};
        // A client that connects and never sends is let go after a while.
        const int ready = ::poll(fds, 2, 2000);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || fds[1].revents) {
            return;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        received.append(buffer, static_cast<size_t>(n));
        size_t end;
        while ((end = received.find("\r\n\r\n")) != std::string::npos) {
            const std::string request = received.substr(0, end);
            received.erase(0, end + 4);
            ++requests_;
            if (!send_all(fd, "RTSP/1.0 302 Moved Temporarily\r\nCSeq: " + cseq_of(request) +
                                  "\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n")) {
                return;
            }
        }
    }
}
