// H.264 over RTP (RFC 6184), non-interleaved mode: single NAL units, STAP-A and FU-A.
#ifndef VDZ_RTSP_H264_DEPACKETIZER_H
#define VDZ_RTSP_H264_DEPACKETIZER_H

#include "rtsp/access_unit.h"
#include "rtsp/video_access_unit.h"

namespace rtsp {

class H264Depacketizer : public Depacketizer {
public:
    void push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out) override;
    void flush(std::vector<AccessUnit>& out) override { builder.flush(out); }

private:
    void take_aggregate(const uint8_t* data, size_t size);
    void take_fragment(const uint8_t* data, size_t size);

    VideoAccessUnitBuilder builder{tally};
};

}  // namespace rtsp

#endif
