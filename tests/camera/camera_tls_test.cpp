// The RTSPS camera: a self-signed certificate made for it, served on its port, and the
// RTSP of FFmpeg's client inside TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <cstdio>
#include <memory>
#include <string>

#include "live_input.h"
#include "test_camera.h"

namespace {

struct Handshake {
    int status = GNUTLS_E_INTERNAL_ERROR;
    std::string fingerprint;  // of the certificate the server sent, as openssl prints it
};

// A TLS handshake with 127.0.0.1:port; with a trust file, the server's certificate must
// check out against it for the name 127.0.0.1, else against the system's CAs when `verify`.
Handshake handshake(int port, bool verify, const std::string& trustFile = {})
{
    Handshake out;
    gnutls_certificate_credentials_t credentials = nullptr;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
        return out;
    }
    std::unique_ptr<gnutls_certificate_credentials_st, void (*)(gnutls_certificate_credentials_t)> credentialsCloser(
        credentials, gnutls_certificate_free_credentials);
    if (!trustFile.empty()) {
        if (gnutls_certificate_set_x509_trust_file(credentials, trustFile.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
            return out;
        }
    } else if (verify && gnutls_certificate_set_x509_system_trust(credentials) < 0) {
        return out;
    }
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, GNUTLS_CLIENT) < 0) {
        return out;
    }
    std::unique_ptr<gnutls_session_int, void (*)(gnutls_session_t)> sessionCloser(session, gnutls_deinit);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        gnutls_set_default_priority(session) < 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return out;
    }
    if (verify || !trustFile.empty()) {
        gnutls_session_set_verify_cert(session, "127.0.0.1", 0);
    }
    gnutls_transport_set_int(session, fd);
    gnutls_handshake_set_timeout(session, 5000);
    do {
        out.status = gnutls_handshake(session);
    } while (out.status < 0 && !gnutls_error_is_fatal(out.status));
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (certificates && count > 0) {
        unsigned char digest[32];
        size_t size = sizeof digest;
        if (gnutls_fingerprint(GNUTLS_DIG_SHA256, &certificates[0], digest, &size) == 0) {
            for (size_t i = 0; i < size; i++) {
                char pair[4];
                std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
                out.fingerprint += pair;
            }
        }
    }
    if (out.status == 0) {
        gnutls_bye(session, GNUTLS_SHUT_WR);
    }
    ::close(fd);
    return out;
}

TEST(TlsCamera, ServesRtspInsideTlsWithTheCertificateItWasGiven)
{
    TestCameraOptions options;
    options.tls = true;
    options.audio = true;
    options.audioCodec = TestCameraOptions::AudioCodec::Pcmu;
    TestCamera camera(options);
    ASSERT_EQ(camera.url().rfind("rtsps://127.0.0.1:", 0), 0u) << camera.url();
    ASSERT_EQ(camera.tlsFingerprint().size(), 32u * 3 - 1) << camera.tlsFingerprint();

    // What it sends is the certificate it was given, and that certificate checks out for
    // 127.0.0.1 against itself as the CA file, but not against the system's CAs.
    const Handshake unchecked = handshake(camera.port(), false);
    ASSERT_EQ(unchecked.status, 0) << gnutls_strerror(unchecked.status);
    EXPECT_EQ(unchecked.fingerprint, camera.tlsFingerprint());
    const Handshake pinned = handshake(camera.port(), true, camera.tlsCertificatePath());
    EXPECT_EQ(pinned.status, 0) << gnutls_strerror(pinned.status);
    const Handshake system = handshake(camera.port(), true);
    EXPECT_EQ(system.status, GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) << gnutls_strerror(system.status);

    // FFmpeg's RTSP client checks no certificate unless told to: it reads the camera as is.
    RtspInput input(camera.url());
    ASSERT_EQ(input.status(), 0) << errorText(input.status());
    ASSERT_EQ(input.context()->nb_streams, 2u);
    const int video = input.streamOf(AVMEDIA_TYPE_VIDEO);
    ASSERT_GE(video, 0);
    EXPECT_EQ(input.context()->streams[input.streamOf(AVMEDIA_TYPE_AUDIO)]->codecpar->codec_id,
              AV_CODEC_ID_PCM_MULAW);
    EXPECT_GE(input.readFor(video, 1.0).size(), 20u);

    // Plain RTSP on the same port gets nowhere.
    RtspInput plain("rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/cam0", 2'000'000);
    EXPECT_LT(plain.status(), 0);
}

}  // namespace
