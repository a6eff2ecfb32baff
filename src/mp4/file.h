// The bytes of one file as the box code reads and writes them: at positions, whole. The box
// code never opens a file by its name; whoever holds the file hands it over (finish/fd_file.h
// for a file on disk, mp4/memory_file.h for bytes in memory).
#ifndef VDZ_MP4_FILE_H
#define VDZ_MP4_FILE_H

#include <cstddef>
#include <cstdint>
#include <vector>

class File {
public:
    virtual ~File() = default;

    // Bytes in the file now, or -errno.
    virtual int64_t size() = 0;
    // Reads bytes [at, at + size) whole: 0, or -errno (-EIO when the file ends before).
    virtual int read_at(int64_t at, void* data, size_t size) = 0;
    // Writes them whole: 0, or -errno.
    virtual int write_at(int64_t at, const void* data, size_t size) = 0;
};

// Bytes to write at a position of a file.
struct PositionedWrite {
    int64_t at = 0;
    std::vector<unsigned char> bytes;
};

#endif
