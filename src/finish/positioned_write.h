// Writing a buffer at a file position whole, through short writes and signals.
#ifndef VDZ_FINISH_POSITIONED_WRITE_H
#define VDZ_FINISH_POSITIONED_WRITE_H

#include <cstddef>
#include <cstdint>

// 0, or -errno (-EIO when the file takes no more bytes).
int write_all_at(int fd, const void* data, size_t size, int64_t at);

#endif
