// An RTSP server that only ever redirects: every request is answered with a 302 to one
// address, by default its own, so that a client that follows without limit never stops.
#ifndef VDZ_TESTS_RELIABILITY_REDIRECTING_LISTENER_H
#define VDZ_TESTS_RELIABILITY_REDIRECTING_LISTENER_H

#include <atomic>
#include <string>

#include "loopback_listener.h"

class RedirectingListener {
public:
    // location empty: rtsp://127.0.0.1:<its port>/loop. Throws std::runtime_error if it
    // cannot listen.
    explicit RedirectingListener(std::string location = {});
    ~RedirectingListener();
    RedirectingListener(const RedirectingListener&) = delete;
    RedirectingListener& operator=(const RedirectingListener&) = delete;

    int port() const { return listener.port(); }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port()) + "/loop"; }
    int connections() const { return connections_; }
    int requests() const { return requests_; }

private:
    // Answers the requests of one connection until the client closes it.
    void answer(int fd);

    LoopbackListener listener;
    std::string location;
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
};

#endif
