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
    // Regular files in the directory and every folder below it, relative to it, sorted.
    std::vector<std::string> filesBelow() const;

private:
    std::filesystem::path dir;
};

// Makes a folder the process's working directory for its lifetime, for names that mean
// something only relative to it. Nothing else in the process may depend on the working
// directory meanwhile.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::filesystem::path& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path previous;
};

#endif
