// The byte stream to a camera: plain TCP for rtsp://, TLS over it for rtsps://. Every wait
// is a poll() on the socket and the stop signal together, bounded by a time-out.
#ifndef VDZ_RTSP_CONNECTION_H
#define VDZ_RTSP_CONNECTION_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "rtsp/rtsp_url.h"
#include "rtsp/stop_signal.h"

namespace rtsp {

struct IoResult {
    enum class Status { Done, Closed, TimedOut, Stopped, Failed };
    Status status = Status::Done;
    size_t bytes = 0;
    std::string error;  // for Failed
};

// How an rtsps:// camera's certificate is checked: against the system's CAs (or caFile's)
// and the camera's host name, or, with a pin, by its SHA-256 fingerprint alone.
struct TlsSettings {
    std::string sha256Pin;  // hex, colons allowed; empty: no pin
    std::string caFile;     // PEM; empty: the system's trust store
};

// 32 bytes in hex, in pairs that colons or spaces may separate (as openssl prints it).
bool is_sha256_fingerprint(const std::string& text);

class Connection {
public:
    virtual ~Connection() = default;
    // What is there, up to `size` bytes, after waiting up to timeoutMs for anything.
    virtual IoResult read_some(uint8_t* data, size_t size, int timeoutMs) = 0;
    // What is there now, up to `size` bytes, without waiting: Done with no bytes when nothing is.
    virtual IoResult read_ready(uint8_t* data, size_t size) = 0;
    virtual IoResult write_all(const uint8_t* data, size_t size, int timeoutMs) = 0;
    // The socket, for a caller that waits on many connections at once.
    virtual int socket() const = 0;
    // Bytes already taken off the socket and not yet read (TLS records): the socket will not
    // show them readable.
    virtual bool has_buffered_input() const { return false; }
    // Whether a read that returned less than it had room for took all the socket held. TLS
    // reads a record at a time, so its short reads say nothing of what waits behind.
    virtual bool short_read_empties() const { return true; }
};

// Connects to the URL's host and port (and, for rtsps, completes a checked TLS handshake).
// Null with `error` set on failure; `stopped` tells a stop from a failure.
std::unique_ptr<Connection> open_connection(const RtspUrl& url, const TlsSettings& tls, const StopSignal& stop,
                                            int timeoutMs, std::string& error, bool& stopped);

// The building blocks, for the TLS layer.
namespace socket_io {

using Clock = std::chrono::steady_clock;
// Milliseconds until the deadline, 0 once it has passed.
int ms_left(Clock::time_point deadline);

// Waits until fd is readable (or writable) or the stop comes.
IoResult::Status wait(int fd, bool forWrite, const StopSignal& stop, int timeoutMs);
// Waits for the time to pass or the stop to come, whichever is first: false on the stop.
bool pause(const StopSignal& stop, int timeoutMs);
int connect_tcp(const std::string& host, uint16_t port, const StopSignal& stop, int timeoutMs, std::string& error,
                bool& stopped);

}  // namespace socket_io

std::unique_ptr<Connection> make_tls_connection(int fd, const RtspUrl& url, const TlsSettings& tls,
                                                const StopSignal& stop, int timeoutMs, std::string& error,
                                                bool& stopped);

}  // namespace rtsp

#endif
