#include "status/failure_reason.h"

#include <regex>

namespace {

struct Rule {
    std::regex pattern;
    const char* reason;
};

const std::vector<Rule>& rules()
{
    const auto icase = std::regex::ECMAScript | std::regex::icase | std::regex::optimize;
    // The first that matches wins: the camera's own answer before what the socket said.
    static const std::vector<Rule> table = {
        // FFmpeg 7 writes the status and its words without a space between ("401Unauthorized").
        {std::regex(R"((failed: |returned |RTSP/1\.0 )401(?!\d)|\b401 ?Unauthorized)", icase), "401 unauthorized"},
        {std::regex(R"((failed: |returned |RTSP/1\.0 )403(?!\d)|\b403 ?Forbidden)", icase), "403 forbidden"},
        {std::regex(R"((failed: |returned |RTSP/1\.0 )404(?!\d)|\b404 ?Not Found)", icase), "404 not found"},
        {std::regex(R"(Connection refused)", icase), "refused"},
        {std::regex(R"(No route to host|Network is unreachable|Host is unreachable|Failed to resolve hostname|)"
                    R"(Name or service not known|Temporary failure in name resolution|No address associated)",
                    icase),
         "unreachable"},
        {std::regex(R"(timed out|did not answer within)", icase), "timed out"},
        {std::regex(R"(Input stalled)", icase), "stalled"},
        {std::regex(R"(no video|Could not find codec parameters|no streams)", icase), "no video stream"},
        {std::regex(R"(No space left on device|Disk quota exceeded|error code -28\b|error code -122\b)", icase),
         "disk full"},
        {std::regex(R"(Permission denied|Read-only file system|error code -13\b|error code -30\b)", icase),
         "folder not writable"},
    };
    return table;
}

}  // namespace

std::string failure_reason(const std::string& line)
{
    for (const Rule& rule : rules()) {
        if (std::regex_search(line, rule.pattern)) {
            return rule.reason;
        }
    }
    static const std::regex otherStatus(R"(method \w+ failed: ([45]\d\d)\s*([A-Za-z ]*))");
    // "503 Service Unavailable", also from "503Service Unavailable".
    std::smatch status;
    if (std::regex_search(line, status, otherStatus)) {
        std::string words = status[2].str();
        while (!words.empty() && words.back() == ' ') {
            words.pop_back();
        }
        return status[1].str() + (words.empty() ? "" : " " + words);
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
