/*
 * Builds the command line that runs a program with the write log library preloaded, passing the
 * folder and log file through env so that this process's own environment stays unchanged.
 */
#include "logged_run.h"

#include <cstdlib>

#include "write_log_record.h"

std::vector<std::string> under_write_log(const std::vector<std::string>& args, const std::string& folder,
                                         const std::string& log)
{
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> out = {"/usr/bin/env", std::string("LD_PRELOAD=") + VDZ_WRITE_LOG_LIBRARY,
                                    std::string(VDZ_WRITE_LOG_FOLDER) + "=" + folder,
                                    std::string(VDZ_WRITE_LOG_FILE) + "=" + log,
                                    // the shim comes before a sanitizer's runtime
                                    std::string("ASAN_OPTIONS=verify_asan_link_order=0:") + (asan ? asan : "")};
    out.insert(out.end(), args.begin(), args.end());
    return out;
}
