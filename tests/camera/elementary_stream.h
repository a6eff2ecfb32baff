// An H.264 or H.265 Annex B elementary stream read into access units, for a server that
// packetizes it itself.
#ifndef VDZ_TESTS_ELEMENTARY_STREAM_H
#define VDZ_TESTS_ELEMENTARY_STREAM_H

#include <cstdint>
#include <string>
#include <vector>

using NalUnit = std::vector<uint8_t>;  // without its start code

struct AccessUnit {
    std::vector<NalUnit> nals;
    bool key = false;  // holds an IDR (H.264) or IRAP (H.265) slice
};

struct ElementaryStream {
    bool h265 = false;
    std::vector<AccessUnit> units;
    // The first of each parameter set, for the SDP (vps for H.265 only).
    NalUnit vps, sps, pps;
};

int nal_type(const NalUnit& nal, bool h265);
bool is_slice(int type, bool h265);

// Reads the file; on failure returns false with the reason in `error`. The stream must
// begin with a keyframe and carry its parameter sets.
bool load_elementary_stream(const std::string& path, bool h265, ElementaryStream& stream, std::string& error);

#endif
