// Reading ISO BMFF boxes: headers from a file as the walk reaches them, and the boxes inside
// a payload already read into memory.
#ifndef VDZ_MP4_BOXES_H
#define VDZ_MP4_BOXES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mp4/file.h"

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
bool read_box(File& file, int64_t at, int64_t limit, Box& box);
// The same in memory: data[0, size) holds the boxes, at is an offset into it; only a box
// that ends inside it.
bool box_in(const unsigned char* data, size_t size, size_t at, Box& box);

bool is(const Box& box, const char* type);
// free or skip: room that holds nothing.
bool is_free_space(const Box& box);
// Whether the type is four printable characters, as every box of ours has. Anything else is
// not a box but damage: the zeros where a write never reached the disk, say.
bool has_box_type(const Box& box);

// The payload of box from the file; empty when it cannot be read.
std::vector<unsigned char> read_payload(File& file, const Box& box);
// The box with its header; empty when it cannot be read.
std::vector<unsigned char> read_whole_box(File& file, const Box& box);

// The boxes one after the other in a stretch of a file, or in bytes in memory: each complete
// one in turn, until one that is not (it runs past the stretch, or its header does not read).
//   for (const Box& child : ChildBoxes(file, parent)) ...
class ChildBoxes {
public:
    ChildBoxes(File& file, int64_t from, int64_t to) : file(&file), from(from), to(to) {}
    // The boxes inside parent's payload.
    ChildBoxes(File& file, const Box& parent) : ChildBoxes(file, parent.payload, parent.end) {}
    ChildBoxes(const unsigned char* data, size_t size)
        : data(data), inMemory(true), from(0), to(static_cast<int64_t>(size))
    {
    }
    ChildBoxes(const ChildBoxes&) = delete;
    ChildBoxes& operator=(const ChildBoxes&) = delete;

    class iterator {
    public:
        const Box& operator*() const { return box; }
        const Box* operator->() const { return &box; }
        iterator& operator++()
        {
            walk->next(box.end, *this);
            return *this;
        }
        bool operator==(const iterator& other) const { return walk == other.walk; }
        bool operator!=(const iterator& other) const { return walk != other.walk; }

    private:
        friend class ChildBoxes;
        ChildBoxes* walk = nullptr;  // null once the walk is over
        Box box;
    };

    iterator begin();
    iterator end() { return iterator{}; }
    // After a walk to its end: whether the boxes filled the stretch, the last one ending at its end.
    bool filled() const { return stopped == to; }

private:
    void next(int64_t at, iterator& it);

    File* file = nullptr;
    const unsigned char* data = nullptr;
    bool inMemory = false;
    int64_t from;
    int64_t to;
    int64_t stopped = -1;  // where the walk found no complete box
};

// Where the first box at or after `from` that is not free space starts (room kept for the
// classic index may come before ftyp).
int64_t past_free_space(File& file, int64_t from, int64_t to);

// The first box of that type inside data[0, size); false when there is none.
bool find_box(const unsigned char* data, size_t size, const char* type, Box& found);

#endif
