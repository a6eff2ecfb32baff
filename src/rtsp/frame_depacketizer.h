// Codecs whose every RTP payload is one frame: Opus, PCMA, PCMU.
#ifndef VDZ_RTSP_FRAME_DEPACKETIZER_H
#define VDZ_RTSP_FRAME_DEPACKETIZER_H

#include "rtsp/access_unit.h"

namespace rtsp {

class FrameDepacketizer : public Depacketizer {
public:
    void push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out) override;
    void flush(std::vector<AccessUnit>&) override {}
};

}  // namespace rtsp

#endif
