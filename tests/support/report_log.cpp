/*
 * Keeps a growing list of reports behind one mutex and signals a condition variable after each
 * addition. Readers get copies taken under the lock, so they can walk them while other threads
 * keep adding. Both waits end in waitUntil(), which tests a condition against the live list.
 */
#include "report_log.h"

#include <algorithm>

void ReportLog::add(const char* id, const char* status, const char* detail)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back({id, status, detail, std::this_thread::get_id(), std::chrono::steady_clock::now()});
    }
    // Notified after the inner block has released the mutex, so a woken waiter need not block on
    // it again.
    changed.notify_all();
}

std::vector<Report> ReportLog::all() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
}

std::vector<Report> ReportLog::of(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Report> out;
    std::copy_if(reports.begin(), reports.end(), std::back_inserter(out),
                 [&](const Report& r) { return r.id == id; });
    return out;
}

size_t ReportLog::count(const std::string& id, const std::string& status) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(reports.begin(), reports.end(),
                         [&](const Report& r) { return r.id == id && r.status == status; });
}

bool ReportLog::waitFor(const std::string& id, const std::string& status, size_t n,
                        std::chrono::milliseconds timeout) const
{
    return waitUntil(
        [&](const std::vector<Report>& all) {
            // Counts here instead of calling count(): the condition runs with the mutex held, and
            // one thread must not lock a std::mutex twice.
            return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const Report& r) {
                       return r.id == id && r.status == status;
                   })) >= n;
        },
        timeout);
}

bool ReportLog::waitUntil(const std::function<bool(const std::vector<Report>&)>& done,
                          std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // Tests the condition before sleeping, so reports that came earlier count too, and returns its
    // last result at the time-out.
    return changed.wait_for(lock, timeout, [&] { return done(reports); });
}

void ReportLog::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    reports.clear();
}

std::vector<std::string> ReportLog::files(const std::string& id) const
{
    std::vector<std::string> out;
    for (const Report& r : of(id)) {
        if (r.status == "file") {
            out.push_back(r.detail);
        }
    }
    return out;
}
