// What a depacketizer makes of a stream's RTP packets: whole access units (a picture, or an
// audio frame) with the RTP time they came with.
#ifndef VDZ_RTSP_ACCESS_UNIT_H
#define VDZ_RTSP_ACCESS_UNIT_H

#include <cstdint>
#include <memory>
#include <vector>

#include "rtsp/rtp_packet.h"
#include "rtsp/session_description.h"

namespace rtsp {

struct AccessUnit {
    std::vector<uint8_t> data;  // video: NAL units each behind 00 00 00 01, as libavformat gives them
    int64_t timestamp = 0;      // the RTP timestamp, unwrapped, in the stream's clock
    bool marker = false;        // its last packet had the marker bit
    bool keyframe = false;      // video: holds an IDR / IRAP picture; audio: always
};

// What a depacketizer had to leave out, and why.
struct DepacketizerCounts {
    uint64_t malformedPackets = 0;     // lengths that do not fit, bad headers
    uint64_t unsupportedPackets = 0;   // a packetization this reader does not take (STAP-B, MTAP, PACI)
    uint64_t fragmentsWithoutStart = 0;  // a fragment whose first piece never came
    uint64_t unfinishedFragments = 0;  // a fragmented unit whose end never came
    uint64_t oversizedUnits = 0;       // access units dropped past the size bound
};

class Depacketizer {
public:
    virtual ~Depacketizer() = default;
    // One RTP packet of the stream, in sequence order. timestamp: the packet's, unwrapped;
    // afterGap: packets were lost just before it. Finished access units go to `out`.
    virtual void push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out) = 0;
    // The stream is over: what is pending goes out if it is whole.
    virtual void flush(std::vector<AccessUnit>& out) = 0;
    const DepacketizerCounts& counts() const { return tally; }

protected:
    DepacketizerCounts tally;
};

// Byte forms in which a reader may want pictures, to match libavformat's packets exactly.
struct DepacketizerOptions {
    // libavformat's HEVC parser (the one in libavcodec before 61) splits pictures after the
    // first zero of a 4-byte start code: every picture but the first begins with 00 00 01,
    // and each ends with the zero that began the next one's start code.
    bool hevcSplitsInsideStartCodes = false;
};

// Null for a media that is not readable().
std::unique_ptr<Depacketizer> make_depacketizer(const MediaDescription& media, const DepacketizerOptions& options = {});

}  // namespace rtsp

#endif
