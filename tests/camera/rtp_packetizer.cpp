/*
 * Cuts NAL units into RTP payloads: one that fits is copied whole, a larger one loses its own
 * header, whose fields move into the header that fragmentHead puts before each piece.
 */
#include "rtp_packetizer.h"

#include <algorithm>

namespace {

constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
constexpr int kH264FuA = 28;
constexpr int kH265Fu = 49;

// The payload header and FU header of a fragment of `nal`, flags aside.
RtpPayload fragmentHead(const NalUnit& nal, bool h265, uint8_t flags)
{
    if (h265) {
        const auto type = static_cast<uint8_t>((nal[0] >> 1) & 0x3F);
        return {static_cast<uint8_t>((nal[0] & 0x81) | (kH265Fu << 1)), nal[1], static_cast<uint8_t>(flags | type)};
    }
    // For 0x65 with the start flag this gives 0x7C 0x85: the top three bits stay, and the type 5
    // moves to the second byte.
    return {static_cast<uint8_t>((nal[0] & 0xE0) | kH264FuA), static_cast<uint8_t>(flags | (nal[0] & 0x1F))};
}

}  // namespace

size_t nal_header_size(bool h265)
{
    return h265 ? 2 : 1;
}

std::vector<FragmentedPayload> packetize_nal(const NalUnit& nal, bool h265, size_t maxPayload)
{
    std::vector<FragmentedPayload> out;
    const size_t header = nal_header_size(h265);
    if (nal.size() <= header) {
        return out;
    }
    if (nal.size() <= maxPayload) {
        out.push_back({nal, false, false, false});
        return out;
    }
    // The floor of 16 keeps the subtraction above zero. With 1400, an H.264 unit of 3000 bytes has
    // 2999 to carry and goes as 1398, 1398 and 203.
    const size_t room = std::max<size_t>(maxPayload, 16) - header - 1;
    for (size_t at = header; at < nal.size(); at += room) {
        const size_t size = std::min(room, nal.size() - at);
        const bool start = at == header, end = at + size == nal.size();
        RtpPayload payload = fragmentHead(nal, h265, static_cast<uint8_t>((start ? kFuStart : 0) | (end ? kFuEnd : 0)));
        payload.insert(payload.end(), nal.begin() + static_cast<long>(at), nal.begin() + static_cast<long>(at + size));
        out.push_back({std::move(payload), true, start, end});
    }
    return out;
}

RtpPayload fragment_middle(const NalUnit& header, bool h265, const uint8_t* data, size_t size)
{
    RtpPayload payload = fragmentHead(header, h265, 0);
    payload.insert(payload.end(), data, data + size);
    return payload;
}
