// What a recording's input address may be: an RTSP camera, and nothing else FFmpeg can open.
// Hosts take these addresses from people, so neither the address, nor a redirect, nor an SDP
// may lead FFmpeg to a local file, another protocol or another demuxer.
#ifndef VDZ_MEDIA_INPUT_ADDRESS_H
#define VDZ_MEDIA_INPUT_ADDRESS_H

#include <string>

// Redirects a camera may send the recording through before it gives up.
constexpr int kMaxInputRedirects = 5;

// rtsp:// or rtsps://, in any case.
bool is_camera_address(const char* url);

// The address as FFmpeg's RTSP demuxer wants it: the scheme in lower case (it tells rtsps
// from rtsp case-sensitively); the rest is copied as given.
std::string camera_address_for_demuxer(const char* url);

// The protocols RTSP reaches its camera through: TCP, TLS for rtsps (through the host's HTTP
// proxy, if its environment names one), and RTP over UDP when the transport is UDP.
const char* camera_protocols();

// Follows the address of an input as the RTSP demuxer replaces it at each redirect it takes,
// and refuses the redirect that goes beyond the limit or to an address that is not RTSP.
class RedirectFollower {
public:
    enum class Refusal { None, TooMany, NotRtsp };

    explicit RedirectFollower(int max) : max(max) {}

    // Called with the context's current address (null before it is opened); false once a
    // redirect was refused, and from then on.
    bool follow(const char* url);
    Refusal refusal() const { return refused; }

private:
    int max;
    int followed = 0;
    const char* current = nullptr;
    Refusal refused = Refusal::None;
};

#endif
