#include "status/failure_reason.h"

#include <algorithm>
#include <cctype>

// Plain searches, no std::regex: these run on the recordings' threads beside the main
// thread's, and the standard library's regex shares the locale's caches between them.
namespace {

std::string lower(const std::string& text)
{
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool has(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// The status a camera answered with: three digits after "failed: ", "returned " or
// "rtsp/1.0 ", not followed by another digit (a port of 4010 is none), and where the words
// after it lie. 0 when none.
int answered_status(const std::string& line, size_t& wordsAt, size_t& wordsLength)
{
    for (const char* before : {"failed: ", "returned ", "rtsp/1.0 "}) {
        for (size_t at = line.find(before); at != std::string::npos; at = line.find(before, at + 1)) {
            const size_t digits = at + std::char_traits<char>::length(before);
            if (digits + 3 > line.size() || !std::isdigit(static_cast<unsigned char>(line[digits])) ||
                !std::isdigit(static_cast<unsigned char>(line[digits + 1])) ||
                !std::isdigit(static_cast<unsigned char>(line[digits + 2])) ||
                (digits + 3 < line.size() && std::isdigit(static_cast<unsigned char>(line[digits + 3])))) {
                continue;
            }
            // FFmpeg 7 writes the words right after the digits ("401Unauthorized").
            size_t end = digits + 3;
            while (end < line.size() && (std::isalpha(static_cast<unsigned char>(line[end])) || line[end] == ' ')) {
                ++end;
            }
            wordsAt = digits + 3;
            while (wordsAt < end && line[wordsAt] == ' ') {
                ++wordsAt;
            }
            while (end > wordsAt && line[end - 1] == ' ') {
                --end;
            }
            wordsLength = end - wordsAt;
            return std::stoi(line.substr(digits, 3));
        }
    }
    return 0;
}

}  // namespace

std::string failure_reason(const std::string& original)
{
    const std::string line = lower(original);
    size_t wordsAt = 0;
    size_t wordsLength = 0;
    const int status = answered_status(line, wordsAt, wordsLength);
    // The camera's own answer before what the socket said.
    if (status == 401 || has(line, "401 unauthorized") || has(line, "401unauthorized")) {
        return "401 unauthorized";
    }
    if (status == 403 || has(line, "403 forbidden") || has(line, "403forbidden")) {
        return "403 forbidden";
    }
    if (status == 404 || has(line, "404 not found") || has(line, "404not found")) {
        return "404 not found";
    }
    const struct {
        const char* part;
        const char* reason;
        bool code = false;  // an error code, which ends there: -28, not -280
    } rules[] = {
        {"connection refused", "refused"},
        {"no route to host", "unreachable"},
        {"network is unreachable", "unreachable"},
        {"host is unreachable", "unreachable"},
        {"failed to resolve hostname", "unreachable"},
        {"name or service not known", "unreachable"},
        {"temporary failure in name resolution", "unreachable"},
        {"no address associated", "unreachable"},
        {"timed out", "timed out"},
        {"did not answer within", "timed out"},
        {"input stalled", "stalled"},
        {"no video", "no video stream"},
        {"could not find codec parameters", "no video stream"},
        {"no space left on device", "disk full"},
        {"disk quota exceeded", "disk full"},
        {"error code -28", "disk full", true},
        {"error code -122", "disk full", true},
        {"permission denied", "folder not writable"},
        {"read-only file system", "folder not writable"},
        {"error code -13", "folder not writable", true},
        {"error code -30", "folder not writable", true},
    };
    for (const auto& rule : rules) {
        const size_t at = line.find(rule.part);
        const size_t after = at + std::char_traits<char>::length(rule.part);
        if (at != std::string::npos &&
            (!rule.code || after >= line.size() || !std::isdigit(static_cast<unsigned char>(line[after])))) {
            return rule.reason;
        }
    }
    if (status >= 400 && status < 600 && has(line, "method ")) {
        // Another RTSP status, in the words the camera gave, as it wrote them.
        return std::to_string(status) + (wordsLength == 0 ? "" : " " + original.substr(wordsAt, wordsLength));
    }
    return {};
}

bool is_output_failure(const std::string& line)
{
    return line.find("Could not create output file") != std::string::npos ||
           line.find("Output keeps failing") != std::string::npos ||
           line.find("Could not open output URL") != std::string::npos ||
           line.find("Error muxing packet") != std::string::npos;
}
