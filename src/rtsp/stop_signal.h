// A stop that reaches a reader blocked in poll(): an eventfd that every wait of the
// connection watches beside its socket.
#ifndef VDZ_RTSP_STOP_SIGNAL_H
#define VDZ_RTSP_STOP_SIGNAL_H

#include <atomic>

namespace rtsp {

class StopSignal {
public:
    StopSignal();  // throws std::system_error when no eventfd can be had
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // From any thread, any number of times.
    void raise();
    bool raised() const { return flag.load(std::memory_order_acquire); }
    int fd() const { return eventFd; }

private:
    int eventFd = -1;
    std::atomic<bool> flag{false};
};

}  // namespace rtsp

#endif
