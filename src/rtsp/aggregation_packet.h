// The NAL units of an aggregation packet (H.264 STAP-A, H.265 AP), each behind its 16-bit
// size. A size that runs past the packet ends the walk: the units before it were given.
#ifndef VDZ_RTSP_AGGREGATION_PACKET_H
#define VDZ_RTSP_AGGREGATION_PACKET_H

#include <cstddef>
#include <cstdint>

namespace rtsp {

// take(unit, size) for each unit of nonzero size; false when a size lied.
template <typename Take>
bool for_each_aggregated_unit(const uint8_t* data, size_t size, Take take)
{
    while (size >= 2) {
        const size_t length = static_cast<size_t>(data[0]) << 8 | data[1];
        data += 2;
        size -= 2;
        if (length > size) {
            return false;
        }
        if (length > 0) {
            take(data, length);
        }
        data += length;
        size -= length;
    }
    return true;
}

}  // namespace rtsp

#endif
