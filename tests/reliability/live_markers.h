// A second client of a shared test camera that decodes every frame as it arrives and notes
// when each frame number was seen, so a test can tell which frame the camera was sending at
// any moment (a kill, an exit, a stop) and compare the frames a recording kept.
#ifndef VDZ_TESTS_RELIABILITY_LIVE_MARKERS_H
#define VDZ_TESTS_RELIABILITY_LIVE_MARKERS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LiveMarkers {
public:
    using Clock = std::chrono::steady_clock;

    explicit LiveMarkers(const std::string& url);
    ~LiveMarkers();
    LiveMarkers(const LiveMarkers&) = delete;
    LiveMarkers& operator=(const LiveMarkers&) = delete;

    // Waits until a frame number was read; false on time-out.
    bool waitForFirst(std::chrono::milliseconds timeout) const;
    // The last frame number seen at or before t; -1 when none was.
    int64_t seenAt(Clock::time_point t) const;

private:
    void run(std::string url);

    struct Seen {
        Clock::time_point at;
        int64_t marker;
    };
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<Seen> seen;
    std::thread reader;
};

#endif
