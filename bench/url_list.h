// The inputs of a bench program, one URL a line: recording (or input) i reads line i. The
// harness decides which camera process and path each recording reads.
#ifndef VDZ_BENCH_URL_LIST_H
#define VDZ_BENCH_URL_LIST_H

#include <fstream>
#include <string>
#include <vector>

// Empty when the file cannot be read; blank lines are skipped.
inline std::vector<std::string> read_url_list(const std::string& path)
{
    std::vector<std::string> urls;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            urls.push_back(line);
        }
    }
    return urls;
}

#endif
