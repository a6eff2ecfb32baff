/*
 * Opens a path without following a final link or blocking, checks the descriptor, and wraps it in
 * a ByteSource that reads by offset and closes it when the last shared_ptr goes.
 */
#include "status/recording_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class RecordingBytes : public ByteSource {
public:
    RecordingBytes(int fd, uint64_t size) : fd(fd), bytes(size) {}
    ~RecordingBytes() override { ::close(fd); }
    // A copy would close the same descriptor twice.
    RecordingBytes(const RecordingBytes&) = delete;
    RecordingBytes& operator=(const RecordingBytes&) = delete;

    uint64_t size() const override { return bytes; }
    long read(uint64_t offset, char* buffer, size_t length) override
    {
        return static_cast<long>(::pread(fd, buffer, length, static_cast<off_t>(offset)));
    }

private:
    int fd;
    uint64_t bytes;
};

}  // namespace

std::shared_ptr<ByteSource> open_recording_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info {};
    // The descriptor is examined, not the path, so the file checked is the one read even if the
    // name changes meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) {
        ::close(fd);
        return nullptr;
    }
    // Until the object exists nothing owns fd, so a throw must close it here.
    try {
        return std::make_shared<RecordingBytes>(fd, static_cast<uint64_t>(info.st_size));
    } catch (...) {
        ::close(fd);
        throw;
    }
}
