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
#include <nlohmann/json.hpp>

#include "status/clip_request.h"
#include "status/metrics_text.h"
#include "status/status_page.h"

namespace {

constexpr double kDefaultWindow = 6 * 3600;

// An id may hold any character but '/' and spaces: as a path segment, it is percent-encoded.
std::string url_segment(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

nlohmann::json cameras_json(const std::vector<CameraStatus>& cameras, double window)
{
    const double now = unix_now();
    nlohmann::json list = nlohmann::json::array();
    for (const CameraStatus& camera : cameras) {
        nlohmann::json files = nlohmann::json::array();
        for (const TimelineFile& file : camera.recent) {
            if (file.start + file.seconds < now - window) {
                continue;
            }
            files.push_back({{"name", file.name},
                             {"url", "/files/" + url_segment(camera.id) + "/" + url_segment(file.name)},
                             {"start", file.start},
                             {"seconds", file.seconds},
                             {"bytes", file.bytes},
                             {"playable", file.playable}});
        }
        list.push_back({{"id", camera.id},
                        {"state", camera.state},
                        {"since", camera.since},
                        {"input", camera.input},
                        {"prefix", camera.prefix},
                        {"segment", camera.segmentSeconds},
                        {"files", camera.files},
                        {"bytes", camera.bytes},
                        {"seconds", camera.seconds},
                        {"restarts", camera.restarts},
                        {"failures", camera.failures},
                        {"deleted", camera.deleted},
                        {"packets_dropped", camera.packetsDropped},
                        {"packets_refused", camera.packetsRefused},
                        {"last_file_end", camera.lastFileEnd},
                        {"timeline", files}});
    }
    return {{"now", now}, {"window", window}, {"cameras", list}};
}

}  // namespace

struct StatusServer::Impl {
    const StatusBoard& board;
    FilesInUse* inUse;
    httplib::Server server;
    std::thread thread;

    Impl(const StatusBoard& board, FilesInUse* inUse) : board(board), inUse(inUse) {}

    void routes()
    {
        // A few threads are plenty for a status page; the recordings need the CPU.
        server.new_task_queue = [] { return new httplib::ThreadPool(4); };
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(status_page_html(), "text/html; charset=utf-8");
        });
        server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(metrics_text(board.snapshot()), "text/plain; version=0.0.4; charset=utf-8");
        });
        server.Get("/api/cameras", [this](const httplib::Request& req, httplib::Response& res) {
            double window = kDefaultWindow;
            if (req.has_param("window")) {
                window = std::atof(req.get_param_value("window").c_str());
                if (!(window > 0) || window > StatusBoard::kTimelineSeconds) {
                    window = kDefaultWindow;
                }
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(cameras_json(board.snapshot(), window).dump(), "application/json");
        });
        server.Get("/api/clip", [this](const httplib::Request& req, httplib::Response& res) { serve_clip(req, res); });
        server.Get(R"(/files/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            serve_file(req.matches[1], req.matches[2], res);
        });
    }

    void serve_clip(const httplib::Request& req, httplib::Response& res)
    {
        if (req.ranges.size() > kMaxClipRanges) {
            res.status = 416;
            res.set_content("too many ranges\n", "text/plain");
            return;
        }
        std::vector<std::string> cameras;
        for (size_t i = 0; i < req.get_param_value_count("camera"); ++i) {
            cameras.push_back(req.get_param_value("camera", i));
        }
        const ClipAnswer answer = answer_clip_request(cameras, req.get_param_value("start"), req.get_param_value("end"),
                                                      req.get_param_value("format") == "json", board, inUse);
        if (answer.status != 200) {
            res.status = answer.status;  // else left for the server to say 200 or 206
        }
        for (const auto& header : answer.headers) {
            res.set_header(header.first, header.second);
        }
        if (!answer.clip) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(answer.body, answer.contentType);
            return;
        }
        res.set_header("Accept-Ranges", "bytes");
        std::shared_ptr<ServedClip> clip = answer.clip;
        res.set_content_provider(
            static_cast<size_t>(clip->size()), answer.contentType,
            [clip](size_t offset, size_t length, httplib::DataSink& sink) {
                char buffer[64 * 1024];
                const int64_t n = clip->read(static_cast<int64_t>(offset), buffer, std::min(length, sizeof buffer));
                if (n <= 0) {
                    return false;  // a file gone or changed: end the response
                }
                return sink.write(buffer, static_cast<size_t>(n));
            },
            [clip](bool) {});
    }

    void serve_file(const std::string& id, const std::string& name, httplib::Response& res)
    {
        const std::string path = board.file_path(id, name);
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

StatusServer::StatusServer(const StatusBoard& board, FilesInUse* inUse)
    : impl(std::make_unique<Impl>(board, inUse))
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
