// Who is let in, once a log-in is configured: HTTP basic authentication with the user and
// password (what a browser asks for by itself), or a bearer token (Authorization: Bearer ...)
// for scripts and for Prometheus. A credential is checked against its hash once; after that
// a digest of it is remembered, so the page's requests every 2 s cost no hash check.
#ifndef VDZ_TOOLS_HTTP_LOGIN_GATE_H
#define VDZ_TOOLS_HTTP_LOGIN_GATE_H

#include <array>
#include <mutex>
#include <set>
#include <string>

#include "config/http_settings.h"
#include "http/failed_logins.h"
#include "http/http_route.h"

class LoginGate {
public:
    explicit LoginGate(HttpLogin login);

    struct Verdict {
        enum Kind {
            kLetIn,
            kAskForLogin,  // 401: no credentials, or wrong ones
            kNotAllowed,   // 403: a credential that does not open this route (the metrics token)
            kWait,         // 429: too many failures from this address
        } kind = kLetIn;
        int retryAfterSeconds = 0;
    };

    // authorization: the Authorization header, empty when none was sent.
    Verdict check(const std::string& authorization, HttpAccess access, const std::string& clientAddress);
    // The WWW-Authenticate header of a 401.
    std::string challenge() const;

private:
    using Digest = std::array<unsigned char, 32>;
    enum class Opens { kNothing, kMetrics, kEverything };
    Opens verify(const std::string& authorization);

    const HttpLogin login;
    FailedLogins failures;
    std::mutex mutex;
    std::set<Digest> known;  // digests of credentials that opened everything
    std::set<Digest> knownMetrics;
};

#endif
