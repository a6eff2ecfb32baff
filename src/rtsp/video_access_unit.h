// Gathers the NAL units of one picture from its RTP packets, for H.264 and H.265 alike: the
// unit ends at the marker bit or at a new timestamp; a fragmented NAL unit is kept only
// whole; a picture past the size bound is dropped rather than grown without end.
#ifndef VDZ_RTSP_VIDEO_ACCESS_UNIT_H
#define VDZ_RTSP_VIDEO_ACCESS_UNIT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtsp/access_unit.h"

namespace rtsp {

class VideoAccessUnitBuilder {
public:
    // A picture may grow to kBoundFactor times the largest seen, within these bounds.
    static constexpr size_t kMinBoundBytes = 4u << 20;
    static constexpr size_t kMaxBoundBytes = 8u << 20;
    static constexpr size_t kBoundFactor = 4;

    explicit VideoAccessUnitBuilder(DepacketizerCounts& counts) : counts(counts) {}
    // See DepacketizerOptions::hevcSplitsInsideStartCodes.
    void split_inside_start_codes(bool on) { splitInside = on; }

    // Before a packet's units: a new timestamp ends the pending picture; after a gap a
    // fragmented unit that was open lost a piece.
    void begin_packet(int64_t timestamp, bool afterGap, std::vector<AccessUnit>& out);
    // A whole NAL unit (header included).
    void add_unit(const uint8_t* data, size_t size, bool key);
    // A fragmented NAL unit: its rebuilt header with its first piece, further pieces, its end.
    void begin_fragment(const uint8_t* header, size_t headerSize, const uint8_t* data, size_t size, bool key);
    void continue_fragment(const uint8_t* data, size_t size);
    void end_fragment();
    bool fragment_open() const { return fragmentOpen; }
    // After a packet's units: the marker bit ends the picture.
    void end_packet(bool marker, std::vector<AccessUnit>& out);
    void flush(std::vector<AccessUnit>& out);

private:
    bool fits(size_t more);
    void emit(bool marker, std::vector<AccessUnit>& out);
    void drop_open_fragment();
    size_t bound() const;
    void append_start_code();

    DepacketizerCounts& counts;
    AccessUnit unit;
    bool pending = false;     // unit has a timestamp and maybe data
    bool discarding = false;  // the pending picture grew past the bound
    bool fragmentOpen = false;
    bool fragmentKey = false;
    size_t fragmentStart = 0;  // where the open fragment's start code begins in unit.data
    size_t largest = 0;
    bool splitInside = false;
    bool emittedAny = false;
};

}  // namespace rtsp

#endif
