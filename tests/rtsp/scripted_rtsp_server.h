// A small RTSP server of the tests' own, on a free loopback port, for the shapes a camera
// may send that GStreamer will not make: each test scripts its answers and what it streams.
// One connection at a time, in the order they come.
#ifndef VDZ_TESTS_RTSP_SCRIPTED_RTSP_SERVER_H
#define VDZ_TESTS_RTSP_SCRIPTED_RTSP_SERVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_listener.h"

class ScriptedRtspServer {
public:
    struct Request {
        std::string method;
        std::string url;
        std::map<std::string, std::string> headers;  // names in lower case
        int cseq = -1;
        const std::string* header(const std::string& name) const;
    };

    class Peer {
    public:
        explicit Peer(int fd) : fd(fd) {}
        // Blocks until all is sent or the client is gone; false then.
        bool send(const std::string& bytes);
        // From the handler: call the streamer from now on, between requests.
        void stream() { streaming = true; }
        void close_after_this() { closing = true; }

    private:
        friend class ScriptedRtspServer;
        int fd;
        bool streaming = false;
        bool closing = false;
    };

    using Handler = std::function<void(const Request&, Peer&)>;
    // Called again and again while streaming; false ends the stream (the connection stays).
    using Streamer = std::function<bool(Peer&)>;

    explicit ScriptedRtspServer(Handler handler, Streamer streamer = {});
    ScriptedRtspServer(const ScriptedRtspServer&) = delete;
    ScriptedRtspServer& operator=(const ScriptedRtspServer&) = delete;

    std::string url(const std::string& path = "/cam") const;
    int port() const { return listener.port(); }
    // The methods received so far, in order.
    std::vector<std::string> methods() const;

    // "RTSP/1.0 <status> <reason>" with CSeq, the headers given (each ending in \r\n) and a body.
    static std::string answer(const Request& request, int status, const std::string& headers = {},
                              const std::string& body = {});
    // An interleaved frame holding an RTP packet with this payload.
    static std::string rtp_frame(uint8_t channel, uint8_t payloadType, uint16_t sequence, uint32_t timestamp,
                                 bool marker, const std::string& payload);

private:
    void converse(int fd);

    Handler handler;
    Streamer streamer;
    mutable std::mutex mutex;
    std::vector<std::string> seen;
    LoopbackListener listener{[this](int client) { converse(client); }};
};

#endif
