/*
 * Chooses by codec which depacketizer will turn a stream's RTP payloads into access units. A
 * description that is not readable() and an unknown codec both give null, so the caller must rule
 * those out before it pushes packets.
 */
#include "rtsp/access_unit.h"

#include "rtsp/aac_depacketizer.h"
#include "rtsp/frame_depacketizer.h"
#include "rtsp/h264_depacketizer.h"
#include "rtsp/h265_depacketizer.h"

namespace rtsp {

std::unique_ptr<Depacketizer> make_depacketizer(const MediaDescription& media, const DepacketizerOptions& options)
{
    if (!media.readable()) {
        return nullptr;
    }
    switch (media.codec) {
    case Codec::H264: return std::make_unique<H264Depacketizer>();
    case Codec::H265: return std::make_unique<H265Depacketizer>(options.hevcSplitsInsideStartCodes);
    case Codec::AAC: return std::make_unique<AacDepacketizer>(media.aac);
    case Codec::Opus:
    case Codec::PCMA:
    case Codec::PCMU: return std::make_unique<FrameDepacketizer>();
    case Codec::Unknown: break;
    }
    return nullptr;
}

}  // namespace rtsp
