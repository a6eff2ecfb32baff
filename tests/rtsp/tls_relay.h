// An rtsps:// front for a plain RTSP server of the tests: it ends TLS with a certificate it
// makes for itself (self-signed, for 127.0.0.1) and passes the bytes on to the server.
#ifndef VDZ_TESTS_RTSP_TLS_RELAY_H
#define VDZ_TESTS_RTSP_TLS_RELAY_H

#include <atomic>
#include <string>
#include <thread>

class TlsRelay {
public:
    // Throws std::runtime_error if it cannot make its certificate or listen.
    explicit TlsRelay(int backendPort);
    ~TlsRelay();
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    std::string url(const std::string& path = "/cam") const;
    const std::string& certificate_pem() const { return certificatePem; }
    const std::string& fingerprint() const { return sha256; }  // "AB:CD:..."

private:
    void serve();
    void relay(int client);

    int backendPort;
    int listenFd = -1;
    int wakeFd[2] = {-1, -1};
    int port = 0;
    std::string certificatePem;
    std::string keyPem;
    std::string sha256;
    std::atomic<bool> quit{false};
    std::thread thread;
};

#endif
