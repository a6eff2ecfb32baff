// A file held in memory, for trying the box code on bytes made by hand.
#ifndef VDZ_MP4_MEMORY_FILE_H
#define VDZ_MP4_MEMORY_FILE_H

#include <vector>

#include "mp4/file.h"

class MemoryFile final : public File {
public:
    MemoryFile() = default;
    explicit MemoryFile(std::vector<unsigned char> bytes) : data(std::move(bytes)) {}

    int64_t size() override;
    int read_at(int64_t at, void* out, size_t size) override;
    // Grows the file when the write reaches past its end, with zeros in any gap.
    int write_at(int64_t at, const void* in, size_t size) override;

    const std::vector<unsigned char>& bytes() const { return data; }

private:
    std::vector<unsigned char> data;
};

#endif
