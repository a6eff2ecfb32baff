/*
 * Runs a HostProcess to its end or deadline and turns the outcome into a plain result, which can
 * then be described in a failure message. A failed start is not thrown to the caller but shows as
 * a result with started false.
 */
#include "child_process.h"

#include <cstring>
#include <stdexcept>

#include "host_process.h"

std::string ChildResult::describe() const
{
    if (!started) {
        return "did not start";
    }
    // The timeout is tested first, since a child killed at the deadline did not exit either.
    std::string text = timedOut ? "timed out and was killed" :
                       exited   ? "exited with code " + std::to_string(exitCode) :
                                  std::string("was killed by signal ") + strsignal(signal);
    return text + " after " + std::to_string(elapsed.count()) + " ms; stdout:\n" + out + "\nstderr:\n" + err;
}

ChildResult run_child(const std::vector<std::string>& args, std::chrono::milliseconds timeout)
{
    ChildResult result;
    if (args.empty()) {
        return result;
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        HostProcess child(args);
        result.started = true;
        const int code = child.wait(timeout);
        result.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // A wait of -1 means the deadline passed; exitCode is kept only for a child that exited by
        // itself.
        result.timedOut = code == -1;
        result.signal = child.endingSignal();
        result.exited = !result.timedOut && result.signal == 0;
        result.exitCode = result.exited ? code : -1;
        result.out = child.stdoutText();
        result.err = child.stderrText();
    } catch (const std::runtime_error&) {
        // not started
    }
    return result;
}
