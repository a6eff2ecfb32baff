// Collects status reports as a host receives them, from any thread, and lets a test wait
// for the ones it expects.
#ifndef VDZ_TESTS_REPORT_LOG_H
#define VDZ_TESTS_REPORT_LOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct Report {
    std::string id;
    std::string status;
    std::string detail;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};

class ReportLog {
public:
    void add(const char* id, const char* status, const char* detail);
    std::vector<Report> all() const;
    std::vector<Report> of(const std::string& id) const;
    size_t count(const std::string& id, const std::string& status) const;
    // The paths of the "file" reports of id, in report order.
    std::vector<std::string> files(const std::string& id) const;
    // Waits until count(id, status) >= n; false on time-out.
    bool waitFor(const std::string& id, const std::string& status, size_t n,
                 std::chrono::milliseconds timeout) const;
    bool waitUntil(const std::function<bool(const std::vector<Report>&)>& done,
                   std::chrono::milliseconds timeout) const;
    void clear();

private:
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Report> reports;
};

#endif
