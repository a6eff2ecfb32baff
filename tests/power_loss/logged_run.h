// Running a program under the write-log shim.
#ifndef VDZ_TESTS_POWER_LOSS_LOGGED_RUN_H
#define VDZ_TESTS_POWER_LOSS_LOGGED_RUN_H

#include <string>
#include <vector>

// The command line that runs args with every change under folder logged into log.
std::vector<std::string> under_write_log(const std::vector<std::string>& args, const std::string& folder,
                                         const std::string& log);

#endif
