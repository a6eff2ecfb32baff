// HTTP spoken by hand over a socket of the test's own, for what an ordinary client never
// sends: a body it does not finish, a thousand headers, a byte every few seconds, a request
// from another loopback address.
#ifndef VDZ_TESTS_SERVICE_RAW_HTTP_H
#define VDZ_TESTS_SERVICE_RAW_HTTP_H

#include <chrono>
#include <string>

class RawConnection {
public:
    // Connects to 127.0.0.1:port from the loopback address from (any of 127.0.0.0/8).
    explicit RawConnection(int port, const std::string& from = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd >= 0; }
    bool send(const std::string& bytes);
    // One response: the status line and headers, and a body of its Content-Length; what came
    // until the time-out otherwise.
    std::string response(std::chrono::milliseconds timeout);
    // Whether the server closes the connection (or resets it) within the time-out.
    bool closed_by_server(std::chrono::milliseconds timeout);

private:
    int fd = -1;
    std::string buffered;
};

// 200 for "HTTP/1.1 200 OK\r\n..."; 0 when the text is no response.
int status_of(const std::string& response);
// A header's value in a response, empty when it has none.
std::string header_of(const std::string& response, const std::string& name);
// What follows the headers.
std::string body_of(const std::string& response);

#endif
