// The exported clip functions: a clip planned from a prefix's files or a host's list, read
// as bytes on demand, or written to a file.
#include "vodevidedazod.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "clip/clip_reader.h"
#include "clip/prefix_files.h"
#include "finish/durable_file.h"
#include "finish/fd_file.h"

// What the host holds as an opaque handle. The reader is built from the plan moved into it, and
// the functions below get the plan back through reader.plan().
struct SaveMP4Clip {
    explicit SaveMP4Clip(ClipPlan plan) : reader(std::move(plan)) {}
    ClipReader reader;
};

namespace {

constexpr size_t kCopyBytes = 1 << 20;

// Candidates come from either a prefix or a host's list, not both. A listing error is returned
// before any planning, while a prefix that matches no file goes on to plan_clip with an empty
// list.
int plan_from(const char* prefix, const char* const* paths, size_t count, double start, double end, ClipPlan& plan)
{
    std::vector<std::string> candidates;
    if (prefix) {
        if (!*prefix || paths) {
            return -EINVAL;
        }
        if (const int listed = list_prefix_files(prefix, start, end, candidates)) {
            return listed;
        }
    } else {
        // A null list is accepted when count is 0, as an empty one.
        if (!paths && count > 0) {
            return -EINVAL;
        }
        for (size_t i = 0; i < count; ++i) {
            if (!paths[i]) {
                return -EINVAL;
            }
            candidates.emplace_back(paths[i]);
        }
    }
    return plan_clip(candidates, start, end, plan);
}

// Whether path names one of the clip's own files.
bool is_source(const ClipPlan& plan, const char* path)
{
    // stat follows links, and the device and inode are compared instead of the path, so another
    // spelling, a hard link or a symbolic link to a source is recognized too. A path that cannot
    // be looked up counts as no source.
    struct stat info {};
    if (::stat(path, &info) != 0) {
        return false;
    }
    for (const ClipFile& file : plan.files) {
        if (file.device == info.st_dev && file.inode == info.st_ino) {
            return true;
        }
    }
    return false;
}

// Copies the clip through one buffer of kCopyBytes. A read may give less than was asked for, so
// the position moves on by what was read.
int write_clip(SaveMP4Clip& clip, const std::string& path)
{
    FdFile out;
    // O_TRUNC empties what an earlier run left under this name, and O_NOFOLLOW makes the open fail
    // if the name is a symbolic link.
    if (const int opened = out.open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW)) {
        return opened;
    }
    std::vector<unsigned char> buffer(kCopyBytes);
    int ret = 0;
    for (int64_t at = 0; ret == 0 && at < clip.reader.size();) {
        const int64_t n = clip.reader.read(at, buffer.data(), buffer.size());
        // Nothing read before the clip's size is reached is an error: at would not move, and the
        // loop would not end.
        if (n <= 0) {
            ret = n < 0 ? static_cast<int>(n) : -EIO;
            break;
        }
        ret = out.write_at(at, buffer.data(), static_cast<size_t>(n));
        at += n;
    }
    // The file is closed whether or not the copy worked. A failure to close is reported only when
    // nothing failed before it, so the first error is the one returned.
    if (const int closed = out.close(); ret == 0) {
        ret = closed;
    }
    return ret;
}

}  // namespace

int open_save_mp4_clip(const char* prefix, const char* const* paths, size_t count, double start, double end,
                       SaveMP4Clip** clip)
{
    if (!clip) {
        return -EINVAL;
    }
    *clip = nullptr;
    try {
        ClipPlan plan;
        // The result is kept until the clip is made, so a caller can get an error and a clip
        // together and must close the clip in that case too. After -EINVAL for a null clip or
        // -ENOMEM there is none to close.
        const int planned = plan_from(prefix, paths, count, start, end, plan);
        // A clip without footage is still handed over, for the files it skipped.
        *clip = new SaveMP4Clip(std::move(plan));
        return planned;
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

int64_t save_mp4_clip_size(const SaveMP4Clip* clip)
{
    return clip && !clip->reader.plan().parts.empty() ? clip->reader.size() : 0;
}

int64_t read_save_mp4_clip(SaveMP4Clip* clip, int64_t offset, void* buffer, size_t length)
{
    // A plan without parts has nothing to read, though its handle still answers for the skipped
    // files. A null buffer passes only with a length of 0.
    if (!clip || (!buffer && length > 0) || clip->reader.plan().parts.empty()) {
        return -EINVAL;
    }
    try {
        return clip->reader.read(offset, buffer, length);
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}

double save_mp4_clip_start(const SaveMP4Clip* clip)
{
    return clip ? clip->reader.plan().start : 0;
}

double save_mp4_clip_end(const SaveMP4Clip* clip)
{
    return clip ? clip->reader.plan().end : 0;
}

// Returns the number of gaps in the plan, not the number written, so a host can call with a
// capacity of 0 to learn the size it needs. Either array may be null.
size_t save_mp4_clip_gaps(const SaveMP4Clip* clip, double* starts, double* seconds, size_t capacity)
{
    if (!clip) {
        return 0;
    }
    const std::vector<ClipGap>& gaps = clip->reader.plan().gaps;
    for (size_t i = 0; i < gaps.size() && i < capacity; ++i) {
        if (starts) {
            starts[i] = gaps[i].start;
        }
        if (seconds) {
            seconds[i] = gaps[i].seconds;
        }
    }
    return gaps.size();
}

// The pointer leads into the clip's own plan, so it must not be used after close_save_mp4_clip. An
// index past the end gives null, which lets a host loop until then.
const char* save_mp4_clip_file(const SaveMP4Clip* clip, size_t index)
{
    return clip && index < clip->reader.plan().files.size() ? clip->reader.plan().files[index].path.c_str() : nullptr;
}

const char* save_mp4_clip_skipped(const SaveMP4Clip* clip, size_t index, const char** reason)
{
    if (!clip || index >= clip->reader.plan().skipped.size()) {
        return nullptr;
    }
    const ClipSkip& skip = clip->reader.plan().skipped[index];
    if (reason) {
        *reason = skip.reason.c_str();
    }
    return skip.path.c_str();
}

// Null is accepted, as delete ignores it.
void close_save_mp4_clip(SaveMP4Clip* clip)
{
    delete clip;
}

int write_save_mp4_clip(const char* prefix, const char* const* paths, size_t count, double start, double end,
                        const char* outputPath)
{
    if (!outputPath || !*outputPath) {
        return -EINVAL;
    }
    SaveMP4Clip* opened = nullptr;
    const int planned = open_save_mp4_clip(prefix, paths, count, start, end, &opened);
    // Takes ownership before the result is looked at, since a failed open may have handed over a
    // clip.
    const std::unique_ptr<SaveMP4Clip, void (*)(SaveMP4Clip*)> clip(opened, close_save_mp4_clip);
    if (planned < 0) {
        return planned;
    }
    // Tested before anything is written: replacing a source with a clip made from it would lose
    // the recording.
    if (is_source(clip->reader.plan(), outputPath)) {
        return -EEXIST;
    }
    try {
        // The clip is written under a temporary name beside the output and takes the output's name
        // only once it is complete, so a copy that fails partway leaves an existing output as it
        // was.
        const std::string temporary = std::string(outputPath) + VDZ_FINISHING_SUFFIX;
        int ret = write_clip(*clip, temporary);
        if (ret == 0) {
            ret = replace_durably(temporary, outputPath);
        }
        if (ret < 0) {
            ::unlink(temporary.c_str());
            return ret;
        }
        // Success is the number of files skipped: 0 when none was, 2 when the clip was written
        // without two of them.
        return static_cast<int>(clip->reader.plan().skipped.size());
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
}
