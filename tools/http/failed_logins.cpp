/*
 * Keeps the times of the latest five failures per client address, oldest first, under one mutex,
 * which forget_old expects its caller to hold.
 */
#include "http/failed_logins.h"

int FailedLogins::wait_seconds(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = failures.find(address);
    if (found == failures.end() || found->second.size() < kMostFailures) {
        return 0;
    }
    // Failures at 0, 10, 20, 30 and 40 s block the address until 60 s, so at 45 s the answer is
    // 15.
    const auto until = found->second.front() + kWindow;
    if (until <= now) {
        return 0;
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::seconds>(until - now).count());
}

void FailedLogins::add(const std::string& address, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() >= kMostAddresses && !failures.count(address)) {
        forget_old(now);
        if (failures.size() >= kMostAddresses) {
            // Full of recent failures: one address is forgotten, so the table stays bounded.
            failures.erase(failures.begin());
        }
    }
    std::deque<Clock::time_point>& times = failures[address];
    times.push_back(now);
    while (times.size() > kMostFailures) {
        times.pop_front();
    }
}

void FailedLogins::forget_old(Clock::time_point now)
{
    for (auto entry = failures.begin(); entry != failures.end();) {
        // The newest time decides; back() is valid because add never leaves a list empty.
        if (entry->second.back() + kWindow <= now) {
            entry = failures.erase(entry);
        } else {
            ++entry;
        }
    }
}
