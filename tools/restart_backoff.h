// How long to wait before restarting a recording that ended on its own: 1 s, doubling with
// every quick failure up to 30 s, and back to 1 s once a recording has run for a minute.
#ifndef VDZ_TOOLS_RESTART_BACKOFF_H
#define VDZ_TOOLS_RESTART_BACKOFF_H

#include <chrono>

class RestartBackoff {
public:
    static constexpr std::chrono::seconds kFirst{1};
    static constexpr std::chrono::seconds kCap{30};
    static constexpr std::chrono::seconds kHealthyRun{60};

    // The delay before the next start, given how long the recording that just ended ran.
    std::chrono::seconds next(std::chrono::steady_clock::duration ran);

private:
    std::chrono::seconds delay{kFirst};
};

#endif
