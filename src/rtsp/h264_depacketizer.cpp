/*
 * Sorts RTP payloads by the NAL type in the low five bits of their first byte and passes the
 * units, whole or in pieces, to the access unit builder. The builder joins them and puts finished
 * access units in out. begin_packet and end_packet enclose every payload, even a malformed one, so
 * the marker bit is not lost with it.
 */
#include "rtsp/h264_depacketizer.h"

#include "rtsp/aggregation_packet.h"

namespace rtsp {

namespace {

constexpr uint8_t kIdrSlice = 5;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

bool is_key(uint8_t header)
{
    return (header & 0x1f) == kIdrSlice;
}

}  // namespace

void H264Depacketizer::push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out)
{
    builder.begin_packet(timestamp, afterGap, out);
    const uint8_t* data = packet.payload;
    const size_t size = packet.payloadSize;
    if (size == 0) {
        ++tally.malformedPackets;
    } else {
        const uint8_t type = data[0] & 0x1f;
        if (type >= 1 && type <= 23) {
            builder.add_unit(data, size, is_key(data[0]));
        } else if (type == kStapA) {
            take_aggregate(data + 1, size - 1);
        } else if (type == kFuA) {
            take_fragment(data, size);
        } else {
            ++tally.unsupportedPackets;  // STAP-B, MTAP and FU-B belong to the interleaved mode
        }
    }
    builder.end_packet(packet.marker, out);
}

void H264Depacketizer::take_aggregate(const uint8_t* data, size_t size)
{
    const bool whole = for_each_aggregated_unit(data, size, [this](const uint8_t* unit, size_t length) {
        builder.add_unit(unit, length, is_key(unit[0]));
    });
    if (!whole) {
        ++tally.malformedPackets;
    }
}

void H264Depacketizer::take_fragment(const uint8_t* data, size_t size)
{
    if (size < 2) {
        ++tally.malformedPackets;
        return;
    }
    const uint8_t indicator = data[0];
    const uint8_t header = data[1];
    const bool start = (header & 0x80) != 0;
    const bool end = (header & 0x40) != 0;
    if (start) {
        // The unit's own header is not sent, so it is put together from both bytes: indicator 0x7c
        // and header 0x85 give 0x60 | 0x05 = 0x65, type 5, a key unit.
        const uint8_t nal = static_cast<uint8_t>((indicator & 0xe0) | (header & 0x1f));
        builder.begin_fragment(&nal, 1, data + 2, size - 2, is_key(nal));
    } else {
        builder.continue_fragment(data + 2, size - 2);
    }
    if (end) {
        builder.end_fragment();
    }
}

}  // namespace rtsp
