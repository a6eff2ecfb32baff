/*
 * Sends raw bytes over a blocking TCP socket and cuts what comes back into single responses. The
 * socket lives as long as its RawConnection; a failed connection leaves fd at -1, which each
 * method checks. Bytes read past one response stay in buffered for the next call of response().
 * The free functions pick the status, a header or the body out of a response's text.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

RawConnection::RawConnection(int port, const std::string& from)
{
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    // Binding before connecting sets the address the server sees; the local port stays 0, so the
    // system picks one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        // Keeps the destructor from closing the descriptor a second time.
        fd = -1;
    }
}

RawConnection::~RawConnection()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

bool RawConnection::send(const std::string& bytes)
{
    size_t sent = 0;
    while (fd >= 0 && sent < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
        // connection into an error instead of a SIGPIPE that would kill the test.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return fd >= 0;
}

std::string RawConnection::response(std::chrono::milliseconds timeout)
{
    // One deadline for all reads, so a server that trickles bytes cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t end = buffered.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string length = header_of(buffered.substr(0, end + 4), "Content-Length");
            // With the blank line found at 40 and a Content-Length of 5, the response is 40 + 4 +
            // 5 = 49 bytes. Without the header it ends at the blank line.
            const size_t whole = end + 4 + (length.empty() ? 0 : std::strtoull(length.c_str(), nullptr, 10));
            if (buffered.size() >= whole) {
                std::string one = buffered.substr(0, whole);
                buffered.erase(0, whole);
                return one;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // A negative time-out would make poll wait forever, so a passed deadline is caught first.
        if (fd < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        buffered.append(chunk, static_cast<size_t>(n));
    }
    std::string rest;
    rest.swap(buffered);
    return rest;
}

bool RawConnection::closed_by_server(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // What arrives meanwhile is read and dropped, since the end of the stream shows only after it.
    // A connection that was never made counts as closed.
    while (fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return true;
        }
    }
    return true;
}

int status_of(const std::string& response)
{
    if (response.compare(0, 9, "HTTP/1.1 ") != 0 && response.compare(0, 9, "HTTP/1.0 ") != 0) {
        return 0;
    }
    return std::atoi(response.c_str() + 9);
}

std::string header_of(const std::string& response, const std::string& name)
{
    const size_t end = response.find("\r\n\r\n");
    size_t line = response.find("\r\n");
    // Each line found is the line break before a header, starting with the one after the status
    // line; the one at end belongs to the blank line.
    while (line != std::string::npos && line < end) {
        const size_t next = response.find("\r\n", line + 2);
        const std::string field = response.substr(line + 2, next - line - 2);
        // The colon must follow the name directly, so "Content" does not match "Content-Length";
        // case is ignored, and the first match wins.
        if (field.size() > name.size() && field[name.size()] == ':' &&
            strncasecmp(field.c_str(), name.c_str(), name.size()) == 0) {
            const size_t value = field.find_first_not_of(' ', name.size() + 1);
            return value == std::string::npos ? std::string() : field.substr(value);
        }
        line = next;
    }
    return {};
}

std::string body_of(const std::string& response)
{
    const size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}
