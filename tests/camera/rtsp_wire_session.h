// A bare RTSP client on one TCP connection, for what libavformat does not show: the SDP
// text, the status a SETUP gets, and the RTP headers as the camera sent them.
#ifndef VDZ_TESTS_RTSP_WIRE_SESSION_H
#define VDZ_TESTS_RTSP_WIRE_SESSION_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class RtspWireSession {
public:
    struct Response {
        int status = 0;
        std::map<std::string, std::string> headers;  // names in lower case
        std::string body;
    };
    struct RtpPacket {
        bool marker = false;
        uint16_t sequence = 0;
        uint32_t timestamp = 0;
        std::vector<uint8_t> payload;
    };

    // Connects to the URL's host and port; throws std::runtime_error on failure.
    explicit RtspWireSession(const std::string& url);
    ~RtspWireSession();
    RtspWireSession(const RtspWireSession&) = delete;
    RtspWireSession& operator=(const RtspWireSession&) = delete;

    // The SDP; throws unless the answer is 200.
    std::string describe();
    // SETUP of the first media of the SDP (describe() first), with RTP and RTCP
    // interleaved on this connection. Returns the status.
    int setupInterleaved();
    // PLAY after a successful setupInterleaved(); throws unless the answer is 200.
    void play();
    // The next RTP packet of the set-up media; false after timeoutMs without one.
    bool readRtp(RtpPacket& packet, int timeoutMs = 5000);

private:
    Response request(const std::string& method, const std::string& url,
                     const std::string& extraHeaders = {});
    bool fill(int timeoutMs);  // reads more into buffer_; false on time-out or end

    std::string url_;
    std::string contentBase_;
    std::string mediaControl_;
    std::string session_;
    int fd_ = -1;
    int cseq_ = 0;
    std::string buffer_;
};

#endif
