/*
 * Reads box headers from a file or from memory through one shared parser, and walks runs of
 * sibling boxes on top of it. A ChildBoxes walk asks next for each box, starting where the last
 * one ended, and find_box and past_free_space are such walks. Offsets in a Box count from the
 * start of the file, or of the memory block, it was read from.
 */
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
    // A size smaller than its own header is refused, so every accepted box ends past its start and
    // a walk always moves forward. The second test keeps the end from overflowing int64_t.
    if (size < static_cast<uint64_t>(box.payload - at) || size > static_cast<uint64_t>(INT64_MAX - at)) {
        return false;
    }
    box.end = at + static_cast<int64_t>(size);
    return true;
}

std::vector<unsigned char> read_range(File& file, int64_t from, int64_t to)
{
    std::vector<unsigned char> data(static_cast<size_t>(to - from));
    // A failed read gives the same empty vector as a range of no bytes, so callers cannot tell the
    // two apart.
    if (file.read_at(from, data.data(), data.size()) != 0) {
        data.clear();
    }
    return data;
}

}  // namespace

bool read_box(File& file, int64_t at, int64_t limit, Box& box)
{
    unsigned char h[16];
    if (at < 0 || at > limit - 8 || file.read_at(at, h, 8) != 0) {
        return false;
    }
    const bool large = be32(h) == 1;
    if (large && (at > limit - 16 || file.read_at(at + 8, h + 8, 8) != 0)) {
        return false;
    }
    return header(h, large, at, limit, box);
}

bool box_in(const unsigned char* data, size_t size, size_t at, Box& box)
{
    // Comparing at with size first keeps the subtraction from wrapping around.
    if (at > size || size - at < 8) {
        return false;
    }
    const bool large = be32(data + at) == 1;
    if (large && size - at < 16) {
        return false;
    }
    return header(data + at, large, static_cast<int64_t>(at), static_cast<int64_t>(size), box) &&
           box.end <= static_cast<int64_t>(size);
}

bool is(const Box& box, const char* type)
{
    return std::memcmp(box.type, type, 4) == 0;
}

bool is_free_space(const Box& box)
{
    return is(box, "free") || is(box, "skip");
}

bool has_box_type(const Box& box)
{
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>(box.type[i]);
        if (c < 0x20 || c > 0x7e) {
            return false;
        }
    }
    return true;
}

std::vector<unsigned char> read_payload(File& file, const Box& box)
{
    return read_range(file, box.payload, box.end);
}

std::vector<unsigned char> read_whole_box(File& file, const Box& box)
{
    return read_range(file, box.start, box.end);
}

ChildBoxes::iterator ChildBoxes::begin()
{
    iterator it;
    next(from, it);
    return it;
}

void ChildBoxes::next(int64_t at, iterator& it)
{
    // box_in already refuses a box that runs past the end, but read_box does not, hence the extra
    // test for a file.
    const bool found = inMemory ? at <= to && box_in(data, static_cast<size_t>(to), static_cast<size_t>(at), it.box)
                            : read_box(*file, at, to, it.box) && it.box.end <= to;
    // A null walk makes the iterator equal to end(), which compares nothing else.
    it.walk = found ? this : nullptr;
    if (!found) {
        // When the last box ends exactly at the end of the stretch, this is that end and filled()
        // holds; an empty stretch counts as filled too. A loop left early never gets here.
        stopped = at;
    }
}

int64_t past_free_space(File& file, int64_t from, int64_t to)
{
    int64_t first = from;
    for (const Box& box : ChildBoxes(file, from, to)) {
        if (!is_free_space(box)) {
            break;
        }
        first = box.end;
    }
    return first;
}

bool find_box(const unsigned char* data, size_t size, const char* type, Box& found)
{
    for (const Box& box : ChildBoxes(data, size)) {
        if (is(box, type)) {
            // Copied out because the box lives in the iterator, which goes with the loop.
            found = box;
            return true;
        }
    }
    return false;
}
