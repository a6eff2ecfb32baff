// The files of a run, per camera, printed when the command exits.
#ifndef VDZ_TOOLS_STATUS_RUN_SUMMARY_H
#define VDZ_TOOLS_STATUS_RUN_SUMMARY_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "retention/file_facts.h"

class RunSummary {
public:
    // Files are listed one by one up to this many; beyond, only the totals (an all-day run
    // of many cameras makes thousands, already printed as they were closed).
    static constexpr size_t kListedFiles = 100;

    // The cameras in the order they are printed; one that first appears later (added by a
    // reload) comes after them.
    explicit RunSummary(const std::vector<std::string>& ids);

    void add_file(const std::string& id, const std::string& path, const FileFacts& facts);
    void add_restart(const std::string& id);
    void print(std::FILE* to) const;

private:
    struct Camera {
        size_t files = 0;
        size_t unplayable = 0;
        double seconds = 0;
        unsigned long long bytes = 0;
        unsigned restarts = 0;
        std::vector<std::pair<std::string, std::string>> listed;  // path, description
    };
    Camera& camera(const std::string& id);

    std::vector<std::string> order;
    std::map<std::string, Camera> cameras;
    size_t listed = 0;
    bool listComplete = true;
};

#endif
