// Reading ISO BMFF boxes: headers from a file as the walk reaches them, and the boxes inside
// a payload already read into memory.
#ifndef VDZ_MP4_BOXES_H
#define VDZ_MP4_BOXES_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct Box {
    char type[5] = {};
    int64_t start = 0;    // of the header
    int64_t payload = 0;  // of the payload
    int64_t end = 0;
};

inline uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint64_t be64(const unsigned char* p)
{
    return (uint64_t(be32(p)) << 32) | be32(p + 4);
}

// The box at `at`, if its header lies before `limit`. A box whose end lies beyond `limit`
// is returned with end past it: the caller tells it from a complete one.
bool read_box(FILE* f, int64_t at, int64_t limit, Box& box);
// The same in memory: data[0, size) holds the boxes, at is an offset into it.
bool box_in(const unsigned char* data, size_t size, size_t at, Box& box);

bool is(const Box& box, const char* type);
// The first box of that type inside data[0, size); false when there is none.
bool find_box(const unsigned char* data, size_t size, const char* type, Box& found);

// The payload of box from the file; empty when it cannot be read.
std::vector<unsigned char> read_payload(FILE* f, const Box& box);
// The box with its header; empty when it cannot be read.
std::vector<unsigned char> read_whole_box(FILE* f, const Box& box);

#endif
