// The status server's settings beyond its address (--http): from the http: section of a YAML
// config file, read at start.
//
//   http:
//     names: [recorder.example.net]        # Host names it answers besides IP addresses and localhost
//     tls: {certificate: /etc/vodevidedazod/tls.crt, key: /etc/vodevidedazod/tls.key}
//     login:
//       user: operator
//       password_hash: '$2b$12$...'         # vdz-record --hash-password
//       viewer_token_hash: '$2b$12$...'     # Authorization: Bearer TOKEN, for scripts
//       metrics_token_hash: '$2b$12$...'    # Bearer TOKEN for /metrics only
#ifndef VDZ_TOOLS_CONFIG_HTTP_SETTINGS_H
#define VDZ_TOOLS_CONFIG_HTTP_SETTINGS_H

#include <string>
#include <vector>

struct HttpLogin {
    std::string user;
    std::string passwordHash;      // with user: HTTP basic authentication
    std::string viewerTokenHash;   // a bearer token that opens everything
    std::string metricsTokenHash;  // a bearer token that opens /metrics only
    // A log-in that lets the viewer in: without one, there is none at all.
    bool configured() const { return !passwordHash.empty() || !viewerTokenHash.empty(); }
};

struct HttpSettings {
    std::vector<std::string> names;
    std::string certificate;  // TLS, when both are given: PEM files
    std::string key;
    HttpLogin login;
    std::string from;  // the config file they came from; empty when none had an http: section
};

#endif
