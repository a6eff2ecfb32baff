// Runs the commands configured for closed files and ended recordings (--on-file, --on-end)
// on threads of its own, never the recording's: at most `jobs` at once, half of them at most
// for one camera, the cameras' waiting hooks taken in turn; each in a process group of its
// own, killed with everything it started after the time-out, its exit status and stderr
// printed as a line, its stdout passed on to the command's stderr up to 64 KiB a run. A hook
// gets no descriptor of the command's but its stdin (/dev/null), stdout and stderr. What a
// hook leaves running in its group is killed when the command stops.
#ifndef VDZ_TOOLS_HOOKS_HOOK_RUNNER_H
#define VDZ_TOOLS_HOOKS_HOOK_RUNNER_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct HookJob {
    std::string id;       // the camera, for the line printed
    std::string event;    // "on-file", "on-end"
    std::string subject;  // the file, or empty
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // NAME=value, added to the command's own
};

class HookRunner {
public:
    HookRunner(unsigned jobs, std::chrono::seconds timeout);
    // Running hooks go on; queued ones are dropped.
    ~HookRunner();
    HookRunner(const HookRunner&) = delete;
    HookRunner& operator=(const HookRunner&) = delete;

    void submit(HookJob job);
    // Waits until every submitted hook has finished, then kills what they left running in their
    // groups; false if some still run at the deadline.
    bool drain(std::chrono::steady_clock::time_point deadline);
    // Kills the running hooks and drops the queued ones, for an exit that cannot wait.
    void kill_all();
    size_t pending() const;

    struct State;

private:
    std::shared_ptr<State> state;
};

#endif
