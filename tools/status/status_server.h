// --http ADDRESS:PORT: the status page (/), /api/cameras, /api/history, /api/files
// (status/console_api.h), /metrics and the cameras' files (/files/<id>/<name>, with range
// requests), as routes of the HTTP server (http/http_server.h), which answers on threads of
// its own. A new route is one more entry of routes().
#ifndef VDZ_TOOLS_STATUS_STATUS_SERVER_H
#define VDZ_TOOLS_STATUS_STATUS_SERVER_H

#include <string>
#include <vector>

#include "history/history_index.h"
#include "http/http_server.h"
#include "status/status_board.h"

class StatusServer {
public:
    StatusServer(const StatusBoard& board, const HistoryIndex& history, HttpServerSettings settings);

    // Binds and starts serving; returns an error message, empty on success.
    std::string start() { return server.start(); }
    int port() const { return server.port(); }

private:
    std::vector<HttpRoute> routes() const;
    HttpResponse file(const std::string& id, const std::string& name) const;

    const StatusBoard& board;
    const HistoryIndex& history;
    HttpServer server;
};

#endif
