// What a server sends on the RTSP connection, cut at a point the input chooses, parsed item
// by item as the client does, with the headers the client reads further.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp/authentication.h"
#include "rtsp/rtsp_message.h"
#include "rtsp/rtsp_url.h"

namespace {

void read_further(const rtsp::RtspResponse& response)
{
    for (const std::string* challenge : response.headers_named("WWW-Authenticate")) {
        rtsp::Authenticator authenticator("user", "password");
        authenticator.set_client_nonce("0123456789abcdef");
        if (authenticator.challenged({challenge}) == rtsp::Authenticator::Verdict::Retry) {
            authenticator.authorization("DESCRIBE", "rtsp://127.0.0.1/cam");
        }
    }
    for (const char* name : {"Location", "Content-Base", "Content-Location"}) {
        if (const std::string* value = response.header(name)) {
            if (auto url = rtsp::parse_rtsp_url(*value)) {
                rtsp::resolve_control(url->requestUrl, response.body);
            }
        }
    }
    response.cseq();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    // Small limits, so that the fuzzer reaches them.
    rtsp::MessageLimits limits;
    limits.headerBytes = 2048;
    limits.headerCount = 16;
    limits.bodyBytes = 4096;
    const size_t arrived = 1 + data[0] * (size - 1) / 255;  // what has come so far
    const uint8_t* bytes = data + 1;
    size_t offset = 0;
    size_t available = arrived - 1;
    for (;;) {
        const rtsp::ParsedItem item = rtsp::parse_next_item(bytes + offset, available - offset, limits);
        if (item.kind == rtsp::ItemKind::Incomplete) {
            if (available == size - 1) {
                break;
            }
            available = size - 1;  // the rest arrives
            continue;
        }
        if (item.kind == rtsp::ItemKind::Refused) {
            break;
        }
        if (item.consumed == 0 || item.consumed > available - offset) {
            __builtin_trap();  // the parser must always move on, within what it was given
        }
        if (item.kind == rtsp::ItemKind::Response) {
            read_further(item.response);
        }
        offset += item.consumed;
    }
    return 0;
}
