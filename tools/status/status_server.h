// --http ADDRESS:PORT: the status page (/), /api/cameras, /api/history, /api/files
// (status/console_api.h), /metrics and the cameras' files (/files/<id>/<name>, with range
// requests), served from threads of their own.
#ifndef VDZ_TOOLS_STATUS_STATUS_SERVER_H
#define VDZ_TOOLS_STATUS_STATUS_SERVER_H

#include <memory>
#include <string>

#include "history/history_index.h"
#include "status/status_board.h"

class StatusServer {
public:
    StatusServer(const StatusBoard& board, const HistoryIndex& history);
    ~StatusServer();  // stops serving
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Binds and starts serving; returns an error message, empty on success.
    std::string start(const std::string& host, int port);
    int port() const { return boundPort; }

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
    int boundPort = 0;
};

#endif
