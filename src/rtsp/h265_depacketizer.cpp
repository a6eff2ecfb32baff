/*
 * Sorts RTP payloads by the six-bit type in their two-byte header and feeds single units,
 * aggregated units and fragments to the access unit builder. As the builder needs a begin and an
 * end for every packet, both are called even when the payload between them is refused.
 */
#include "rtsp/h265_depacketizer.h"

#include "rtsp/aggregation_packet.h"

namespace rtsp {

namespace {

constexpr uint8_t kFirstIrap = 16;  // BLA_W_LP
constexpr uint8_t kLastIrap = 21;   // CRA_NUT
constexpr uint8_t kAggregation = 48;
constexpr uint8_t kFragmentation = 49;
constexpr size_t kHeaderBytes = 2;

uint8_t unit_type(uint8_t first)
{
    // The type sits between the forbidden bit and the layer id: 0x26 >> 1 = 19, which is_key takes
    // as a key unit.
    return (first >> 1) & 0x3f;
}

bool is_key(uint8_t type)
{
    return type >= kFirstIrap && type <= kLastIrap;
}

}  // namespace

void H265Depacketizer::push(const RtpPacket& packet, int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out)
{
    builder.begin_packet(timestamp, afterGap, out);
    const uint8_t* data = packet.payload;
    const size_t size = packet.payloadSize;
    // A temporal id of 0 (TID plus one) is forbidden: such a header is not H.265.
    if (size < kHeaderBytes || (data[1] & 0x07) == 0) {
        ++tally.malformedPackets;
    } else {
        const uint8_t type = unit_type(data[0]);
        if (type < kAggregation) {
            builder.add_unit(data, size, is_key(type));
        } else if (type == kAggregation) {
            take_aggregate(data + kHeaderBytes, size - kHeaderBytes);
        } else if (type == kFragmentation) {
            take_fragment(data, size);
        } else {
            ++tally.unsupportedPackets;  // PACI and the reserved types
        }
    }
    builder.end_packet(packet.marker, out);
}

void H265Depacketizer::take_aggregate(const uint8_t* data, size_t size)
{
    const bool whole = for_each_aggregated_unit(data, size, [this](const uint8_t* unit, size_t length) {
        // The return leaves just this lambda, so a short unit is skipped without giving up the
        // aggregate here.
        if (length < kHeaderBytes) {
            ++tally.malformedPackets;  // shorter than a NAL unit header
            return;
        }
        builder.add_unit(unit, length, is_key(unit_type(unit[0])));
    });
    if (!whole) {
        ++tally.malformedPackets;
    }
}

void H265Depacketizer::take_fragment(const uint8_t* data, size_t size)
{
    // Two bytes of payload header and one of fragment header must be there before data[2] is read.
    if (size < kHeaderBytes + 1) {
        ++tally.malformedPackets;
        return;
    }
    const uint8_t header = data[2];
    const bool start = (header & 0x80) != 0;
    const bool end = (header & 0x40) != 0;
    if (start && end) {
        ++tally.malformedPackets;  // a unit that fits one packet is not fragmented
        return;
    }
    const uint8_t type = header & 0x3f;
    if (start) {
        // Rebuilds the header the fragments stand for, keeping the first byte's outer bits and the
        // second byte whole: 0x62 with fragment header 0x93 (start, type 19) gives 0x26.
        const uint8_t nal[kHeaderBytes] = {static_cast<uint8_t>((data[0] & 0x81) | (type << 1)), data[1]};
        builder.begin_fragment(nal, kHeaderBytes, data + 3, size - 3, is_key(type));
    } else {
        builder.continue_fragment(data + 3, size - 3);
    }
    if (end) {
        builder.end_fragment();
    }
}

}  // namespace rtsp
