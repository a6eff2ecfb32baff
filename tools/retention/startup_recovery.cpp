/*
 * Each camera's folder is listed once, and the entries under its base name are sorted into
 * recordings and finishing copies before any file is changed. Recordings then go to the library
 * one by one, and its result decides whether a line reports a recovery, the file is removed, a
 * warning is printed or nothing is said. Finishing copies are deleted last. Names that a busy
 * prefix could be writing are dropped while listing, so the later steps don't check for them
 * again.
 */
#include "retention/startup_recovery.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "output/output_line.h"
#include "retention/file_facts.h"
#include "retention/prefix_directory.h"
#include "retention/recorded_files.h"
#include "vodevidedazod.h"

namespace {

namespace fs = std::filesystem;

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string error_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

void recover(const std::string& id, const std::string& path)
{
    // 1 means the file was finished now and ENODATA that it holds no frame. Other negative results
    // keep the file and print the reason, and 0 matches no branch, so nothing is printed for it.
    const int result = finish_save_mp4_file(path.c_str());
    if (result == 1) {
        print_line(id, "recovered", path + " " + describe(read_file_facts(path)));
    } else if (result == AVERROR(ENODATA)) {
        std::error_code ignored;
        fs::remove(path, ignored);
        print_line(id, "warning", "removed " + path + ": left by an earlier run before its first frame");
    } else if (result < 0) {
        print_line(id, "warning", "could not finish " + path + " left by an earlier run: " + error_text(result));
    }
}

// The copy a finish writes beside one of base's names, left when the finish was cut short.
bool is_finishing_copy(const std::string& name, const std::string& base)
{
    // The suffix test must come first: on a name shorter than the suffix the subtraction would
    // wrap around and substr would get a wrong length.
    return ends_with(name, VDZ_FINISHING_SUFFIX) &&
           is_recorded_name(name.substr(0, name.size() - std::strlen(VDZ_FINISHING_SUFFIX)), base);
}

// Whether a file named name in dir is one that a recording under one of prefixes writes,
// in progress or being finished.
bool written_by_any(const fs::path& dir, const std::string& name, const std::vector<std::string>& prefixes)
{
    std::error_code error;
    // Both folders are compared in canonical form, so two spellings of one folder, such as "rec"
    // and "./rec", still match.
    const fs::path here = fs::weakly_canonical(dir, error);
    for (const std::string& prefix : prefixes) {
        const fs::path other(prefix);
        const std::string base = other.filename().string();
        if (fs::weakly_canonical(prefix_folder(prefix), error) != here) {
            continue;
        }
        if (is_recorded_name(name, base) || is_finishing_copy(name, base)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void recover_left_files(const std::vector<CameraSettings>& cameras, const std::vector<std::string>& busy)
{
    for (const CameraSettings& camera : cameras) {
        const fs::path prefix(camera.prefix);
        const fs::path dir = prefix_folder(camera.prefix);
        const std::string base = prefix.filename().string();
        std::error_code error;
        std::vector<std::string> segments;
        std::vector<std::string> temporaries;
        // The error_code overloads keep a missing folder from throwing; the loop just doesn't run.
        // An entry whose type can't be read is skipped, and the next increment resets the error.
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!it->is_regular_file(error) || written_by_any(dir, name, busy)) {
                continue;
            }
            if (is_recorded_name(name, base)) {
                segments.push_back(it->path().string());
            } else if (is_finishing_copy(name, base)) {
                temporaries.push_back(it->path().string());
            }
        }
        // Finishing writes into this same folder, and a directory iterator may or may not show
        // files added during its walk, hence the two lists.
        for (const std::string& path : segments) {
            recover(camera.id, path);
        }
        for (const std::string& path : temporaries) {
            fs::remove(path, error);
        }
    }
}
