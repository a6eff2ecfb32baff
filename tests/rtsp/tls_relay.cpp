#include "tls_relay.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <stdexcept>

namespace {

void check(int result, const char* what)
{
    if (result < 0) {
        throw std::runtime_error(std::string("TLS relay: ") + what + ": " + gnutls_strerror(result));
    }
}

std::string exported(const gnutls_datum_t& datum)
{
    std::string out(reinterpret_cast<const char*>(datum.data), datum.size);
    gnutls_free(datum.data);
    return out;
}

}  // namespace

TlsRelay::TlsRelay(int backendPort) : backendPort(backendPort), certificate(make_certificate()) {}

TlsRelay::SelfSigned TlsRelay::make_certificate()
{
    SelfSigned made;
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t certificate;
    check(gnutls_x509_privkey_init(&key), "key");
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "key");
    check(gnutls_x509_crt_init(&certificate), "certificate");
    const unsigned char serial = 1;
    const unsigned char loopback[4] = {127, 0, 0, 1};
    const time_t now = time(nullptr);
    check(gnutls_x509_crt_set_version(certificate, 3), "version");
    check(gnutls_x509_crt_set_serial(certificate, &serial, 1), "serial");
    check(gnutls_x509_crt_set_activation_time(certificate, now - 3600), "time");
    check(gnutls_x509_crt_set_expiration_time(certificate, now + 86400), "time");
    check(gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, "127.0.0.1", 9), "name");
    check(gnutls_x509_crt_set_subject_alt_name(certificate, GNUTLS_SAN_IPADDRESS, loopback, 4, GNUTLS_FSAN_SET), "SAN");
    check(gnutls_x509_crt_set_basic_constraints(certificate, 1, -1), "constraints");  // its own trust anchor
    check(gnutls_x509_crt_set_key_usage(certificate, GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_CERT_SIGN), "usage");
    check(gnutls_x509_crt_set_key(certificate, key), "set key");
    check(gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA256, 0), "sign");
    gnutls_datum_t datum;
    check(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_PEM, &datum), "export");
    made.pem = exported(datum);
    check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &datum), "export");
    made.keyPem = exported(datum);
    unsigned char digest[32];
    size_t size = sizeof digest;
    check(gnutls_x509_crt_get_fingerprint(certificate, GNUTLS_DIG_SHA256, digest, &size), "fingerprint");
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; ++i) {
        made.sha256 += (i ? ":" : "");
        made.sha256 += kDigits[digest[i] >> 4];
        made.sha256 += kDigits[digest[i] & 15];
    }
    gnutls_x509_crt_deinit(certificate);
    gnutls_x509_privkey_deinit(key);
    return made;
}

std::string TlsRelay::url(const std::string& path) const
{
    return "rtsps://127.0.0.1:" + std::to_string(listener.port()) + path;
}

void TlsRelay::relay(int client)
{
    gnutls_certificate_credentials_t credentials;
    gnutls_session_t session;
    gnutls_certificate_allocate_credentials(&credentials);
    const gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(certificate.pem.data())),
                             static_cast<unsigned>(certificate.pem.size())};
    const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(certificate.keyPem.data())),
                             static_cast<unsigned>(certificate.keyPem.size())};
    gnutls_certificate_set_x509_key_mem(credentials, &pem, &key, GNUTLS_X509_FMT_PEM);
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    gnutls_transport_set_int(session, client);
    gnutls_handshake_set_timeout(session, 5000);
    int shaken;
    do {
        shaken = gnutls_handshake(session);
    } while (shaken < 0 && !gnutls_error_is_fatal(shaken));
    const int backend = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(backendPort));
    if (shaken == 0 && backend >= 0 && connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char chunk[16384];
        while (!listener.stopping()) {
            pollfd fds[3] = {{client, POLLIN, 0}, {backend, POLLIN, 0}, {listener.stop_fd(), POLLIN, 0}};
            if (gnutls_record_check_pending(session) == 0 && poll(fds, 3, -1) <= 0) {
                continue;
            }
            if (fds[2].revents) {
                break;
            }
            if (gnutls_record_check_pending(session) > 0 || fds[0].revents) {
                const ssize_t got = gnutls_record_recv(session, chunk, sizeof chunk);
                if (got <= 0 || send(backend, chunk, static_cast<size_t>(got), MSG_NOSIGNAL) != got) {
                    break;
                }
            }
            if (fds[1].revents) {
                const ssize_t got = recv(backend, chunk, sizeof chunk, 0);
                if (got <= 0 || gnutls_record_send(session, chunk, static_cast<size_t>(got)) != got) {
                    break;
                }
            }
        }
    }
    if (backend >= 0) {
        close(backend);
    }
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
}
