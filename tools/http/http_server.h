// The HTTP server of the status page: a table of routes (http_route.h) served by
// libmicrohttpd, event-driven on a few threads, so that a slow or idle client holds a
// connection but never a thread. Before any handler runs, a request must:
//   - come on one of the connections allowed: their number is bounded by what the descriptor
//     limit leaves after the cameras (asked at each new connection), half of it at most from
//     one address; beyond, a connection is closed as soon as it is accepted;
//   - arrive whole within kRequestSeconds of the connection's start or of the answer before
//     (a client sending a byte now and then holds its connection no longer), headers bounded
//     in size (kConnectionMemory) and count (kMostHeaders), with no body (413);
//   - name this server in its Host header (host_names.h: 421 otherwise);
//   - ask for a route that exists (404), with GET or HEAD (405);
//   - pass the log-in when one is configured (login_gate.h: 401, 403, 429).
// Responses with a byte source get range requests (byte_ranges.h). Every accepted socket is
// close-on-exec: hooks never inherit one.
#ifndef VDZ_TOOLS_HTTP_HTTP_SERVER_H
#define VDZ_TOOLS_HTTP_HTTP_SERVER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/http_settings.h"
#include "http/http_route.h"

struct HttpServerSettings {
    std::string host;  // a numeric address or localhost
    int port = 0;      // 0: a free one
    std::vector<std::string> names;  // Host names besides IP addresses and localhost
    std::string certificatePem;      // TLS when both are set
    std::string keyPem;
    HttpLogin login;  // none configured: everybody is let in
    // Connections the server may hold at once; asked at every new connection.
    std::function<size_t()> connectionBound;
};

class HttpServer {
public:
    static constexpr int kRequestSeconds = 10;
    static constexpr int kStallSeconds = 30;  // a response that moves no byte for this long is dropped
    static constexpr size_t kMostHeaders = 64;
    static constexpr size_t kConnectionMemory = 32 * 1024;
    static constexpr size_t kMostConnections = 256;
    static constexpr unsigned kThreads = 4;
    // Fixed bodies waiting to be sent on all connections together; beyond, 503.
    static constexpr size_t kMostBodyBytes = 64 * 1024 * 1024;

    HttpServer(std::vector<HttpRoute> routes, HttpServerSettings settings);
    ~HttpServer();  // stops serving
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and starts serving; returns an error message, empty on success.
    std::string start();
    int port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};

#endif
