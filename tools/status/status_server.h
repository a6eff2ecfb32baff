// --http ADDRESS:PORT: the status page (/), /api/cameras, /metrics, the cameras' files
// (/files/<id>/<name>, with range requests) and clips of any range (/api/clip), served from
// threads of their own.
#ifndef VDZ_TOOLS_STATUS_STATUS_SERVER_H
#define VDZ_TOOLS_STATUS_STATUS_SERVER_H

#include <memory>
#include <string>

#include "retention/files_in_use.h"
#include "status/status_board.h"

class StatusServer {
public:
    // inUse, when given, keeps the files of the clips being served from retention.
    explicit StatusServer(const StatusBoard& board, FilesInUse* inUse = nullptr);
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
