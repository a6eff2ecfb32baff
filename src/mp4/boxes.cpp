#include "mp4/boxes.h"

#include <cstring>

namespace {

// Completes box from its first 8 (or 16) header bytes h at offset at.
bool header(const unsigned char* h, bool haveLarge, int64_t at, int64_t limit, Box& box)
{
    uint64_t size = be32(h);
    std::memcpy(box.type, h + 4, 4);
    box.start = at;
    box.payload = at + 8;
    if (size == 1) {
        if (!haveLarge) {
            return false;
        }
        size = be64(h + 8);
        box.payload = at + 16;
    } else if (size == 0) {
        size = static_cast<uint64_t>(limit - at);
    }
    if (size < static_cast<uint64_t>(box.payload - at) || size > static_cast<uint64_t>(INT64_MAX - at)) {
        return false;
    }
    box.end = at + static_cast<int64_t>(size);
    return true;
}

std::vector<unsigned char> read_range(FILE* f, int64_t from, int64_t to)
{
    std::vector<unsigned char> data(static_cast<size_t>(to - from));
    if (fseeko(f, from, SEEK_SET) != 0 || std::fread(data.data(), 1, data.size(), f) != data.size()) {
        data.clear();
    }
    return data;
}

}  // namespace

bool read_box(FILE* f, int64_t at, int64_t limit, Box& box)
{
    unsigned char h[16];
    if (at + 8 > limit || fseeko(f, at, SEEK_SET) != 0 || std::fread(h, 1, 8, f) != 8) {
        return false;
    }
    const bool large = be32(h) == 1;
    if (large && (at + 16 > limit || std::fread(h + 8, 1, 8, f) != 8)) {
        return false;
    }
    return header(h, large, at, limit, box);
}

bool box_in(const unsigned char* data, size_t size, size_t at, Box& box)
{
    if (at + 8 > size) {
        return false;
    }
    const bool large = be32(data + at) == 1;
    if (large && at + 16 > size) {
        return false;
    }
    return header(data + at, large, static_cast<int64_t>(at), static_cast<int64_t>(size), box) &&
           box.end <= static_cast<int64_t>(size);
}

bool is(const Box& box, const char* type)
{
    return std::memcmp(box.type, type, 4) == 0;
}

std::vector<unsigned char> read_payload(FILE* f, const Box& box)
{
    return read_range(f, box.payload, box.end);
}

std::vector<unsigned char> read_whole_box(FILE* f, const Box& box)
{
    return read_range(f, box.start, box.end);
}

bool find_box(const unsigned char* data, size_t size, const char* type, Box& found)
{
    for (size_t at = 0; box_in(data, size, at, found); at = static_cast<size_t>(found.end)) {
        if (is(found, type)) {
            return true;
        }
    }
    return false;
}
