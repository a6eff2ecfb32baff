// The Range header of a request for a body of known length: which bytes to send. Ranges
// that overlap or touch are merged, so that no byte goes out twice, and a request asking for
// more than a few pieces is refused: a player asks for one, and hundreds are an attack.
#ifndef VDZ_TOOLS_HTTP_BYTE_RANGES_H
#define VDZ_TOOLS_HTTP_BYTE_RANGES_H

#include <cstdint>
#include <string>
#include <vector>

struct ByteRange {
    uint64_t first = 0;  // both included
    uint64_t last = 0;
    uint64_t length() const { return last - first + 1; }
    bool operator==(const ByteRange& other) const { return first == other.first && last == other.last; }
};

constexpr size_t kMostRanges = 8;  // in one request, before merging

struct RangeChoice {
    enum Kind {
        kWhole,          // no usable Range: the whole body, 200
        kRanges,         // these ranges, sorted and apart, 206
        kUnsatisfiable,  // 416: none lies within the body, or too many were asked for
    } kind = kWhole;
    std::vector<ByteRange> ranges;
};

// header: the Range header's value, empty when there is none.
RangeChoice choose_ranges(const std::string& header, uint64_t size);

#endif
