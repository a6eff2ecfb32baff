#include "retention/startup_recovery.h"

#include <cerrno>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "output/output_line.h"
#include "retention/file_facts.h"
#include "vodevidedazod.h"

namespace {

namespace fs = std::filesystem;

bool all_digits(const std::string& text, size_t from, size_t to)
{
    if (from >= to) {
        return false;
    }
    for (size_t i = from; i < to; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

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

fs::path directory_of(const fs::path& prefix)
{
    return prefix.has_parent_path() ? prefix.parent_path() : fs::path(".");
}

// Whether a file named name in dir is one that a recording under one of prefixes writes,
// in progress or being finished.
bool written_by_any(const fs::path& dir, const std::string& name, const std::vector<std::string>& prefixes)
{
    std::error_code error;
    const fs::path here = fs::weakly_canonical(dir, error);
    for (const std::string& prefix : prefixes) {
        const fs::path other(prefix);
        const std::string base = other.filename().string();
        if (fs::weakly_canonical(directory_of(other), error) != here) {
            continue;
        }
        if (is_segment_name(name, base) ||
            (ends_with(name, VDZ_FINISHING_SUFFIX) &&
             is_segment_name(name.substr(0, name.size() - std::strlen(VDZ_FINISHING_SUFFIX)), base))) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool is_segment_name(const std::string& name, const std::string& base)
{
    const std::string start = base + "_";
    if (name.compare(0, start.size(), start) != 0 || !ends_with(name, ".mp4")) {
        return false;
    }
    const size_t from = start.size();
    const size_t to = name.size() - 4;
    const size_t counter = name.find('_', from);
    if (counter == std::string::npos || counter >= to) {
        return all_digits(name, from, to);
    }
    return all_digits(name, from, counter) && all_digits(name, counter + 1, to);
}

void recover_left_files(const std::vector<CameraSettings>& cameras, const std::vector<std::string>& busy)
{
    for (const CameraSettings& camera : cameras) {
        const fs::path prefix(camera.prefix);
        const fs::path dir = directory_of(prefix);
        const std::string base = prefix.filename().string();
        std::error_code error;
        std::vector<std::string> segments;
        std::vector<std::string> temporaries;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!it->is_regular_file(error) || written_by_any(dir, name, busy)) {
                continue;
            }
            if (is_segment_name(name, base)) {
                segments.push_back(it->path().string());
            } else if (ends_with(name, VDZ_FINISHING_SUFFIX) &&
                       is_segment_name(name.substr(0, name.size() - std::strlen(VDZ_FINISHING_SUFFIX)), base)) {
                temporaries.push_back(it->path().string());
            }
        }
        for (const std::string& path : segments) {
            recover(camera.id, path);
        }
        for (const std::string& path : temporaries) {
            fs::remove(path, error);
        }
    }
}
