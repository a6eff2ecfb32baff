// Runs reliability_host (a host program of its own) and reads back what it recorded.
#ifndef VDZ_TESTS_RELIABILITY_HOST_RUN_H
#define VDZ_TESTS_RELIABILITY_HOST_RUN_H

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

struct HostReport {
    std::string id, status, detail;
};

struct HostRun {
    ChildResult child;
    std::vector<HostReport> reports;
    std::map<std::string, std::string> facts;  // "# key value" lines

    std::vector<HostReport> of(const std::string& id) const;
    std::vector<std::string> files() const;  // every "file" report's path, in order
};

struct HostRequest {
    std::string mode;
    std::string url;
    std::string prefix;  // each recording's id is appended
    int recordings = 1;
    std::optional<int> ffmpegLogLevel;  // the host sets FFmpeg's log level first
    std::chrono::milliseconds timeout{60000};
};

// Results go to a file in resultsDir.
HostRun run_host(const HostRequest& request, const std::string& resultsDir);

#endif
