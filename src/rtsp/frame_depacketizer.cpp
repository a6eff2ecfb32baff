/*
 * Turns each payload into one audio unit straight away, keeping nothing between packets; an empty
 * payload is counted and dropped.
 */
#include "rtsp/frame_depacketizer.h"

#include "rtsp/audio_unit.h"

namespace rtsp {

void FrameDepacketizer::push(const RtpPacket& packet, int64_t timestamp, bool, std::vector<AccessUnit>& out)
{
    if (packet.payloadSize == 0) {
        ++tally.malformedPackets;
        return;
    }
    out.push_back(audio_unit(packet.payload, packet.payloadSize, timestamp, packet.marker));
}

}  // namespace rtsp
