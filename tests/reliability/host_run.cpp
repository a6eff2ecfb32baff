/*
 * Starts the host program with positional arguments, then parses the results file named among them
 * into facts and reports, which the HostRun lookups filter in file order.
 */
#include "host_run.h"

#include <fstream>

std::vector<HostReport> HostRun::of(const std::string& id) const
{
    std::vector<HostReport> out;
    for (const HostReport& r : reports) {
        if (r.id == id) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<std::string> HostRun::files() const
{
    std::vector<std::string> out;
    for (const HostReport& r : reports) {
        if (r.status == "file") {
            out.push_back(r.detail);
        }
    }
    return out;
}

HostRun run_host(const HostRequest& request, const std::string& resultsDir)
{
    const std::string results = resultsDir + "/host-results.txt";
    std::vector<std::string> args = {VDZ_RELIABILITY_HOST, request.mode, VDZ_LIBRARY_PATH, results,
                                     request.url, request.prefix, std::to_string(request.recordings)};
    if (request.ffmpegLogLevel) {
        args.push_back(std::to_string(*request.ffmpegLogLevel));
    }
    HostRun run;
    run.child = run_child(args, request.timeout);
    // If the file can't be opened, the loop never runs and facts and reports stay empty.
    std::ifstream in(results);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("# ", 0) == 0) {
            const size_t space = line.find(' ', 2);
            // In "# resident 1" the space is at 10, so the key is 8 characters from 2; without a
            // space, the huge count is clipped to the line's end.
            run.facts[line.substr(2, space - 2)] = space == std::string::npos ? "" : line.substr(space + 1);
            continue;
        }
        const size_t a = line.find('\t');
        // A line with fewer than two tabs is dropped; any further tabs stay in the detail.
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b != std::string::npos) {
            run.reports.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
        }
    }
    return run;
}
