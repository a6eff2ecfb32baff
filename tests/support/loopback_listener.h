// A TCP listener on a free loopback port for peers the tests play themselves: one thread
// accepts every connection and hands it to the owner, until the listener stops.
#ifndef VDZ_TESTS_LOOPBACK_LISTENER_H
#define VDZ_TESTS_LOOPBACK_LISTENER_H

#include <functional>
#include <string>
#include <thread>

class LoopbackListener {
public:
    // Takes over an accepted connection; runs on the listener's thread, one at a time.
    using Handler = std::function<void(int fd)>;

    // Listening once constructed, so the port can be handed out before start. Throws
    // std::runtime_error, naming what, if it cannot listen.
    LoopbackListener(const std::string& what, int backlog);
    ~LoopbackListener();  // stops first
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    void start(Handler handler);
    // Ends the accept thread, and wakes a handler waiting in waitReadable; idempotent.
    void stop();

    int port() const { return port_; }
    // For handlers: until fd has something to read (or its peer closed it). False after
    // timeoutMs or once the listener is stopping.
    bool waitReadable(int fd, int timeoutMs) const;

private:
    void acceptLoop();

    Handler handler;
    int listenFd = -1;
    int wakeFd[2] = {-1, -1};
    int port_ = 0;
    std::thread thread;
};

// Binds fd to 127.0.0.1 on a port the kernel chooses; returns the port, or -1.
int bind_loopback(int fd);

#endif
