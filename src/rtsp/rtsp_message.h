// The stream a camera sends on its RTSP connection, one item at a time: answers (status line,
// headers, a body of Content-Length bytes), requests of its own, and RTP or RTCP in `$` frames.
// The parser looks only at the bytes it is given and keeps no state, so a caller that has not
// yet received a whole item simply asks again with more.
#ifndef VDZ_RTSP_RTSP_MESSAGE_H
#define VDZ_RTSP_RTSP_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rtsp {

struct MessageLimits {
    size_t headerBytes = 16 * 1024;  // status line and headers with their blank line
    size_t headerCount = 64;
    size_t bodyBytes = 64 * 1024;    // an SDP is a few KiB; nothing a reader needs is larger
};

struct RtspResponse {
    int status = 0;
    std::string reason;
    // A request of the server's own (method set, status 0), e.g. a keep-alive check.
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, any case; null if none.
    const std::string* header(std::string_view name) const;
    // Every header of that name, in order (WWW-Authenticate may come more than once).
    std::vector<const std::string*> headers_named(std::string_view name) const;
    int cseq() const;  // -1 if missing or not a number
};

struct InterleavedFrame {
    uint8_t channel = 0;
    const uint8_t* data = nullptr;  // into the bytes parsed; valid until they are consumed
    size_t size = 0;
};

enum class ItemKind {
    Incomplete,  // more bytes are needed
    Response,    // an answer, or a request of the server's
    Frame,       // an interleaved frame
    Garbage,     // bytes that begin no item: skip `consumed` of them
    Refused,     // an item past the limits or malformed past repair; `error` says which
};

struct ParsedItem {
    ItemKind kind = ItemKind::Incomplete;
    size_t consumed = 0;
    RtspResponse response;
    InterleavedFrame frame;
    std::string error;
};

ParsedItem parse_next_item(const uint8_t* data, size_t size, const MessageLimits& limits = {});

}  // namespace rtsp

#endif
