// vdz-record's command line.
#ifndef VDZ_TOOLS_COMMAND_LINE_H
#define VDZ_TOOLS_COMMAND_LINE_H

#include <string>
#include <vector>

#include "config/camera_settings.h"
#include "config/http_settings.h"
#include "config/value_parsers.h"

struct CommandLine {
    std::vector<CameraSettings> cameras;  // complete: ids, inputs and prefixes all set
    double durationSeconds = 0;       // 0: until Ctrl-C or SIGTERM
    bool restart = true;
    int stopTimeoutSeconds = 30;
    std::string logLevel = "warning";
    FreeSpaceFloor minFree;  // not set: no floor
    unsigned hookJobs = 4;   // hooks running at once
    int hookTimeoutSeconds = 60;
    std::string httpHost;  // --http: the status page; off when httpPort < 0
    int httpPort = -1;
    HttpSettings http;     // from a YAML config's http: section
    bool help = false;
    bool hashPassword = false;  // --hash-password: print the hash of the password on stdin
    // Said at start and at every reload: credentials left where other users can see them.
    std::vector<std::string> warnings;
};

// Exit codes, also listed in the help text.
enum ExitCode {
    kExitStopped = 0,     // stopped by the user or --duration, every recording ended
    kExitGaveUp = 1,      // every recording ended on its own and none will be restarted
    kExitUsage = 2,       // bad command line or config file; nothing was recorded
    kExitNotWaited = 3,   // stopped, but not every recording ended in time (see --stop-timeout)
};

// Parses the arguments after the program name; returns an error message, empty on success.
std::string parse_command_line(const std::vector<std::string>& args, CommandLine& out);

const char* usage_text();

#endif
