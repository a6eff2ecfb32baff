// rtsps://: TLS over the camera's TCP connection, through GnuTLS, with the certificate checked.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "rtsp/connection.h"
#include "rtsp/text_fields.h"

namespace rtsp {

namespace {

using socket_io::Clock;
using socket_io::ms_left;

// Decides whether the handshake sends a server name, which in TLS carries DNS names and not
// addresses. The 16 bytes hold an IPv6 address, the larger of the two kinds.
bool is_ip_literal(const std::string& host)
{
    uint8_t address[16];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Brings pins to one form, so "AB:CD 12" and "abcd12" compare equal. Other characters stay in and
// make is_sha256_fingerprint refuse the text.
std::string normalized_pin(const std::string& pin)
{
    std::string out;
    for (char c : pin) {
        if (c != ':' && c != ' ') {
            out += c;
        }
    }
    return lowered(out);
}

// "AB:CD:..." of the peer's certificate, or empty when it sent none.
std::string peer_fingerprint(gnutls_session_t session)
{
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (!certificates || count == 0) {
        return {};
    }
    uint8_t digest[32];
    size_t size = sizeof digest;
    if (gnutls_fingerprint(GNUTLS_DIG_SHA256, &certificates[0], digest, &size) < 0) {
        return {};
    }
    std::string out;
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        if (i > 0) {
            out += ':';
        }
        // High half first: 0xA7 gives 10 and 7, so "A7". The 32 bytes make 95 characters, 64
        // digits and 31 colons.
        out += kDigits[digest[i] >> 4];
        out += kDigits[digest[i] & 15];
    }
    return out;
}

// Owns the descriptor and the GnuTLS state of one connection. handshake has to succeed before any
// read, write or pending check, since session is null until then; stop is held by reference and
// must outlive the object.
class TlsConnection : public Connection {
public:
    TlsConnection(int fd, const StopSignal& stop) : fd(fd), stop(stop) {}
    ~TlsConnection() override
    {
        // The session refers to the credentials, so it goes first. Either may still be null when
        // handshake gave up early.
        if (session) {
            gnutls_deinit(session);
        }
        if (credentials) {
            gnutls_certificate_free_credentials(credentials);
        }
        close(fd);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool handshake(const RtspUrl& url, const TlsSettings& tls, int timeoutMs, std::string& error, bool& stopped);
    IoResult read_some(uint8_t* data, size_t size, int timeoutMs) override;
    // gnutls_record_recv hands out data from one record at a time, so a short read does not show
    // that nothing more is waiting.
    bool short_read_empties() const override { return false; }
    IoResult read_ready(uint8_t* data, size_t size) override;
    IoResult write_all(const uint8_t* data, size_t size, int timeoutMs) override;
    int socket() const override { return fd; }
    // Decrypted bytes held inside GnuTLS do not make the socket readable, so a caller that only
    // polls the descriptor would miss them.
    bool has_buffered_input() const override { return gnutls_record_check_pending(session) > 0; }

private:
    // After GNUTLS_E_AGAIN: waits in the direction GnuTLS was going.
    IoResult::Status wait(int timeoutMs)
    {
        // A direction of 1 means GnuTLS was writing. A handshake switches between both, so it is
        // asked anew before each wait.
        return socket_io::wait(fd, gnutls_record_get_direction(session) == 1, stop, timeoutMs);
    }

    int fd;
    const StopSignal& stop;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
};

bool TlsConnection::handshake(const RtspUrl& url, const TlsSettings& tls, int timeoutMs, std::string& error,
                              bool& stopped)
{
    stopped = false;
    if (gnutls_certificate_allocate_credentials(&credentials) < 0) {
        error = "TLS: out of memory";
        return false;
    }
    // A pin replaces the CA check: no trust list is loaded, and the fingerprint is compared once
    // the handshake is over.
    const bool pinned = !tls.sha256Pin.empty();
    if (!pinned) {
        const int trusted = tls.caFile.empty()
                                ? gnutls_certificate_set_x509_system_trust(credentials)
                                : gnutls_certificate_set_x509_trust_file(credentials, tls.caFile.c_str(),
                                                                         GNUTLS_X509_FMT_PEM);
        // Both calls return the number of certificates loaded, so 0 means an empty list and is
        // refused like an error.
        if (trusted <= 0) {
            error = tls.caFile.empty() ? "TLS: no system CA certificates to check the camera's certificate against"
                                       : "TLS: no CA certificate in " + tls.caFile;
            return false;
        }
    }
    if (gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NONBLOCK) < 0 || gnutls_set_default_priority(session) < 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
        error = "TLS: cannot set up a session";
        return false;
    }
    if (!is_ip_literal(url.host) &&
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, url.host.data(), url.host.size()) < 0) {
        error = "TLS: cannot name the camera's host";
        return false;
    }
    if (!pinned) {
        // Checked inside the handshake: chain to a trusted CA, validity and the host name.
        gnutls_session_set_verify_cert(session, url.host.c_str(), 0);
    }
    gnutls_transport_set_int(session, fd);
    // One deadline covers all round trips: with 5000 ms given and 3000 ms used up, the next wait
    // gets 2000 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int shaken = gnutls_handshake(session);
        if (shaken == GNUTLS_E_SUCCESS) {
            break;
        }
        if (shaken == GNUTLS_E_AGAIN || shaken == GNUTLS_E_INTERRUPTED) {
            const IoResult::Status waited = wait(ms_left(deadline));
            if (waited == IoResult::Status::Done) {
                continue;
            }
            stopped = waited == IoResult::Status::Stopped;
            error = stopped ? "stopped" : "TLS: the camera did not complete the handshake in time";
            return false;
        }
        if (shaken == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            // Zeroed so that data stays null if no text is produced; otherwise GnuTLS allocates
            // the text, which is freed only after being copied into error.
            gnutls_datum_t reason{};
            const unsigned status = gnutls_session_get_verify_cert_status(session);
            gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &reason, 0);
            error = "TLS: the camera's certificate is not trusted (" +
                    std::string(reason.data ? reinterpret_cast<const char*>(reason.data) : "unknown reason") +
                    "); its SHA-256 fingerprint is " + peer_fingerprint(session);
            gnutls_free(reason.data);
            return false;
        }
        // Codes that are not fatal, such as a warning alert, fall through and the handshake is
        // called again.
        if (gnutls_error_is_fatal(shaken)) {
            error = std::string("TLS handshake failed: ") + gnutls_strerror(shaken);
            return false;
        }
    }
    if (pinned) {
        const std::string seen = peer_fingerprint(session);
        // Both sides are normalized, so case and separators in the setting do not matter. The
        // empty test is needed because a pin of only colons or spaces also normalizes to nothing
        // and would equal a missing fingerprint.
        if (seen.empty() || normalized_pin(seen) != normalized_pin(tls.sha256Pin)) {
            error = "TLS: the camera's certificate does not match the pinned fingerprint; its SHA-256 fingerprint is " +
                    (seen.empty() ? std::string("(none sent)") : seen);
            return false;
        }
    }
    return true;
}

IoResult TlsConnection::read_some(uint8_t* data, size_t size, int timeoutMs)
{
    for (;;) {
        IoResult result = read_ready(data, size);
        // Done with zero bytes is read_ready's way of saying that nothing has arrived yet; only
        // that case goes on to wait.
        if (result.status != IoResult::Status::Done || result.bytes > 0) {
            return result;
        }
        // Data already decrypted is taken first, as a wait on the socket could time out although
        // input is at hand.
        if (gnutls_record_check_pending(session) > 0) {
            continue;
        }
        result.status = wait(timeoutMs);
        if (result.status != IoResult::Status::Done) {
            return result;
        }
    }
}

IoResult TlsConnection::read_ready(uint8_t* data, size_t size)
{
    IoResult result;
    for (;;) {
        const ssize_t got = gnutls_record_recv(session, data, size);
        if (got > 0) {
            result.bytes = static_cast<size_t>(got);
            return result;
        }
        // 0 is an orderly TLS close; GNUTLS_E_PREMATURE_TERMINATION is a TCP connection ended
        // without one. Both count as Closed, not Failed.
        if (got == 0 || got == GNUTLS_E_PREMATURE_TERMINATION) {
            result.status = IoResult::Status::Closed;
            return result;
        }
        if (got == GNUTLS_E_INTERRUPTED) {
            continue;
        }
        // Nothing yet, or a warning alert or a rehandshake request: nothing to hand over.
        if (got == GNUTLS_E_AGAIN || !gnutls_error_is_fatal(static_cast<int>(got))) {
            return result;
        }
        result.status = IoResult::Status::Failed;
        result.error = std::string("TLS: ") + gnutls_strerror(static_cast<int>(got));
        return result;
    }
}

IoResult TlsConnection::write_all(const uint8_t* data, size_t size, int timeoutMs)
{
    IoResult result;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (result.bytes < size) {
        // One call sends at most one record, usually up to 16384 bytes, so 40000 bytes go out as
        // 16384, 16384 and 7232. After GNUTLS_E_AGAIN the loop repeats the call with the same
        // pointer and size, as GnuTLS requires.
        const ssize_t sent = gnutls_record_send(session, data + result.bytes, size - result.bytes);
        if (sent > 0) {
            result.bytes += static_cast<size_t>(sent);
            continue;
        }
        if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) {
            result.status = wait(ms_left(deadline));
            if (result.status != IoResult::Status::Done) {
                return result;
            }
            continue;
        }
        result.status = IoResult::Status::Failed;
        result.error = std::string("TLS: ") + gnutls_strerror(static_cast<int>(sent));
        return result;
    }
    return result;
}

}  // namespace

bool is_sha256_fingerprint(const std::string& text)
{
    // normalized_pin has lowered the text, so only a to f need testing below; 64 digits are the 32
    // bytes of a SHA-256 digest.
    const std::string digits = normalized_pin(text);
    if (digits.size() != 64) {
        return false;
    }
    for (char c : digits) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<Connection> make_tls_connection(int fd, const RtspUrl& url, const TlsSettings& tls,
                                                const StopSignal& stop, int timeoutMs, std::string& error,
                                                bool& stopped)
{
    // From here the connection owns fd: returning nullptr destroys it and closes the descriptor,
    // so the caller must not close it again.
    auto connection = std::make_unique<TlsConnection>(fd, stop);
    if (!connection->handshake(url, tls, timeoutMs, error, stopped)) {
        return nullptr;
    }
    return connection;
}

}  // namespace rtsp
