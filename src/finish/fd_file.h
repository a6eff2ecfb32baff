// A file on disk by its descriptor, read and written at positions whole, through short reads
// and writes and signals: the box code's file (mp4/file.h) for the files being finished.
#ifndef VDZ_FINISH_FD_FILE_H
#define VDZ_FINISH_FD_FILE_H

#include <string>

#include "mp4/file.h"

class FdFile final : public File {
public:
    FdFile() = default;
    ~FdFile() override;
    FdFile(const FdFile&) = delete;
    FdFile& operator=(const FdFile&) = delete;

    // Opens path with open(2)'s flags (close-on-exec added; created as 0666 with O_CREAT):
    // 0 or -errno.
    int open(const std::string& path, int flags);
    // Uses a descriptor someone else holds: close() only lets go of it.
    void borrow(int fd);
    // 0 or -errno: a write the kernel could not complete may show only here.
    int close();
    int fd() const { return descriptor; }

    int64_t size() override;
    int read_at(int64_t at, void* data, size_t size) override;
    // -EIO when the file takes no more bytes.
    int write_at(int64_t at, const void* data, size_t size) override;

private:
    int descriptor = -1;
    bool owned = false;
};

#endif
