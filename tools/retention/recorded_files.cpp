/*
 * Recognises recordings by name and lists them per camera. The listing groups the prefixes by
 * folder, reads a folder once, and matches what stands before an underscore in a name against the
 * bases wanted there. parse_recorded_name then has the last word on the name and supplies the time
 * and counter that the final sort uses.
 */
#include "retention/recorded_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "retention/prefix_directory.h"

namespace {

// Eighteen digits always fit an int64_t, so std::stoll cannot throw on text that passes here.
bool all_digits(const std::string& text)
{
    return !text.empty() && text.size() <= 18 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool parse_recorded_name(const std::string& name, const std::string& base, int64_t& begun, unsigned& counter)
{
    static const std::string kExtension = ".mp4";
    // The length test comes first: it leaves at least one character between the underscore and the
    // extension, which keeps the index and the substr lengths below in range.
    if (base.empty() || name.size() <= base.size() + 1 + kExtension.size() || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '_' || name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0) {
        return false;
    }
    // For base "door", "door_1700000000_2.mp4" leaves "1700000000_2", which splits into the time
    // 1700000000 and the counter 2.
    const std::string middle = name.substr(base.size() + 1, name.size() - base.size() - 1 - kExtension.size());
    const size_t underscore = middle.find('_');
    const std::string time = middle.substr(0, underscore);
    const std::string count = underscore == std::string::npos ? "" : middle.substr(underscore + 1);
    // An underscore with nothing after it is refused, as is a second one, since the count must be
    // all digits. Nine digits at most keep the counter within a 32-bit unsigned.
    if (!all_digits(time) || (underscore != std::string::npos && (!all_digits(count) || count.size() > 9))) {
        return false;
    }
    begun = std::stoll(time);
    counter = count.empty() ? 0 : static_cast<unsigned>(std::stoul(count));
    return true;
}

bool is_recorded_name(const std::string& name, const std::string& base)
{
    int64_t begun = 0;
    unsigned counter = 0;
    return parse_recorded_name(name, base, begun, counter);
}

std::map<std::string, std::vector<RecordedFile>> list_recorded_files(const std::map<std::string, std::string>& prefixes)
{
    namespace fs = std::filesystem;
    // folder -> (base -> key)
    std::map<std::string, std::map<std::string, std::string>> folders;
    std::map<std::string, std::vector<RecordedFile>> out;
    for (const auto& entry : prefixes) {
        folders[prefix_folder(entry.second)][fs::path(entry.second).filename().string()] = entry.first;
        // Creates an empty list, so a camera without files still has an entry in the result.
        out[entry.first];
    }
    for (const auto& folder : folders) {
        std::error_code error;
        // A folder that cannot be read sets error and ends the loop, which leaves its cameras with
        // what was found so far.
        for (fs::directory_iterator it(folder.first, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // The base ends before "_<time>.mp4" or before "_<time>_<n>.mp4": try the longer first.
            const size_t last = name.rfind('_');
            // In "door_1700000000_2.mp4" the last underscore gives "door_1700000000" and the one
            // before gives "door", which is the base that matches.
            const size_t before = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('_', last - 1);
            RecordedFile file;
            const std::string* key = nullptr;
            for (const size_t cut : {last, before}) {
                if (cut == std::string::npos || key) {
                    continue;
                }
                const auto found = folder.second.find(name.substr(0, cut));
                if (found != folder.second.end() && parse_recorded_name(name, found->first, file.begun, file.counter)) {
                    key = &found->second;
                }
            }
            struct stat info {};
            // lstat: a link is not a file of ours, even when it points at one.
            if (!key || ::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                continue;
            }
            // A prefix without a folder was read through ".", so the bare name is kept instead of
            // "./name" and paths look the way the prefix was written.
            file.path = (fs::path(prefixes.at(*key)).has_parent_path() ? it->path() : fs::path(name)).string();
            file.bytes = static_cast<uint64_t>(info.st_size);
            file.modified = info.st_mtime;
            out[*key].push_back(file);
        }
    }
    for (auto& entry : out) {
        std::sort(entry.second.begin(), entry.second.end());
    }
    return out;
}
