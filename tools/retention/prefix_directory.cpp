/*
 * Splits the folder off a prefix and creates it: "cams/door" gives "cams", while "door" gives "."
 * and creates nothing.
 */
#include "retention/prefix_directory.h"

#include <filesystem>

std::string prefix_folder(const std::string& prefix)
{
    const std::filesystem::path full(prefix);
    return full.has_parent_path() ? full.parent_path().string() : ".";
}

std::string make_prefix_directory(const std::string& prefix)
{
    const std::filesystem::path dir = std::filesystem::path(prefix).parent_path();
    std::error_code error;
    // create_directories also returns false when the folder exists already, so only error tells a
    // failure.
    if (!dir.empty() && !std::filesystem::create_directories(dir, error) && error) {
        return "cannot create " + dir.string() + ": " + error.message();
    }
    return {};
}
