#include "history/file_in_progress.h"

#include <sys/stat.h>

#include <filesystem>

namespace {

std::string path_of(const std::string& prefix, int64_t begun, unsigned counter)
{
    const std::filesystem::path full(prefix);
    const std::string name = recorded_name(full.filename().string(), begun, counter);
    return full.has_parent_path() ? (full.parent_path() / name).string() : name;
}

bool regular_size(const std::string& path, uint64_t& bytes)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return false;
    }
    bytes = static_cast<uint64_t>(info.st_size);
    return true;
}

}  // namespace

FileInProgress find_file_in_progress(const std::string& prefix, int64_t from, int64_t to, int64_t afterBegun,
                                     unsigned afterCounter)
{
    for (int64_t begun = to; begun >= from; --begun) {
        FileInProgress newest;
        // _1, _2 ... only when a name was taken twice in one second.
        for (unsigned counter = 0; counter < 100; ++counter) {
            uint64_t bytes = 0;
            if (!regular_size(path_of(prefix, begun, counter), bytes)) {
                break;
            }
            if (begun > afterBegun || (begun == afterBegun && counter > afterCounter)) {
                newest = {begun, counter, bytes};
            }
        }
        if (newest.found()) {
            return newest;
        }
    }
    return {};
}

bool file_in_progress_size(const std::string& prefix, FileInProgress& file)
{
    return regular_size(path_of(prefix, file.begun, file.counter), file.bytes);
}
