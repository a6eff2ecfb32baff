// An rtsps:// front for a plain RTSP server of the tests: it ends TLS with a certificate it
// makes for itself (self-signed, for 127.0.0.1) and passes the bytes on to the server.
#ifndef VDZ_TESTS_RTSP_TLS_RELAY_H
#define VDZ_TESTS_RTSP_TLS_RELAY_H

#include <string>

#include "loopback_listener.h"

class TlsRelay {
public:
    // Throws std::runtime_error if it cannot make its certificate or listen.
    explicit TlsRelay(int backendPort);
    TlsRelay(const TlsRelay&) = delete;
    TlsRelay& operator=(const TlsRelay&) = delete;

    std::string url(const std::string& path = "/cam") const;
    const std::string& certificate_pem() const { return certificate.pem; }
    const std::string& fingerprint() const { return certificate.sha256; }  // "AB:CD:..."

private:
    struct SelfSigned {
        std::string pem;
        std::string keyPem;
        std::string sha256;
    };
    static SelfSigned make_certificate();
    void relay(int client);

    int backendPort;
    const SelfSigned certificate;  // made before the listener's thread starts
    LoopbackListener listener{[this](int client) { relay(client); }};
};

#endif
