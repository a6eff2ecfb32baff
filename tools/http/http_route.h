// What a route of the HTTP server is: a path pattern, who may ask for it, and the handler
// that turns a request into a response. Routes answer GET (and HEAD, which the server
// answers from the same response without its body); the server refuses every other method,
// every request body, and every request that is not let in before a handler runs.
#ifndef VDZ_TOOLS_HTTP_HTTP_ROUTE_H
#define VDZ_TOOLS_HTTP_HTTP_ROUTE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A body of a length known in advance, read at any offset: a file, or one generated as it is
// sent. The server serves ranges of it, and reads it from its own threads, one read at a time
// per response.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual uint64_t size() const = 0;
    // Up to length bytes from offset into buffer; the count read, 0 or less when the source
    // cannot give them any more (the response is then cut short).
    virtual long read(uint64_t offset, char* buffer, size_t length) = 0;
};

struct HttpResponse {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: this text, or, when source is set, the source's bytes, with range requests.
    std::string body;
    std::shared_ptr<ByteSource> source;

    static HttpResponse text(int status, std::string body);
};

struct HttpRequest {
    std::string path;                             // as sent, escapes and all
    std::vector<std::string> captures;            // the pattern's {name} segments, decoded
    std::map<std::string, std::string> query;     // decoded
    std::string query_value(const std::string& name, const std::string& otherwise = "") const;
};

// Who may ask for a route once a log-in is configured (without one, everybody may).
enum class HttpAccess {
    kViewer,   // the viewer: user and password, or the viewer token
    kMetrics,  // the viewer, or the read-only metrics token
};

struct HttpRoute {
    // Segments between slashes, each a literal or {name}, which matches any one segment
    // (decoded, neither empty nor holding a '/' or a NUL): "/files/{id}/{name}".
    std::string pattern;
    HttpAccess access = HttpAccess::kViewer;
    std::function<HttpResponse(const HttpRequest&)> handler;
};

// For the server: the route whose pattern the path (as sent, without its query) matches, with
// its captures; nullptr when none does.
const HttpRoute* match_route(const std::vector<HttpRoute>& routes, const std::string& path,
                             std::vector<std::string>& captures);

// "a=1&b=x%20y" decoded ('+' too, as a space); a key given twice keeps its first value.
std::map<std::string, std::string> parse_query(const std::string& query);

#endif
