// Any text as the answer to DESCRIBE: the description, each media's configuration and the
// depacketizer it would get.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtsp/access_unit.h"
#include "rtsp/rtsp_url.h"
#include "rtsp/session_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    rtsp::SdpLimits limits;
    limits.bytes = 16 * 1024;
    limits.media = 8;
    const rtsp::SdpResult result = rtsp::parse_session_description(text, limits);
    if (!result.description) {
        return 0;
    }
    for (const rtsp::MediaDescription& media : result.description->media) {
        media.extradata();
        rtsp::resolve_control("rtsp://127.0.0.1/cam/", media.control);
        auto depacketizer = rtsp::make_depacketizer(media);
        if (media.readable() && !depacketizer) {
            __builtin_trap();
        }
    }
    return 0;
}
