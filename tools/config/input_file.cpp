#include "config/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "output/url_mask.h"

std::string read_input_file(const std::string& path, std::string& input)
{
    std::ifstream file(path);
    if (!file) {
        return path + ": " + std::strerror(errno);
    }
    for (std::string line; std::getline(file, line);) {
        const size_t begin = line.find_first_not_of(" \t\r");
        if (begin == std::string::npos || line[begin] == '#') {
            continue;
        }
        input = line.substr(begin, line.find_last_not_of(" \t\r") + 1 - begin);
        return {};
    }
    return path + ": no input in it (one line: the camera's URL)";
}

bool input_has_secret(const std::string& input)
{
    return mask_url_passwords(input) != input;
}

std::string readable_secret_warning(const std::string& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0) {
        return {};
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(info.st_mode & 0777));
    return path + " holds a camera password and every user of this machine can read it (mode " + mode +
           "): chmod o-rwx " + path;
}
