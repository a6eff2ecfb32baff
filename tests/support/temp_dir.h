// A fresh directory under the system's temporary folder, removed with everything in it.
#ifndef VDZ_TESTS_TEMP_DIR_H
#define VDZ_TESTS_TEMP_DIR_H

#include <filesystem>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }
    std::string file(const std::string& name) const { return (dir / name).string(); }
    // Regular files in the directory, sorted by name.
    std::vector<std::string> files() const;

private:
    std::filesystem::path dir;
};

#endif
