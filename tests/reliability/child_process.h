// Runs a program as a child process, as a host would be run, and collects what it printed.
#ifndef VDZ_TESTS_RELIABILITY_CHILD_PROCESS_H
#define VDZ_TESTS_RELIABILITY_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

struct ChildResult {
    bool started = false;
    bool timedOut = false;  // killed at the deadline
    bool exited = false;    // returned from main or called exit
    int exitCode = -1;
    int signal = 0;         // the signal that ended it, if one did
    std::string out;        // standard output
    std::string err;        // standard error
    std::chrono::milliseconds elapsed{0};

    // "exited with code 0", "killed by signal ...", for failure messages.
    std::string describe() const;
};

// Runs args[0] with the remaining arguments; kills it (SIGKILL) if it has not ended by the
// deadline.
ChildResult run_child(const std::vector<std::string>& args, std::chrono::milliseconds timeout);

#endif
