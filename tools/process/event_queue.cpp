#include "process/event_queue.h"

#include <algorithm>
#include <utility>

void EventQueue::push(Event event)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A signal goes ahead of the reports: a stop must not wait behind a backlog of files
    // still to be read back.
    if (event.kind == Event::kSignal) {
        const auto firstReport = std::find_if(events.begin(), events.end(),
                                              [](const Event& e) { return e.kind == Event::kReport; });
        events.insert(firstReport, std::move(event));
    } else {
        events.push_back(std::move(event));
    }
    // Notified under the lock, so the main thread cannot see the event, finish and exit
    // while this thread still touches the queue.
    arrived.notify_one();
}

bool EventQueue::pop_until(std::chrono::steady_clock::time_point deadline, Event& event)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (!arrived.wait_until(lock, deadline, [this] { return !events.empty(); })) {
        return false;
    }
    event = std::move(events.front());
    events.pop_front();
    return true;
}

EventQueue& events()
{
    static EventQueue* const queue = new EventQueue();
    return *queue;
}

void queue_report(const char* id, const char* status, const char* detail)
{
    try {
        Event event;
        event.id = id ? id : "";
        event.status = status ? status : "";
        event.detail = detail ? detail : "";
        events().push(std::move(event));
    } catch (...) {
        // Out of memory: the report is lost. Nothing may escape into the library's thread.
    }
}
