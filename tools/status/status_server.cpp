#include "status/status_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "status/console_api.h"
#include "status/metrics_text.h"
#include "status/status_page.h"

namespace {

ApiQuery query_of(const httplib::Request& request)
{
    ApiQuery query;
    for (const auto& param : request.params) {
        query.emplace(param.first, param.second);  // the first of a name given twice
    }
    return query;
}

void answer(const ApiAnswer& answer, httplib::Response& res)
{
    res.status = answer.status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(answer.body, answer.contentType);
}

}  // namespace

struct StatusServer::Impl {
    const StatusBoard& board;
    const HistoryIndex& history;
    httplib::Server server;
    std::thread thread;

    Impl(const StatusBoard& board, const HistoryIndex& history) : board(board), history(history) {}

    void routes()
    {
        // A few threads are plenty for a status page; the recordings need the CPU.
        server.new_task_queue = [] { return new httplib::ThreadPool(4); };
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(status_page_html(), "text/html; charset=utf-8");
        });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(metrics_text(gather_status(board, history)), "text/plain; version=0.0.4; charset=utf-8");
        });
        server.Get("/api/cameras", [this](const httplib::Request& req, httplib::Response& res) {
            answer(cameras_answer(gather_status(board, history), query_of(req)), res);
        });
        server.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
            answer(history_answer(history, query_of(req), unix_now()), res);
        });
        server.Get("/api/files", [this](const httplib::Request& req, httplib::Response& res) {
            answer(files_answer(history, query_of(req)), res);
        });
        server.Get(R"(/files/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            serve_file(req.matches[1], req.matches[2], res);
        });
    }

    void serve_file(const std::string& id, const std::string& name, httplib::Response& res)
    {
        std::string path = board.file_path(id, name);
        if (path.empty()) {
            path = history.removed_file_path(id, name);  // a removed camera's, still on disk
        }
        // O_NOFOLLOW: a link in the folder leads nowhere else.
        const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0) {
                ::close(fd);
            }
            res.status = 404;
            res.set_content("no such file\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_header("Accept-Ranges", "bytes");
        res.set_content_provider(
            static_cast<size_t>(info.st_size), "video/mp4",
            [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                char buffer[64 * 1024];
                const ssize_t n = ::pread(fd, buffer, std::min(length, sizeof buffer), static_cast<off_t>(offset));
                if (n <= 0) {
                    return false;  // shortened under us (retention): end the response
                }
                return sink.write(buffer, static_cast<size_t>(n));
            },
            [fd](bool) { ::close(fd); });
    }
};

StatusServer::StatusServer(const StatusBoard& board, const HistoryIndex& history)
    : impl(std::make_unique<Impl>(board, history))
{
    impl->routes();
}

StatusServer::~StatusServer()
{
    if (impl->thread.joinable()) {
        impl->server.stop();
        impl->thread.join();
    }
}

std::string StatusServer::start(const std::string& host, int port)
{
    errno = 0;
    if (port == 0) {
        boundPort = impl->server.bind_to_any_port(host);
    } else {
        boundPort = impl->server.bind_to_port(host, port) ? port : -1;
    }
    if (boundPort <= 0) {
        return "cannot listen on " + host + ":" + std::to_string(port) + (errno ? std::string(": ") + std::strerror(errno) : "");
    }
    impl->thread = std::thread([this] { impl->server.listen_after_bind(); });
    return {};
}
