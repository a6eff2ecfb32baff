/*
 * Speaks RTSP over one TCP connection and pulls RTP packets out of the same byte stream. The calls
 * build on each other: describe() stores the base URL and the media control, setupInterleaved()
 * uses both and keeps the session id, and play() starts the stream that readRtp() reads. Received
 * bytes go through fill() into buffer_, and request() and readRtp() each cut complete messages off
 * its front, so bytes read past one message wait there for the next call. Failed requests throw,
 * while readRtp() reports a timeout or a closed connection by returning false.
 */
#include "rtsp_wire_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "rtsp_text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll() takes a negative timeout as "wait forever". With zero, data that
// has already arrived is still picked up after the deadline.
int millisecondsUntil(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// The a=control of the SDP's first m= section.
std::string firstMediaControl(const std::string& sdp)
{
    std::istringstream lines(sdp);
    std::string line;
    bool inMedia = false;
    while (std::getline(lines, line)) {
        line = trimmed(line);
        if (line.rfind("m=", 0) == 0) {
            // A second m= line ends the search, so a control belonging to a later section is never
            // returned for the first one. Control lines before any m= are session-level and are
            // passed over.
            if (inMedia) {
                break;
            }
            inMedia = true;
        } else if (inMedia && line.rfind("a=control:", 0) == 0) {
            return line.substr(10);
        }
    }
    return {};
}

}  // namespace

RtspWireSession::RtspWireSession(const std::string& url) : url_(url)
{
    const std::string scheme = "rtsp://";
    if (url.rfind(scheme, 0) != 0) {
        throw std::runtime_error("not an rtsp URL: " + url);
    }
    // Without a path hostEnd is npos, and the oversized count below makes substr() take the rest
    // of the URL.
    const size_t hostEnd = url.find('/', scheme.size());
    const std::string authority = url.substr(scheme.size(), hostEnd - scheme.size());
    const size_t colon = authority.rfind(':');
    const std::string host = authority.substr(0, colon);
    const int port = colon == std::string::npos ? 554 : std::stoi(authority.substr(colon + 1));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton() does no name lookup, so a host name ends up here as an error.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw std::runtime_error("need a numeric IPv4 host: " + url);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot connect to " + url + ": " + why);
    }
}

RtspWireSession::~RtspWireSession()
{
    ::close(fd_);
}

// Appends whatever one recv() delivers, which may be part of a message or several, so callers loop
// until they have enough. False covers timeout, error and the peer closing alike.
bool RtspWireSession::fill(int timeoutMs)
{
    pollfd descriptor = {fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&descriptor, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) {
        return false;
    }
    char chunk[65536];
    ssize_t n;
    while ((n = ::recv(fd_, chunk, sizeof chunk, 0)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Sends one request and waits for its answer, with one ten-second deadline shared by head and
// body. Each line in extraHeaders must end in CRLF, since only the blank line closing the head is
// added here. The answer is parsed from the front of buffer_.
RtspWireSession::Response RtspWireSession::request(const std::string& method,
                                                   const std::string& url,
                                                   const std::string& extraHeaders)
{
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                       "\r\nUser-Agent: vdz-camera-test\r\n";
    if (!session_.empty()) {
        text += "Session: " + session_ + "\r\n";
    }
    text += extraHeaders + "\r\n";
    // A short send counts as failure; the rest is not retried. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error(method + ": send failed");
    }

    const auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t headerEnd;
    while ((headerEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill(millisecondsUntil(deadline))) {
            throw std::runtime_error(method + ": no answer");
        }
    }
    Response response;
    std::istringstream head(buffer_.substr(0, headerEnd));
    std::string line;
    std::getline(head, line);
    if (std::sscanf(line.c_str(), "RTSP/1.0 %d", &response.status) != 1) {
        throw std::runtime_error(method + ": not an RTSP answer: " + line);
    }
    while (std::getline(head, line)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // Names are stored in lower case, so lookups must use lower case too. A repeated
            // header keeps its last value.
            response.headers[lowered(trimmed(line.substr(0, colon)))] =
                trimmed(line.substr(colon + 1));
        }
    }
    const auto length = response.headers.find("content-length");
    const size_t bodySize = length == response.headers.end() ? 0 : std::stoul(length->second);
    while (buffer_.size() < headerEnd + 4 + bodySize) {
        if (!fill(millisecondsUntil(deadline))) {
            throw std::runtime_error(method + ": body cut short");
        }
    }
    response.body = buffer_.substr(headerEnd + 4, bodySize);
    // Removes just this answer; media frames that arrived right behind it stay for readRtp().
    buffer_.erase(0, headerEnd + 4 + bodySize);
    return response;
}

std::string RtspWireSession::describe()
{
    const Response response = request("DESCRIBE", url_, "Accept: application/sdp\r\n");
    if (response.status != 200) {
        throw std::runtime_error("DESCRIBE: status " + std::to_string(response.status));
    }
    const auto base = response.headers.find("content-base");
    // Without a Content-Base header, the request URL plus a slash serves as the base for relative
    // controls.
    contentBase_ = base == response.headers.end() ? url_ + "/" : base->second;
    mediaControl_ = firstMediaControl(response.body);
    return response.body;
}

int RtspWireSession::setupInterleaved()
{
    std::string url = mediaControl_;
    // An absolute control is used as it stands; a relative one such as "trackID=1" is joined to
    // the base with exactly one slash.
    if (url.rfind("rtsp://", 0) != 0) {
        url = contentBase_ + (contentBase_.back() == '/' ? "" : "/") + mediaControl_;
    }
    const Response response =
        request("SETUP", url, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    if (response.status == 200) {
        const auto session = response.headers.find("session");
        if (session != response.headers.end()) {
            // Parameters after the semicolon are dropped: "abc;timeout=60" is sent back as "abc"
            // in later requests.
            session_ = session->second.substr(0, session->second.find(';'));
        }
    }
    return response.status;
}

void RtspWireSession::play()
{
    const Response response = request("PLAY", contentBase_, "Range: npt=0-\r\n");
    if (response.status != 200) {
        throw std::runtime_error("PLAY: status " + std::to_string(response.status));
    }
}

// Returns the next RTP packet from channel 0, dropping other channels and packets too short for
// their own headers. On false, packet is left unchanged, and a partly received frame stays in
// buffer_ for the next call.
bool RtspWireSession::readRtp(RtpPacket& packet, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (buffer_.size() >= 4 && buffer_[0] != '$') {
            // A message from the server between the frames: skip its head.
            const size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                buffer_.erase(0, end + 4);
                continue;
            }
        } else if (buffer_.size() >= 4) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(buffer_.data());
            // An interleaved frame is '$', a channel byte, a 16-bit big-endian length, then that
            // many bytes: 0x01 0x02 gives 258.
            const size_t length = (size_t{bytes[2]} << 8) | bytes[3];
            if (buffer_.size() >= 4 + length) {
                const uint8_t channel = bytes[1];
                const uint8_t* rtp = bytes + 4;
                // The low four bits count 4-byte CSRC entries after the fixed 12 bytes, so a count
                // of 1 gives 16.
                const size_t header = 12 + 4 * size_t{rtp[0] & 0x0Fu};
                size_t extension = 0;
                if (channel == 0 && length >= header + 4 && (rtp[0] & 0x10)) {
                    // The extension's length field counts 32-bit words without its own 4-byte
                    // header: a value of 1 gives 8 bytes.
                    extension = 4 + 4 * ((size_t{rtp[header + 2]} << 8) | rtp[header + 3]);
                }
                const bool take = channel == 0 && length >= header + extension;
                if (take) {
                    size_t end = length;
                    // With the padding bit set, the last byte tells how many bytes to cut, itself
                    // included. For length 100, header 16, extension 8 and a last byte of 4, the
                    // payload is bytes 24 to 95. A count larger than the payload is ignored.
                    if ((rtp[0] & 0x20) && end > header + extension &&
                        rtp[end - 1] <= end - header - extension) {
                        end -= rtp[end - 1];
                    }
                    packet.marker = (rtp[1] & 0x80) != 0;
                    packet.sequence = static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
                    packet.timestamp = (uint32_t{rtp[4]} << 24) | (uint32_t{rtp[5]} << 16) |
                                       (uint32_t{rtp[6]} << 8) | rtp[7];
                    packet.payload.assign(rtp + header + extension, rtp + end);
                }
                // Must follow the payload copy, as bytes and rtp point into buffer_.
                buffer_.erase(0, 4 + length);
                if (take) {
                    return true;
                }
                continue;
            }
        }
        if (!fill(millisecondsUntil(deadline))) {
            return false;
        }
    }
}
