/*
 * Cuts the next item off the front of a receive buffer: an interleaved frame, an RTSP answer, a
 * request from the other side, or bytes to skip. parse_next_item picks the kind from the first
 * bytes and passes them to parse_frame, parse_message or garbage. Nothing is kept between calls:
 * an item left as constructed means more bytes are needed, and the caller comes back with the same
 * bytes and those that followed. A finished item says in consumed how many bytes it took, while a
 * refused one carries an error text instead.
 */
#include "rtsp/rtsp_message.h"

#include <cstring>

#include "rtsp/text_fields.h"

namespace rtsp {

namespace {

constexpr std::string_view kVersionPrefix = "RTSP/";
constexpr size_t kFrameHeaderBytes = 4;
constexpr size_t kMaxMethodLength = 32;

bool is_method_char(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// Whether the bytes so far could still become "RTSP/": all of them agree with it.
bool could_be_prefix(const uint8_t* data, size_t size, std::string_view prefix)
{
    // Compares only the bytes that both have, so "RT" agrees with "RTSP/" and the caller must
    // check the size before it takes the prefix as complete.
    const size_t n = size < prefix.size() ? size : prefix.size();
    return std::memcmp(data, prefix.data(), n) == 0;
}

// Length of the leading method token followed by a space, 0 if the bytes begin none, or
// SIZE_MAX while they could still begin one.
size_t method_length(const uint8_t* data, size_t size)
{
    size_t i = 0;
    // The index may reach one past the limit, which tells a 33-character token from one of exactly
    // 32.
    while (i < size && i <= kMaxMethodLength && is_method_char(data[i])) {
        ++i;
    }
    if (i == size && i <= kMaxMethodLength) {
        return SIZE_MAX;
    }
    // The length test comes before data[i]: when the token runs over the limit just as the bytes
    // end, i equals size and must not be read.
    return i > 0 && i <= kMaxMethodLength && data[i] == ' ' ? i : 0;
}

// Offset just past the blank line that ends the headers, or 0 while there is none yet.
size_t header_block_end(const uint8_t* data, size_t size)
{
    // Accepts both CRLF and bare LF line ends. For "A\r\n\r\n" the newline at 2 is followed by
    // "\r\n", so the result is 5.
    for (size_t i = 0; i + 1 < size; ++i) {
        if (data[i] != '\n') {
            continue;
        }
        if (data[i + 1] == '\n') {
            return i + 2;
        }
        if (data[i + 1] == '\r' && i + 2 < size && data[i + 2] == '\n') {
            return i + 3;
        }
    }
    return 0;
}

ParsedItem refused(std::string error)
{
    ParsedItem item;
    item.kind = ItemKind::Refused;
    item.error = std::move(error);
    return item;
}

// Takes at least one byte, so a caller that drops consumed bytes moves on even when the first one
// is itself an 'R'. "xyz$" gives 3, leaving the '$' to begin the next item.
ParsedItem garbage(const uint8_t* data, size_t size)
{
    // Resynchronise at the next byte that may begin an item.
    size_t skip = 1;
    while (skip < size && data[skip] != '$' && data[skip] != 'R') {
        ++skip;
    }
    ParsedItem item;
    item.kind = ItemKind::Garbage;
    item.consumed = skip;
    return item;
}

ParsedItem parse_frame(const uint8_t* data, size_t size)
{
    ParsedItem item;
    if (size < kFrameHeaderBytes) {
        return item;
    }
    // The length is big-endian and leaves out the four header bytes: 0x01 0x02 is 258 bytes of
    // payload, 262 consumed.
    const size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
    if (size < kFrameHeaderBytes + length) {
        return item;
    }
    item.kind = ItemKind::Frame;
    item.consumed = kFrameHeaderBytes + length;
    item.frame.channel = data[1];
    // The payload is not copied: it points into the caller's buffer and holds only while those
    // bytes stay in place.
    item.frame.data = data + kFrameHeaderBytes;
    item.frame.size = length;
    return item;
}

// "RTSP/1.0 200 OK" or "GET_PARAMETER rtsp://... RTSP/1.0".
bool parse_start_line(std::string_view line, RtspResponse& message)
{
    if (line.substr(0, kVersionPrefix.size()) == kVersionPrefix) {
        const size_t space = line.find(' ');
        // Room for the space and three digits is required here, which also keeps substr(space + 4)
        // within the line when no reason follows, as in "RTSP/1.0 200".
        if (space == std::string_view::npos || line.size() < space + 4) {
            return false;
        }
        const auto status = parse_decimal(line.substr(space + 1, 3), 999);
        // A fourth digit is refused rather than cut off: "2000" has '0' where a space must be.
        if (!status || *status < 100 || (line.size() > space + 4 && line[space + 4] != ' ')) {
            return false;
        }
        message.status = static_cast<int>(*status);
        message.reason = std::string(trimmed(line.substr(space + 4)));
        return true;
    }
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || line.find(" RTSP/") == std::string_view::npos) {
        return false;
    }
    message.method = std::string(line.substr(0, space));
    return true;
}

ParsedItem parse_message(const uint8_t* data, size_t size, const MessageLimits& limits, bool answer)
{
    // The search stops at the header limit, so a blank line beyond it does not count however much
    // has been received.
    const size_t scanned = size < limits.headerBytes ? size : limits.headerBytes;
    const size_t headerEnd = header_block_end(data, scanned);
    if (headerEnd == 0) {
        if (size >= limits.headerBytes) {
            return refused("an RTSP answer with headers longer than " + std::to_string(limits.headerBytes) + " bytes");
        }
        return {};
    }
    ParsedItem item;
    RtspResponse& message = item.response;
    std::string_view block(reinterpret_cast<const char*>(data), headerEnd);
    bool first = true;
    while (!block.empty()) {
        const size_t lineEnd = block.find('\n');
        std::string_view line = block.substr(0, lineEnd);
        block.remove_prefix(lineEnd == std::string_view::npos ? block.size() : lineEnd + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (first) {
            if (!parse_start_line(line, message)) {
                // Text that only looked like a request is skipped; a status line must parse.
                return answer ? refused("an RTSP answer whose first line does not parse")
                                      : garbage(data, size);
            }
            first = false;
            continue;
        }
        if (line.empty()) {
            break;
        }
        // A line that begins with a blank continues the previous header's value, joined by one
        // space. It adds no entry, so it does not count towards headerCount.
        if ((line[0] == ' ' || line[0] == '\t') && !message.headers.empty()) {
            message.headers.back().second += ' ';
            message.headers.back().second += std::string(trimmed(line));
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            continue;  // not a header: some servers send stray lines
        }
        if (message.headers.size() >= limits.headerCount) {
            return refused("an RTSP answer with more than " + std::to_string(limits.headerCount) + " headers");
        }
        message.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                     std::string(trimmed(line.substr(colon + 1))));
    }
    size_t bodyLength = 0;
    bool lengthSeen = false;
    // Repeated Content-Length headers pass only if they agree, since a wrong length would misplace
    // the start of the next item. Without one the body is empty.
    for (const auto* value : message.headers_named("Content-Length")) {
        const auto length = parse_decimal(*value, UINT32_MAX);
        if (!length || (lengthSeen && *length != bodyLength)) {
            return refused("an RTSP answer with a Content-Length that does not parse");
        }
        bodyLength = static_cast<size_t>(*length);
        lengthSeen = true;
    }
    // Tested before waiting for the body, so a length over the limit is refused at once instead of
    // being buffered for.
    if (bodyLength > limits.bodyBytes) {
        return refused("an RTSP answer with a body of " + std::to_string(bodyLength) + " bytes (at most " +
                       std::to_string(limits.bodyBytes) + ")");
    }
    // headerEnd never exceeds size, so the subtraction cannot wrap. The headers parsed so far are
    // dropped and parsed again on the next call.
    if (size - headerEnd < bodyLength) {
        return {};
    }
    message.body.assign(reinterpret_cast<const char*>(data) + headerEnd, bodyLength);
    item.kind = ItemKind::Response;
    item.consumed = headerEnd + bodyLength;
    return item;
}

}  // namespace

// Returns the first match when a name is repeated, or null when there is none. The pointer refers
// into headers and lasts only until they change.
const std::string* RtspResponse::header(std::string_view name) const
{
    for (const auto& entry : headers) {
        if (equals_ignoring_case(entry.first, name)) {
            return &entry.second;
        }
    }
    return nullptr;
}

std::vector<const std::string*> RtspResponse::headers_named(std::string_view name) const
{
    std::vector<const std::string*> out;
    for (const auto& entry : headers) {
        if (equals_ignoring_case(entry.first, name)) {
            out.push_back(&entry.second);
        }
    }
    return out;
}

// Gives -1 when the header is missing or is not a number, a value that cannot be mistaken for a
// sequence number counted up from 1.
int RtspResponse::cseq() const
{
    const std::string* value = header("CSeq");
    const auto number = value ? parse_decimal(*value, INT32_MAX) : std::nullopt;
    return number ? static_cast<int>(*number) : -1;
}

ParsedItem parse_next_item(const uint8_t* data, size_t size, const MessageLimits& limits)
{
    if (size == 0) {
        return {};
    }
    if (data[0] == '$') {
        return parse_frame(data, size);
    }
    // Must come before the method test: "RTSP" is made of method characters, but the '/' after it
    // ends the token without a space, and a status line would be skipped as garbage.
    if (could_be_prefix(data, size, kVersionPrefix)) {
        return size < kVersionPrefix.size() ? ParsedItem{} : parse_message(data, size, limits, true);
    }
    const size_t method = method_length(data, size);
    if (method == SIZE_MAX) {
        return {};
    }
    if (method > 0) {
        return parse_message(data, size, limits, false);
    }
    return garbage(data, size);
}

}  // namespace rtsp
