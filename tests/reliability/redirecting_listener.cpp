/*
 * Answers each complete request on a connection with the same redirect and counts connections and
 * requests as it goes. The listener hands each accepted descriptor to answer(), and the handler
 * closes it afterwards, whichever way answer() returns.
 */
#include "redirecting_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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
    // The request comes without its closing blank line, so a CSeq in the last header has no line
    // end after it; substr then takes the rest of the text.
    return request.substr(from, request.find("\r\n", from) - from);
}

bool send_all(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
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

// url() needs the listener's port, so listener must stay declared before location.
RedirectingListener::RedirectingListener(std::string redirectTo)
    : listener("redirecting listener", 64), location(redirectTo.empty() ? url() : std::move(redirectTo))
{
    listener.start([this](int fd) {
        ++connections_;
        answer(fd);
        ::close(fd);
    });
}

// The handler uses the members declared after the listener: it stops before they go.
RedirectingListener::~RedirectingListener() { listener.stop(); }

void RedirectingListener::answer(int fd)
{
    std::string received;
    // A client that connects and never sends is let go after a while.
    while (listener.waitReadable(fd, 2000)) {
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        received.append(buffer, static_cast<size_t>(n));
        size_t end;
        // One read may bring several requests or part of one; an unfinished tail stays in received
        // for the next read.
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
