/*
 * Ties a uniquely named directory and the process's working directory to object lifetimes.
 * Constructors throw when they cannot set up their state; destructors ignore file system errors,
 * since an exception leaving one would end the program. Both listings are sorted because directory
 * iteration has no set order.
 */
#include "temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vdz-test-XXXXXX").string();
    // mkdtemp() replaces the six X in place, so pattern holds the real name afterwards.
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Restore permissions a test may have taken away, so everything can be removed.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir, ignored);
}

std::vector<std::string> TempDir::files() const
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            out.push_back(entry.path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> TempDir::filesBelow() const
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            // A file "a.txt" in the folder "sub" is listed as "sub/a.txt", whereas files() gives
            // full paths.
            out.push_back(entry.path().lexically_relative(dir).string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The old directory is saved before the change; if the change throws, there is nothing to restore.
WorkingDirectory::WorkingDirectory(const std::filesystem::path& dir) : previous(std::filesystem::current_path())
{
    std::filesystem::current_path(dir);
}

WorkingDirectory::~WorkingDirectory()
{
    std::error_code ignored;
    std::filesystem::current_path(previous, ignored);
}
