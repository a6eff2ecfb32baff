// RTP payloads of H.264 (RFC 6184) and H.265 (RFC 7798) NAL units: a unit that fits goes
// alone, a larger one in fragmentation units (FU-A, FU). No aggregation packets.
#ifndef VDZ_TESTS_RTP_PACKETIZER_H
#define VDZ_TESTS_RTP_PACKETIZER_H

#include <cstdint>
#include <vector>

#include "elementary_stream.h"

using RtpPayload = std::vector<uint8_t>;

struct FragmentedPayload {
    RtpPayload payload;
    bool fragment = false;  // part of a fragmentation unit
    bool start = false;     // its first part
    bool end = false;       // its last part
};

// The payloads that carry one NAL unit, each at most maxPayload bytes (at least 16).
std::vector<FragmentedPayload> packetize_nal(const NalUnit& nal, bool h265, size_t maxPayload);

// Bytes of the NAL unit that a fragmentation unit carries: all but its header.
size_t nal_header_size(bool h265);

// A fragmentation unit's middle part (neither start nor end) for a unit of this header,
// carrying `size` bytes from `data`.
RtpPayload fragment_middle(const NalUnit& header, bool h265, const uint8_t* data, size_t size);

#endif
