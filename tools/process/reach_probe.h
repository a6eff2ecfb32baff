// While a camera waits for its restart because it could not be reached, asks it every second
// whether it answers again: an RTSP OPTIONS over TCP (for rtsps://, the TCP connection alone),
// so that it is restarted as soon as it is back instead of at the end of its back-off. A
// camera that answers but refuses the recording (a wrong password) is not watched: it answers
// all the time.
#ifndef VDZ_TOOLS_PROCESS_REACH_PROBE_H
#define VDZ_TOOLS_PROCESS_REACH_PROBE_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct CameraEndpoint {
    std::string host, port;
    bool tls = false;
};

// The host and port of an rtsp:// or rtsps:// address (554 and 322 when it names none);
// false when it is neither.
bool camera_endpoint(const std::string& url, CameraEndpoint& endpoint);

class ReachProbe {
public:
    // answered runs on the probe's thread, once per camera that answers, which is then no
    // longer watched.
    explicit ReachProbe(std::function<void(const std::string& id)> answered);
    ~ReachProbe();
    ReachProbe(const ReachProbe&) = delete;
    ReachProbe& operator=(const ReachProbe&) = delete;

    void watch(const std::string& id, const std::string& input);
    void forget(const std::string& id);

private:
    void run();
    // Asks every camera once, all at the same time, for at most a second; the ones that answered.
    std::map<std::string, bool> ask(const std::map<std::string, CameraEndpoint>& targets);

    std::function<void(const std::string&)> answered;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, CameraEndpoint> targets;
    bool ending = false;
    std::thread thread;
};

#endif
