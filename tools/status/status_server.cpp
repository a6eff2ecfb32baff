#include "status/status_server.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "http/percent_encoding.h"
#include "status/clip_request.h"
#include "status/metrics_text.h"
#include "status/recording_file.h"
#include "status/status_page.h"

namespace {

nlohmann::json cameras_json(const std::vector<CameraStatus>& cameras, double now, double window)
{
    nlohmann::json list = nlohmann::json::array();
    for (const CameraStatus& camera : cameras) {
        nlohmann::json files = nlohmann::json::array();
        for (const TimelineFile& file : camera.recent) {
            files.push_back({{"name", file.name},
                             {"url", "/files/" + percent_encoded_segment(camera.id) + "/" + percent_encoded_segment(file.name)},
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
                        {"timeline", files},
                        {"timeline_cut", camera.recentCut}});
    }
    return {{"now", now}, {"window", window}, {"cameras", list}};
}

HttpResponse typed(std::string body, const char* type, const char* cache)
{
    HttpResponse response = HttpResponse::text(200, std::move(body));
    response.contentType = type;
    response.headers.emplace_back("Cache-Control", cache);
    return response;
}

}  // namespace

StatusServer::StatusServer(const StatusBoard& board, HttpServerSettings settings, FilesInUse* inUse)
    : board(board), inUse(inUse), server(routes(), std::move(settings))
{
}

std::vector<HttpRoute> StatusServer::routes() const
{
    return {
        {"/", HttpAccess::kViewer,
         [](const HttpRequest&) { return typed(status_page_html(), "text/html; charset=utf-8", "no-cache"); }},
        {"/metrics", HttpAccess::kMetrics,
         [this](const HttpRequest&) {
             return typed(metrics_text(board.snapshot(unix_now() + 1, 0)), "text/plain; version=0.0.4; charset=utf-8",
                          "no-store");
         }},
        {"/api/cameras", HttpAccess::kViewer, [this](const HttpRequest& request) { return cameras(request); }},
        {"/api/clip", HttpAccess::kViewer,
         [this](const HttpRequest& request) {
             return answer_clip_request(request.query_values("camera"), request.query_value("start"),
                                        request.query_value("end"), request.query_value("format") == "json", board,
                                        inUse);
         }},
        {"/files/{id}/{name}", HttpAccess::kViewer,
         [this](const HttpRequest& request) { return file(request.captures[0], request.captures[1]); }},
    };
}

HttpResponse StatusServer::cameras(const HttpRequest& request) const
{
    double window = kDefaultWindow;
    const std::string asked = request.query_value("window");
    if (!asked.empty()) {
        window = std::atof(asked.c_str());
        if (!(window > 0)) {
            window = kDefaultWindow;
        }
        window = std::min(window, StatusBoard::kTimelineSeconds);
    }
    const double now = unix_now();
    return typed(cameras_json(board.snapshot(now - window, kMostTimelineFiles), now, window).dump(),
                 "application/json", "no-store");
}

HttpResponse StatusServer::file(const std::string& id, const std::string& name) const
{
    const std::string path = board.file_path(id, name);
    std::shared_ptr<ByteSource> bytes = path.empty() ? nullptr : open_recording_file(path);
    if (!bytes) {
        return HttpResponse::text(404, "no such file\n");
    }
    HttpResponse response;
    response.contentType = "video/mp4";
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.source = std::move(bytes);
    return response;
}
