// Failed log-ins counted per client address: after a few within a minute, the address waits
// before it may try again, so that passwords cannot be guessed at speed, nor the hash checks
// (a quarter of a second each) take the server's threads.
#ifndef VDZ_TOOLS_HTTP_FAILED_LOGINS_H
#define VDZ_TOOLS_HTTP_FAILED_LOGINS_H

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class FailedLogins {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMostFailures = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr size_t kMostAddresses = 10000;

    // Seconds the address must still wait; 0 when it may try now.
    int wait_seconds(const std::string& address, Clock::time_point now);
    void add(const std::string& address, Clock::time_point now);

private:
    void forget_old(Clock::time_point now);

    std::mutex mutex;
    std::map<std::string, std::deque<Clock::time_point>> failures;
};

#endif
