// The NAL units of an H.264 or HEVC packet in start-code form (what RTSP delivers): where each
// unit begins and ends. What a unit is, each codec says (nal_codec.h).
#ifndef VDZ_CODEC_NAL_UNITS_H
#define VDZ_CODEC_NAL_UNITS_H

#include <cstddef>
#include <cstdint>

struct NalUnit {
    const uint8_t* data;  // from the unit's header on
    size_t size;          // without the zero bytes that pad it before the next start code
};

// True when the data begins with a 00 00 01 or 00 00 00 01 start code.
bool is_annex_b(const uint8_t* data, size_t size);

// The units in order, one per call of next(); none unless the data is in start-code form.
class NalReader {
public:
    NalReader(const uint8_t* data, size_t size);
    bool next(NalUnit& unit);

private:
    const uint8_t* data;
    size_t size;
    size_t start;  // just past the start code of the next unit
};

// The same units, each given from its header to the end of the data: where a unit ends is
// looked for only when the next one is asked for. Judging a packet up to its first slice so
// reads the slice's first bytes, not the whole slice. The codecs' judgments read only a unit's
// first bytes, and a nonzero byte they decide on cannot lie past the unit's end.
class NalUnitStarts {
public:
    NalUnitStarts(const uint8_t* data, size_t size);
    bool next(NalUnit& unit);

private:
    const uint8_t* data;
    size_t size;
    size_t start;         // the unit given last, or just past the start code of the next one
    bool given = false;   // start is the unit given last
};

#endif
