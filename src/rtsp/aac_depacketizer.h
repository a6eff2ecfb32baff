// AAC over RTP as mpeg4-generic (RFC 3640, AAC-hbr and AAC-lbr): access-unit headers with
// sizes, several frames in a packet, or one frame fragmented over packets.
#ifndef VDZ_RTSP_AAC_DEPACKETIZER_H
#define VDZ_RTSP_AAC_DEPACKETIZER_H

#include "rtsp/access_unit.h"

namespace rtsp {

class AacDepacketizer : public Depacketizer {
public:
    // Samples per frame of the RTP clock: the later frames of a packet are this far apart.
    static constexpr int64_t kFrameSamples = 1024;

    explicit AacDepacketizer(const AacLayout& layout) : layout(layout) {}
    void push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out) override;
    void flush(std::vector<AccessUnit>&) override { drop_fragment(); }

private:
    void drop_fragment();

    AacLayout layout;
    std::vector<uint8_t> fragment;  // a frame that spans packets, so far
    size_t fragmentSize = 0;        // its size as its header gives it; 0 when none is pending
    int64_t fragmentTimestamp = 0;
};

}  // namespace rtsp

#endif
