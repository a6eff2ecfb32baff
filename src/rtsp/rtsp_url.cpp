/*
 * Cuts an RTSP address into its parts and joins a control address to a base. The parser works from
 * the outside in: scheme, authority, credentials, then host and port, so each step sees only what
 * the one before it left over. The credentials leave the authority before the request address is
 * built from it, which keeps them out of every request line. Nothing is kept between calls.
 */
#include "rtsp/rtsp_url.h"

#include "rtsp/text_fields.h"

namespace rtsp {

namespace {

constexpr uint16_t kRtspPort = 554;
constexpr uint16_t kRtspsPort = 322;

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A `%` without two hex digits after it is copied as it stands, so "100%" stays "100%" while "%40"
// becomes "@".
std::string percent_decoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 1]) << 4 | hex_digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Length of "rtsp://" or "rtsps://" at the front, else 0.
size_t scheme_length(std::string_view text, bool& secure)
{
    if (starts_with_ignoring_case(text, "rtsp://")) {
        secure = false;
        return 7;
    }
    if (starts_with_ignoring_case(text, "rtsps://")) {
        secure = true;
        return 8;
    }
    return 0;
}

}  // namespace

bool is_absolute_rtsp_url(std::string_view text)
{
    bool secure = false;
    return scheme_length(text, secure) > 0;
}

std::optional<RtspUrl> parse_rtsp_url(std::string_view text)
{
    RtspUrl url;
    const size_t schemeEnd = scheme_length(text, url.secure);
    if (schemeEnd == 0) {
        return std::nullopt;
    }
    // This looks at the raw text, before any percent-decoding, so "%20" in an address passes and a
    // literal space does not.
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            return std::nullopt;  // would end or split a request line
        }
    }
    std::string_view rest = text.substr(schemeEnd);
    // Ending the authority here first means an `@` or `:` in the path or query is never taken for
    // credentials or a port.
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    const std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The last `@` ends the credentials and the first `:` in them ends the user: "joe:a:b@c@cam"
    // gives user "joe", password "a:b@c" and host "cam".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t colon = userinfo.find(':');
        url.hasCredentials = true;
        url.user = percent_decoded(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) {
            url.password = percent_decoded(userinfo.substr(colon + 1));
        }
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    // The colons inside an IPv6 address are not port separators, so only what follows the `]` may
    // hold a port: "[::1]:8554" gives host "::1" and port 8554.
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
        }
    } else {
        const size_t colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
        }
    }
    if (url.host.empty()) {
        return std::nullopt;
    }
    url.port = url.secure ? kRtspsPort : kRtspPort;
    // "cam:" with nothing after the colon keeps the scheme's default port; port 0 is refused.
    if (!portText.empty()) {
        const auto port = parse_decimal(portText, 65535);
        if (!port || *port == 0) {
            return std::nullopt;
        }
        url.port = static_cast<uint16_t>(*port);
    }
    // The authority still has its brackets and any port as written; a default port is not added.
    url.requestUrl = (url.secure ? "rtsps://" : "rtsp://") + std::string(authority) + std::string(path);
    return url;
}

std::string resolve_control(std::string_view base, std::string_view control)
{
    control = trimmed(control);
    if (is_absolute_rtsp_url(control)) {
        return std::string(control);
    }
    if (control.empty() || control == "*") {
        return std::string(base);
    }
    if (control[0] == '/') {
        bool secure = false;
        const size_t schemeEnd = scheme_length(base, secure);
        const size_t pathStart = base.find('/', schemeEnd);
        return std::string(base.substr(0, pathStart)) + std::string(control);
    }
    std::string out(base);
    if (out.empty() || out.back() != '/') {
        out += '/';
    }
    out += control;
    return out;
}

}  // namespace rtsp
