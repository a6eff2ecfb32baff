/*
 * Opens a connection to a camera and moves bytes over it, waiting in poll rather than in the
 * socket calls. Sockets are non-blocking: a call is tried, and when it would block,
 * socket_io::wait() sleeps on both the socket and the stop signal's descriptor, so a stop ends the
 * sleep early. The waiting helpers fix their deadline on entry and work out the time left before
 * each sleep, so an interrupted poll does not extend it. open_connection() connects first, then
 * wraps the descriptor in a plain or a TLS connection.
 */
#include "rtsp/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace rtsp {

namespace {

using socket_io::Clock;
using socket_io::ms_left;

class TcpConnection : public Connection {
public:
    // Takes over fd, which must be non-blocking and is closed with the object. The stop signal is
    // held by reference and has to outlive it.
    TcpConnection(int fd, const StopSignal& stop) : fd(fd), stop(stop) {}
    ~TcpConnection() override { close(fd); }

    IoResult read_some(uint8_t* data, size_t size, int timeoutMs) override
    {
        IoResult result;
        // A read that came back short emptied the socket: the next one waits first rather
        // than make a call that can only say "again".
        if (drained) {
            result.status = socket_io::wait(fd, false, stop, timeoutMs);
            if (result.status != IoResult::Status::Done) {
                return result;
            }
        }
        for (;;) {
            result = read_ready(data, size);
            if (result.bytes > 0) {
                // Asked for 4096 bytes and given 1000, the socket is taken as empty; given all
                // 4096, more may be there, so the next call reads at once.
                drained = result.bytes < size;
                return result;
            }
            if (result.status != IoResult::Status::Done) {
                return result;
            }
            result.status = socket_io::wait(fd, false, stop, timeoutMs);
            if (result.status != IoResult::Status::Done) {
                return result;
            }
        }
    }

    // Does not wait. When nothing has arrived it returns zero bytes with the status left as it
    // was, which read_some() takes as its cue to wait.
    IoResult read_ready(uint8_t* data, size_t size) override
    {
        IoResult result;
        for (;;) {
            const ssize_t got = recv(fd, data, size, 0);
            if (got > 0) {
                result.bytes = static_cast<size_t>(got);
                return result;
            }
            if (got == 0) {
                result.status = IoResult::Status::Closed;
                return result;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                result.status = IoResult::Status::Failed;
                result.error = std::strerror(errno);
            }
            return result;
        }
    }

    int socket() const override { return fd; }

    // One deadline covers the whole buffer, however many pieces it goes out in. On a stop, timeout
    // or error, result.bytes tells how much was already sent. A stop is looked for only when the
    // socket takes no more for now.
    IoResult write_all(const uint8_t* data, size_t size, int timeoutMs) override
    {
        IoResult result;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (result.bytes < size) {
            // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
            // SIGPIPE, which by default ends the process.
            const ssize_t sent = send(fd, data + result.bytes, size - result.bytes, MSG_NOSIGNAL);
            if (sent > 0) {
                result.bytes += static_cast<size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                result.status = IoResult::Status::Failed;
                result.error = std::strerror(errno);
                return result;
            }
            result.status = socket_io::wait(fd, true, stop, ms_left(deadline));
            if (result.status != IoResult::Status::Done) {
                return result;
            }
        }
        return result;
    }

private:
    int fd;
    const StopSignal& stop;
    bool drained = false;
};

}  // namespace

namespace socket_io {

// Does not go below zero, because poll takes a negative timeout as no limit. Fractions are cut
// off: 0.9 ms left gives 0.
int ms_left(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Stop is weighed before readiness, so it wins when both come together. With a timeoutMs of 0 the
// poll still runs once, so a socket that is ready gives Done rather than TimedOut.
IoResult::Status wait(int fd, bool forWrite, const StopSignal& stop, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stop.raised()) {
            return IoResult::Status::Stopped;
        }
        pollfd fds[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {stop.fd(), POLLIN, 0}};
        const int ready = poll(fds, 2, ms_left(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return IoResult::Status::Failed;
        }
        if (fds[1].revents != 0 || stop.raised()) {
            return IoResult::Status::Stopped;
        }
        if (fds[0].revents != 0) {
            return IoResult::Status::Done;  // ready, or an error the next call reports
        }
        if (ready == 0 && ms_left(deadline) == 0) {
            return IoResult::Status::TimedOut;
        }
    }
}

// False means a stop was raised; true lets the caller go on.
bool pause(const StopSignal& stop, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stop.raised()) {
            return false;
        }
        pollfd fds[1] = {{stop.fd(), POLLIN, 0}};
        const int ready = poll(fds, 1, ms_left(deadline));
        if (ready < 0 && errno != EINTR) {
            return true;  // a pause cut short is only a read made sooner
        }
        if (ready > 0 || stop.raised()) {
            return false;
        }
        if (ready == 0 && ms_left(deadline) == 0) {
            return true;
        }
    }
}

// Tries the resolved addresses in order until one connects and returns its descriptor, which the
// caller then owns, or -1. The error text can be filled in even on success, so only the returned
// value tells the outcome.
int connect_tcp(const std::string& host, uint16_t port, const StopSignal& stop, int timeoutMs, std::string& error,
                bool& stopped)
{
    stopped = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // The name lookup itself cannot be cut short by a stop; cameras are mostly addressed by IP.
    const int looked = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (looked != 0) {
        error = std::string("cannot resolve the camera's host: ") + gai_strerror(looked);
        return -1;
    }
    // Shared by all addresses: of 5000 ms, if the first uses 3000, the second has 2000 left. The
    // lookup above is not counted.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    int connected = -1;
    error = "no address to connect to";
    for (addrinfo* a = found; a && connected < 0; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = std::string("no socket: ") + std::strerror(errno);
            continue;
        }
        int status = connect(fd, a->ai_addr, a->ai_addrlen);
        if (status < 0 && errno == EINPROGRESS) {
            const IoResult::Status waited = wait(fd, true, stop, ms_left(deadline));
            if (waited == IoResult::Status::Done) {
                // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
                // The result goes into errno so that one message below serves immediate and
                // delayed failures.
                int soError = 0;
                socklen_t length = sizeof soError;
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) {
                    soError = errno;
                }
                errno = soError;
                status = soError == 0 ? 0 : -1;
            } else {
                errno = waited == IoResult::Status::TimedOut ? ETIMEDOUT : EINTR;
                stopped = waited == IoResult::Status::Stopped;
            }
        }
        if (status == 0) {
            // Requests are small and waited for; without it one could sit in Nagle's delay.
            // A socket that refuses the option still works, only slower to answer.
            const int one = 1;
            [[maybe_unused]] const int noDelay = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connected = fd;
        } else {
            // The text is made before close(), which may change errno.
            error = std::string("cannot connect to the camera: ") + std::strerror(errno);
            close(fd);
            if (stopped) {
                break;
            }
        }
    }
    freeaddrinfo(found);
    return connected;
}

}  // namespace socket_io

// The TLS step is given the whole timeoutMs again, not what connecting left over. The descriptor
// passes on to the connection being made and is not closed here.
std::unique_ptr<Connection> open_connection(const RtspUrl& url, const TlsSettings& tls, const StopSignal& stop,
                                            int timeoutMs, std::string& error, bool& stopped)
{
    const int fd = socket_io::connect_tcp(url.host, url.port, stop, timeoutMs, error, stopped);
    if (fd < 0) {
        return nullptr;
    }
    if (url.secure) {
        return make_tls_connection(fd, url, tls, stop, timeoutMs, error, stopped);
    }
    return std::make_unique<TcpConnection>(fd, stop);
}

}  // namespace rtsp
