// H.265 over RTP (RFC 7798) without decoding order numbers: single NAL units, aggregation
// packets and fragmentation units.
#ifndef VDZ_RTSP_H265_DEPACKETIZER_H
#define VDZ_RTSP_H265_DEPACKETIZER_H

#include "rtsp/access_unit.h"
#include "rtsp/video_access_unit.h"

namespace rtsp {

class H265Depacketizer : public Depacketizer {
public:
    explicit H265Depacketizer(bool splitsInsideStartCodes = false)
    {
        builder.split_inside_start_codes(splitsInsideStartCodes);
    }
    void push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out) override;
    void flush(std::vector<AccessUnit>& out) override { builder.flush(out); }

private:
    void take_aggregate(const uint8_t* data, size_t size);
    void take_fragment(const uint8_t* data, size_t size);

    VideoAccessUnitBuilder builder{tally};
};

}  // namespace rtsp

#endif
