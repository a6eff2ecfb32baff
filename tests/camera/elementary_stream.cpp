/*
 * Reads an Annex B file into memory whole, cuts it at start codes into NAL units and groups these
 * into access units. A unit closes when, after a slice, a NAL unit arrives that opens another
 * picture, so parameter sets travel with the slice they precede. The first parameter sets are also
 * kept apart, and a stream that lacks them or does not open with a keyframe is refused.
 */
#include "elementary_stream.h"

#include <fstream>
#include <iterator>

namespace {

constexpr size_t kMaxFileBytes = 256u << 20;

// Where the NAL unit that starts at `from` ends: at the next start code, less the zero
// byte of a four-byte one, or at the end.
size_t nalEnd(const std::vector<uint8_t>& data, size_t from)
{
    // In 65 88 00 00 00 01 with `from` at 0, the match is at index 3 and the zero at 2 belongs to
    // the start code, so 2 is returned. The `i > from` test keeps the look back inside this unit.
    for (size_t i = from; i + 2 < data.size(); i++) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            return i > from && data[i - 1] == 0 ? i - 1 : i;
        }
    }
    return data.size();
}

bool isKeySlice(int type, bool h265)
{
    return h265 ? type >= 16 && type <= 21 : type == 5;
}

// Units that open a new access unit when they follow a slice (the standards' first-unit rule,
// as far as an encoder of ours uses it).
bool opensAccessUnit(const NalUnit& nal, bool h265)
{
    const int type = nal_type(nal, h265);
    if (h265) {
        if (type >= 32 && type <= 35) {  // VPS, SPS, PPS, access unit delimiter
            return true;
        }
        if (type == 39 || (type >= 41 && type <= 44) || (type >= 48 && type <= 55)) {
            return true;
        }
        return is_slice(type, true) && nal.size() > 2 && (nal[2] & 0x80);  // first_slice_segment_in_pic
    }
    if (type == 6 || type == 7 || type == 8 || type == 9 || (type >= 14 && type <= 18)) {
        return true;
    }
    // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1, so the top bit of the
    // byte after the header tells a picture's first slice: 0x88 opens one, 0x40 does not.
    return is_slice(type, false) && nal.size() > 1 && (nal[1] & 0x80);  // first_mb_in_slice == 0
}

}  // namespace

int nal_type(const NalUnit& nal, bool h265)
{
    if (nal.empty()) {
        // -1 matches no slice or parameter set type.
        return -1;
    }
    return h265 ? (nal[0] >> 1) & 0x3F : nal[0] & 0x1F;
}

bool is_slice(int type, bool h265)
{
    return h265 ? type >= 0 && type <= 31 : type >= 1 && type <= 5;
}

bool load_elementary_stream(const std::string& path, bool h265, ElementaryStream& stream, std::string& error)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> data;
    data.reserve(1 << 20);
    char chunk[1 << 16];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        data.insert(data.end(), chunk, chunk + file.gcount());
        if (data.size() > kMaxFileBytes) {
            error = path + " is larger than 256 MiB";
            return false;
        }
    }
    stream = ElementaryStream{};
    stream.h265 = h265;
    AccessUnit unit;
    bool unitHasSlice = false;
    for (size_t i = 0; i + 2 < data.size();) {
        if (!(data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1)) {
            i++;
            continue;
        }
        const size_t begin = i + 3;
        const size_t end = nalEnd(data, begin);
        NalUnit nal(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(end));
        i = end;
        // Drops units with no byte after their header; later code that subtracts the header size
        // counts on at least one.
        if (nal.size() < (h265 ? 3u : 2u)) {
            continue;
        }
        if (unitHasSlice && opensAccessUnit(nal, h265)) {
            stream.units.push_back(std::move(unit));
            // Moving from a unit leaves its key flag set, so without this reset the next picture
            // would count as a keyframe too.
            unit = AccessUnit{};
            unitHasSlice = false;
        }
        const int type = nal_type(nal, h265);
        NalUnit* parameterSet = nullptr;
        if (h265) {
            parameterSet = type == 32 ? &stream.vps : type == 33 ? &stream.sps : type == 34 ? &stream.pps : nullptr;
        } else {
            parameterSet = type == 7 ? &stream.sps : type == 8 ? &stream.pps : nullptr;
        }
        if (parameterSet && parameterSet->empty()) {
            *parameterSet = nal;
        }
        unitHasSlice = unitHasSlice || is_slice(type, h265);
        unit.key = unit.key || isKeySlice(type, h265);
        unit.nals.push_back(std::move(nal));
    }
    // A trailing unit without a slice, such as a lone delimiter, is dropped.
    if (unitHasSlice) {
        stream.units.push_back(std::move(unit));
    }
    if (stream.units.empty() || !stream.units.front().key) {
        error = path + " does not begin with a keyframe";
        return false;
    }
    if (stream.sps.empty() || stream.pps.empty() || (h265 && stream.vps.empty())) {
        error = path + " carries no parameter sets";
        return false;
    }
    return true;
}
