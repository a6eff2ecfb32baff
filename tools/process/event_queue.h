// Hands the library's reports, and the signals the command catches, to the main thread.
#ifndef VDZ_TOOLS_PROCESS_EVENT_QUEUE_H
#define VDZ_TOOLS_PROCESS_EVENT_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

struct Event {
    // kReport: the library's (id, status, detail). kLogLine: a line logged on a recording's
    // threads that tells why it fails (status: the reason, possibly empty; detail: the line).
    // kAnswered: a camera waiting for its restart answers again (id).
    enum Kind { kReport, kSignal, kLogLine, kAnswered } kind = kReport;
    std::string id, status, detail;
    int signal = 0;  // kSignal
};

class EventQueue {
public:
    void push(Event event);
    // Waits until an event is there or the deadline has passed; false on time-out.
    bool pop_until(std::chrono::steady_clock::time_point deadline, Event& event);

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<Event> events;
};

// The queue the status callback fills. Never destroyed: a library thread may still be on
// its way out of the callback while the process exits.
EventQueue& events();

// The status callback given to init_save_mp4. Runs on the library's threads; it only copies
// the report into events().
void queue_report(const char* id, const char* status, const char* detail);

#endif
