// rtsp:// and rtsps:// addresses: where to connect, the credentials they carry, the address
// requests name (never with the credentials), and the media's control addresses.
#ifndef VDZ_RTSP_RTSP_URL_H
#define VDZ_RTSP_RTSP_URL_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rtsp {

struct RtspUrl {
    bool secure = false;  // rtsps
    std::string host;     // an IPv6 address without its brackets
    uint16_t port = 0;
    bool hasCredentials = false;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
    std::string requestUrl;  // the address as requests name it: the scheme in lower case, no credentials
};

// nullopt for anything that is not rtsp:// or rtsps:// with a host (any case in the scheme).
std::optional<RtspUrl> parse_rtsp_url(std::string_view text);

// A media's control address (a=control) against the base address: absolute as it is, "*"
// or nothing the base itself, a path from "/" on the base's host, anything else appended to
// the base after a "/".
std::string resolve_control(std::string_view base, std::string_view control);

bool is_absolute_rtsp_url(std::string_view text);

}  // namespace rtsp

#endif
