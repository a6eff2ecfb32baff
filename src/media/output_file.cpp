#include "media/output_file.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>
#include <vector>

#include "media/ffmpeg_compat.h"
#include "mp4/growing_duration.h"
#include "mp4/room_ahead.h"

namespace {

// The muxer's writer only passes bytes on; what is gathered is in OutputFile::pending.
constexpr int kPassingBuffer = 4096;
// A gathered buffer larger than this (a fragment of a high bit rate) is given back after
// its write rather than kept for the next.
constexpr size_t kKeptCapacity = 1 << 20;
// What one muxer call may gather before it goes to the file at once: a fragment of up to
// 64 Mbit/s stays whole, and a host's faststart pass, which moves a whole file through the
// writer in one call, does not hold the file in memory.
constexpr size_t kGatheredLimit = 8 << 20;

using IoOpen = int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

struct OutputFile {
    int fd = -1;
    bool owned = false;
    std::vector<unsigned char> pending;  // bytes [pendingAt, pendingAt + size) of the file
    int64_t pendingAt = 0;
    int64_t end = 0;       // of what reached the file
    int64_t position = 0;  // the descriptor's
    bool headOrdered = false;
    GrowingDuration duration;
    int64_t writes = 0;
    int error = 0;  // the first failure, an AVERROR
    IoOpen ioOpen = nullptr;  // the context's own
};

OutputFile* file_of(const AVFormatContext* ctx)
{
    return ctx && ctx->pb ? static_cast<OutputFile*>(ctx->pb->opaque) : nullptr;
}

// Appends go through write(2) at the descriptor's position (the file is written from its
// start on), anything else through pwrite(2).
int write_whole(OutputFile& file, const unsigned char* data, size_t size, int64_t at)
{
    const bool append = at == file.position;
    for (size_t done = 0; done < size;) {
        const ssize_t n = append ? ::write(file.fd, data + done, size - done)
                                 : ::pwrite(file.fd, data + done, size - done, at + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n < 0 ? AVERROR(errno) : AVERROR(EIO);
        }
        done += static_cast<size_t>(n);
        if (append) {
            file.position += n;
        }
    }
    return 0;
}

int write_pending(OutputFile& file, bool last)
{
    if (file.error < 0) {
        return file.error;
    }
    if (file.pending.empty()) {
        return 0;
    }
    if (file.pendingAt == 0 && !file.headOrdered) {
        if (put_ftyp_ahead_of_room(file.pending) == HeadOrder::kWaiting && !last) {
            return 0;
        }
        file.headOrdered = true;
    }
    int ret = write_whole(file, file.pending.data(), file.pending.size(), file.pendingAt);
    if (ret == 0) {
        const int64_t reached = file.pendingAt + static_cast<int64_t>(file.pending.size());
        file.end = reached > file.end ? reached : file.end;
        PositionedWrite patch;
        if (file.duration.follow(file.pending.data(), file.pending.size(), file.pendingAt, patch)) {
            ret = write_whole(file, patch.bytes.data(), patch.bytes.size(), patch.at);
        }
        ++file.writes;
    }
    file.pendingAt += static_cast<int64_t>(file.pending.size());
    file.pending.clear();
    if (file.pending.capacity() > kKeptCapacity) {
        std::vector<unsigned char>().swap(file.pending);
    }
    file.error = ret;
    return ret;
}

int take_bytes(void* opaque, vdz_avio_write_byte* data, int size)
{
    OutputFile& file = *static_cast<OutputFile*>(opaque);
    if (file.error < 0) {
        return file.error;
    }
    try {
        file.pending.insert(file.pending.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        file.error = AVERROR(ENOMEM);
        return file.error;
    }
    if (file.pending.size() > kGatheredLimit && file.headOrdered) {
        if (const int ret = write_pending(file, true)) {
            return ret;
        }
    }
    return size;
}

// A muxer that reads its own file back (faststart's second pass) reads what was written.
int open_after_writing_out(AVFormatContext* ctx, AVIOContext** pb, const char* url, int flags, AVDictionary** options)
{
    OutputFile* file = file_of(ctx);
    if (file) {
        if (const int ret = write_pending(*file, true)) {
            return ret;
        }
    }
    return file && file->ioOpen ? file->ioOpen(ctx, pb, url, flags, options) : AVERROR(ENOSYS);
}

// The fragmented muxer does not seek; a muxer that does gets what a file gives it.
int64_t seek(void* opaque, int64_t offset, int whence)
{
    OutputFile& file = *static_cast<OutputFile*>(opaque);
    const int64_t size = file.pendingAt + static_cast<int64_t>(file.pending.size());
    const int64_t logicalEnd = size > file.end ? size : file.end;
    if (whence & AVSEEK_SIZE) {
        return logicalEnd;
    }
    int64_t to = offset;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        to = size + offset;
        break;
    case SEEK_END:
        to = logicalEnd + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (to < 0) {
        return AVERROR(EINVAL);
    }
    if (to != size) {
        if (const int ret = write_pending(file, true)) {
            return ret;
        }
        file.pendingAt = to;
    }
    return to;
}

}  // namespace

int open_output_file(AVFormatContext* ctx, int fd, bool owned)
{
    OutputFile* file = new (std::nothrow) OutputFile;
    unsigned char* buffer = static_cast<unsigned char*>(av_malloc(kPassingBuffer));
    AVIOContext* pb = file && buffer ? avio_alloc_context(buffer, kPassingBuffer, 1, file, nullptr, take_bytes, seek)
                                     : nullptr;
    if (!pb) {
        av_free(buffer);
        delete file;
        if (owned) {
            ::close(fd);
        }
        return AVERROR(ENOMEM);
    }
    file->fd = fd;
    file->owned = owned;
    file->ioOpen = ctx->io_open;
    ctx->io_open = open_after_writing_out;
    ctx->pb = pb;
    return 0;
}

int write_out_output_file(AVFormatContext* ctx, bool last)
{
    OutputFile* file = file_of(ctx);
    if (!file) {
        return 0;
    }
    // What the muxer's writer still holds belongs to the packet too, whether or not the
    // muxer was told to flush after each one.
    avio_flush(ctx->pb);
    const int ret = write_pending(*file, last);
    if (ret < 0 && ctx->pb->error >= 0) {
        ctx->pb->error = ret;
    }
    return ret;
}

int close_output_file(AVFormatContext* ctx)
{
    OutputFile* file = file_of(ctx);
    if (!file) {
        return 0;
    }
    avio_flush(ctx->pb);
    int ret = write_pending(*file, true);
    if (file->owned && ::close(file->fd) != 0 && ret == 0) {
        ret = AVERROR(errno);
    }
    av_freep(&ctx->pb->buffer);
    avio_context_free(&ctx->pb);
    delete file;
    return ret;
}

int64_t output_file_writes(const AVFormatContext* ctx)
{
    const OutputFile* file = file_of(ctx);
    return file ? file->writes : 0;
}
