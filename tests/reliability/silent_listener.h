// Network peers that are not cameras: a port that accepts connections and never answers,
// and a port where nothing listens.
#ifndef VDZ_TESTS_RELIABILITY_SILENT_LISTENER_H
#define VDZ_TESTS_RELIABILITY_SILENT_LISTENER_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

#include "loopback_listener.h"

// Listens on a free loopback port, accepts every connection and holds it open without
// reading or writing a byte.
class SilentListener {
public:
    SilentListener();  // throws std::runtime_error if it cannot listen
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return listener.port(); }
    int accepted() const { return accepted_; }
    // Bytes the peers sent and left unread on the connections held so far.
    size_t bytesReceived();

private:
    LoopbackListener listener;
    std::atomic<int> accepted_{0};
    std::mutex mutex;
    std::vector<int> held;
};

// A loopback port that was free a moment ago: connecting to it is refused.
int closed_port();

#endif
