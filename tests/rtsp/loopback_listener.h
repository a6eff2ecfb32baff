// A TCP listener on a free loopback port with a thread that holds one conversation at a
// time, for the tests' own servers. Declare it as its owner's last member: it is destroyed
// first, and its thread with it, while what the conversation uses still lives.
#ifndef VDZ_TESTS_RTSP_LOOPBACK_LISTENER_H
#define VDZ_TESTS_RTSP_LOOPBACK_LISTENER_H

#include <atomic>
#include <functional>
#include <thread>

class LoopbackListener {
public:
    // Called on the listener's thread with each accepted connection, which it closes after.
    using Conversation = std::function<void(int client)>;

    // Throws std::runtime_error if it cannot listen.
    explicit LoopbackListener(Conversation conversation);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    // Readable once the listener is being destroyed: conversations poll it beside their socket.
    int stop_fd() const { return wakeFd[0]; }
    bool stopping() const { return quit; }

private:
    void serve();

    Conversation conversation;
    int listenFd = -1;
    int wakeFd[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> quit{false};
    std::thread thread;
};

#endif
