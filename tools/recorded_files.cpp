#include "recorded_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool parse_recorded_name(const std::string& name, const std::string& base, int64_t& begun, unsigned& counter)
{
    static const std::string kExtension = ".mp4";
    if (base.empty() || name.size() <= base.size() + 1 + kExtension.size() || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '_' || name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0) {
        return false;
    }
    const std::string middle = name.substr(base.size() + 1, name.size() - base.size() - 1 - kExtension.size());
    const size_t underscore = middle.find('_');
    const std::string time = middle.substr(0, underscore);
    const std::string count = underscore == std::string::npos ? "" : middle.substr(underscore + 1);
    if (!all_digits(time) || (underscore != std::string::npos && (!all_digits(count) || count.size() > 9))) {
        return false;
    }
    begun = std::stoll(time);
    counter = count.empty() ? 0 : static_cast<unsigned>(std::stoul(count));
    return true;
}

std::vector<RecordedFile> list_recorded_files(const std::string& prefix, const std::vector<std::string>& otherPrefixes)
{
    namespace fs = std::filesystem;
    const fs::path full(prefix);
    const fs::path dir = full.has_parent_path() ? full.parent_path() : fs::path(".");
    const std::string base = full.filename().string();
    std::vector<std::string> longer;
    for (const std::string& other : otherPrefixes) {
        const fs::path o(other);
        const fs::path odir = o.has_parent_path() ? o.parent_path() : fs::path(".");
        const std::string obase = o.filename().string();
        if (obase.size() > base.size() && obase.compare(0, base.size(), base) == 0 && odir == dir) {
            longer.push_back(obase);
        }
    }
    std::vector<RecordedFile> files;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        RecordedFile file;
        if (!parse_recorded_name(name, base, file.begun, file.counter)) {
            continue;
        }
        int64_t ignored = 0;
        unsigned ignoredCounter = 0;
        if (std::any_of(longer.begin(), longer.end(), [&](const std::string& other) {
                return parse_recorded_name(name, other, ignored, ignoredCounter);
            })) {
            continue;
        }
        struct stat info {};
        // lstat: a link is not a file of ours, even when it points at one.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            continue;
        }
        file.path = it->path().string();
        file.bytes = static_cast<uint64_t>(info.st_size);
        file.modified = info.st_mtime;
        files.push_back(file);
    }
    std::sort(files.begin(), files.end());
    return files;
}
