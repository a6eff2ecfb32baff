// What a recording's own thread waits for while its camera is read on a shared thread: the
// end of reading, a stop, or a loss report to make. Reports are made from the recording's own
// thread, never from the shared one, which serves other recordings too.
#ifndef VDZ_RECORDER_READING_MONITOR_H
#define VDZ_RECORDER_READING_MONITOR_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class ReadingMonitor {
public:
    struct Report {
        std::string status;
        std::string detail;
    };

    // Any thread.
    void readingEnded()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        changed.notify_all();
    }
    void stopped()
    {
        { std::lock_guard<std::mutex> lock(mutex); }  // a waiter between its test and its wait sees it
        changed.notify_all();
    }
    void post(Report report)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(std::move(report));
        }
        changed.notify_all();
    }

    // The recording's own thread: until reading ended or stopFlag is raised, making each
    // report posted meanwhile with `make`; the reports still posted when it returns too.
    void wait(const std::atomic<bool>& stopFlag, const std::function<void(const Report&)>& make)
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            std::vector<Report> due;
            due.swap(reports);
            if (!due.empty()) {
                lock.unlock();
                for (const Report& report : due) {
                    make(report);
                }
                lock.lock();
                continue;
            }
            if (ended || stopFlag) {
                return;
            }
            changed.wait(lock);
        }
    }

    // Reports posted after wait() returned (reading taken off its thread since).
    std::vector<Report> take_reports()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Report> due;
        due.swap(reports);
        return due;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::vector<Report> reports;
};

#endif
