/*
 * Turns what the board and the history hold into HTTP responses. The constructor hands the server
 * a route table whose handlers gather their data anew on each request, so nothing is cached here.
 * The JSON-style answers and metrics go out as no-store, while the page and the recordings go out
 * as no-cache, which lets a browser keep a copy but makes it revalidate before reuse.
 */
#include "status/status_server.h"

#include "status/console_api.h"
#include "status/metrics_text.h"
#include "status/recording_file.h"
#include "status/status_page.h"

namespace {

HttpResponse typed(std::string body, const char* type, const char* cache)
{
    HttpResponse response = HttpResponse::text(200, std::move(body));
    response.contentType = type;
    response.headers.emplace_back("Cache-Control", cache);
    return response;
}

// Keeps the answer's own status, so an error from the API reaches the client as such, unlike
// typed(), which is always 200.
HttpResponse from(ApiAnswer answer)
{
    HttpResponse response = HttpResponse::text(answer.status, std::move(answer.body));
    response.contentType = answer.contentType;
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

}  // namespace

// routes() runs while members are still being initialised, and its handlers keep this: server must
// stay declared last, so that both references are bound before it starts and outlive it, and the
// object must stay at one address.
StatusServer::StatusServer(const StatusBoard& board, const HistoryIndex& history, HttpServerSettings settings)
    : board(board), history(history), server(routes(), std::move(settings))
{
}

std::vector<HttpRoute> StatusServer::routes() const
{
    return {
        {"/", HttpAccess::kViewer,
         [](const HttpRequest&) { return typed(status_page_html(), "text/html; charset=utf-8", "no-cache"); }},
        {"/metrics", HttpAccess::kMetrics,
         [this](const HttpRequest&) {
             return typed(metrics_text(gather_status(board, history, unix_now() + 1, 0)),
                          "text/plain; version=0.0.4; charset=utf-8", "no-store");
         }},
        {"/api/cameras", HttpAccess::kViewer,
         [this](const HttpRequest& request) { return from(cameras_answer(board, history, request.query)); }},
        {"/api/history", HttpAccess::kViewer,
         [this](const HttpRequest& request) { return from(history_answer(history, request.query, unix_now())); }},
        {"/api/files", HttpAccess::kViewer,
         [this](const HttpRequest& request) { return from(files_answer(history, request.query)); }},
        {"/files/{id}/{name}", HttpAccess::kViewer,
         [this](const HttpRequest& request) { return file(request.captures[0], request.captures[1]); }},
    };
}

HttpResponse StatusServer::file(const std::string& id, const std::string& name) const
{
    // The board is asked first; the history is only a fallback for an empty path.
    std::string path = board.file_path(id, name);
    if (path.empty()) {
        path = history.removed_file_path(id, name);  // a removed camera's, still on disk
    }
    // An unknown name and a file that no longer opens both end as null, hence the same 404.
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
