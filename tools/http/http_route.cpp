/*
 * Matches request paths against route patterns and decodes query strings. Paths and queries are
 * split at their separators first and percent-decoded piece by piece afterwards, so an escaped
 * separator stays data within its piece. The first route in the list that fits wins, and its
 * decoded segments are handed back through captures.
 */
#include "http/http_route.h"

#include "http/percent_encoding.h"

namespace {

// Gives at least one part and keeps empty ones: "a//b" becomes "a", "" and "b", so a doubled or
// trailing slash changes the number of segments.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const size_t end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) {
            return parts;
        }
        begin = end + 1;
    }
}

}  // namespace

HttpResponse HttpResponse::text(int status, std::string body)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

std::string HttpRequest::query_value(const std::string& name, const std::string& otherwise) const
{
    const auto found = query.find(name);
    return found == query.end() ? otherwise : found->second;
}

const HttpRoute* match_route(const std::vector<HttpRoute>& routes, const std::string& path,
                             std::vector<std::string>& captures)
{
    if (path.empty() || path[0] != '/') {
        return nullptr;
    }
    const std::vector<std::string> segments = split(path.substr(1), '/');
    for (const HttpRoute& route : routes) {
        // The pattern must not be empty, as substr(1) would throw; its first character is dropped
        // unchecked.
        const std::vector<std::string> wanted = split(route.pattern.substr(1), '/');
        if (wanted.size() != segments.size()) {
            continue;
        }
        // An earlier route may have failed after capturing some segments.
        captures.clear();
        bool matches = true;
        for (size_t i = 0; i < wanted.size() && matches; ++i) {
            std::string decoded;
            if (!percent_decode_strictly(segments[i], false, decoded)) {
                matches = false;
            } else if (wanted[i].size() > 2 && wanted[i].front() == '{' && wanted[i].back() == '}') {
                matches = !decoded.empty() && decoded.find('/') == std::string::npos;
                captures.push_back(decoded);
            } else {
                matches = decoded == wanted[i];
            }
        }
        if (matches) {
            return &route;
        }
    }
    captures.clear();
    return nullptr;
}

std::map<std::string, std::string> parse_query(const std::string& query)
{
    std::map<std::string, std::string> out;
    if (query.empty()) {
        return out;
    }
    // "a=1&a=2&b" gives a=1 and b with an empty value; a pair that does not decode, or has no key,
    // is skipped and the rest still counts.
    for (const std::string& pair : split(query, '&')) {
        const size_t equals = pair.find('=');
        std::string key;
        std::string value;
        if (percent_decode_strictly(pair.substr(0, equals), true, key) &&
            (equals == std::string::npos || percent_decode_strictly(pair.substr(equals + 1), true, value)) && !key.empty()) {
            out.emplace(key, value);
        }
    }
    return out;
}
