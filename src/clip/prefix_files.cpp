/*
 * Finds the files of one recording by name alone and returns those that may overlap a time range.
 * list_prefix_files splits the prefix into a folder and a base name, and parse_name turns each
 * matching directory entry into a time and a counter. Regular files are gathered with both
 * numbers, sorted on them, and cut at each end of the range. No file is opened, so the result is a
 * list of candidates.
 */
#include "clip/prefix_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <tuple>

namespace {

// The limit on length keeps the conversions in parse_name from overflowing: 18 digits fit an
// int64_t and 9 digits fit a 32-bit unsigned. Empty text is refused, as are signs and spaces.
bool all_digits(const std::string& text, size_t most)
{
    return !text.empty() && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// <base>_<time>.mp4 or <base>_<time>_<n>.mp4.
bool parse_name(const std::string& name, const std::string& base, int64_t& time, unsigned& counter)
{
    static const std::string kExtension = ".mp4";
    // The length is tested first, so that name[base.size()] exists and the extension cannot
    // overlap the base. For base "cam" a name needs at least 9 characters: "cam_.mp4" has 8 and is
    // refused.
    if (name.size() <= base.size() + 1 + kExtension.size() || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '_' || name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0) {
        return false;
    }
    const std::string middle = name.substr(base.size() + 1, name.size() - base.size() - 1 - kExtension.size());
    // "cam_170_2.mp4" gives "170" and "2". Any further underscore stays in the count, which
    // all_digits then refuses, and "cam_front_170.mp4" fails on "front", so a longer base's files
    // are not taken for this one's.
    const size_t underscore = middle.find('_');
    const std::string seconds = middle.substr(0, underscore);
    const std::string count = underscore == std::string::npos ? "" : middle.substr(underscore + 1);
    if (!all_digits(seconds, 18) || (underscore != std::string::npos && !all_digits(count, 9))) {
        return false;
    }
    time = std::stoll(seconds);
    counter = count.empty() ? 0 : static_cast<unsigned>(std::stoul(count));
    return true;
}

}  // namespace

int list_prefix_files(const std::string& prefix, double start, double end, std::vector<std::string>& paths)
{
    paths.clear();
    const size_t slash = prefix.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : prefix.substr(0, slash));
    const std::string base = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    if (base.empty()) {
        return -EINVAL;
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        return -errno;
    }
    std::vector<std::tuple<int64_t, unsigned, std::string>> named;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        int64_t time = 0;
        unsigned counter = 0;
        const std::string name = entry->d_name;
        if (!parse_name(name, base, time, counter)) {
            continue;
        }
        const std::string path = slash == std::string::npos ? name : folder + "/" + name;
        struct stat info {};
        // A link is not a file of the recording's, even when it points at one.
        if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            named.emplace_back(time, counter, path);
        }
    }
    const int failed = errno;
    ::closedir(dir);
    if (failed) {
        return -failed;
    }
    // The tuples compare by number before path, so <n> of 10 comes after 2, which the names as
    // text would not give.
    std::sort(named.begin(), named.end());
    const double first = std::floor(start);
    size_t from = 0;
    size_t before = 0;
    // Walks back from the newest file to the second one begun by start. With files at 100, 200,
    // 300 and 400 and a range of 250 to 300, 200 is the first found and 100 the second, so 100 and
    // 200 are listed. With fewer than two such files, from stays 0 and the list begins at the
    // oldest.
    for (size_t i = named.size(); i > 0; --i) {
        if (double(std::get<0>(named[i - 1])) <= first && ++before == 2) {
            from = i - 1;
            break;
        }
    }
    for (size_t i = from; i < named.size(); ++i) {
        if (double(std::get<0>(named[i])) < end) {
            paths.push_back(std::get<2>(named[i]));
        }
    }
    return 0;
}
