#include "media/input_address.h"

#include <strings.h>

namespace {

const char* const kCameraSchemes[] = {"rtsp://", "rtsps://"};

// Length of the scheme and its "://" when the address is a camera's, else 0.
size_t camera_scheme_length(const char* url)
{
    if (!url) {
        return 0;
    }
    for (const char* scheme : kCameraSchemes) {
        const size_t length = std::char_traits<char>::length(scheme);
        if (strncasecmp(url, scheme, length) == 0) {
            return length;
        }
    }
    return 0;
}

}  // namespace

bool is_camera_address(const char* url)
{
    return camera_scheme_length(url) > 0;
}

std::string camera_address_for_demuxer(const char* url)
{
    std::string address = url ? url : "";
    const size_t length = camera_scheme_length(url);
    for (size_t i = 0; i < length; ++i) {
        const char c = address[i];
        address[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return address;
}

const char* camera_protocols()
{
    // "rtsp" and "rtsps" name no protocol FFmpeg opens today; they are listed so that a release
    // which opens the RTSP connection as a protocol of its own still finds it allowed. TLS goes
    // through "httpproxy" when the host's environment names an HTTP proxy; no address can.
    return "rtsp,rtsps,tcp,tls,udp,rtp,httpproxy";
}

bool RedirectFollower::follow(const char* url)
{
    if (refused != Refusal::None) {
        return false;
    }
    // The demuxer sets a new copy of the address at each redirect, allocated while the old one
    // is still held: a new pointer is a new address.
    if (url == current || !url) {
        return true;
    }
    const bool first = current == nullptr;
    current = url;
    if (first) {
        return true;  // the address the host gave, set when opening begins
    }
    ++followed;
    if (!is_camera_address(url)) {
        refused = Refusal::NotRtsp;
    } else if (followed > max) {
        refused = Refusal::TooMany;
    }
    return refused == Refusal::None;
}
