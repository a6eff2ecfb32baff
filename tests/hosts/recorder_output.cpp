#include "recorder_output.h"

ReportedFile parse_file_report(const std::string& id, const std::string& rest, size_t line)
{
    ReportedFile file{id, rest, "", -1, 0, line};
    const size_t unplayable = rest.rfind(" not playable (");
    const size_t seconds = rest.rfind(" s, ");
    if (!ends_with(rest, " bytes") || (unplayable == std::string::npos && (seconds == std::string::npos || seconds == 0))) {
        return file;
    }
    const size_t pathEnd = unplayable != std::string::npos ? unplayable : rest.rfind(' ', seconds - 1);
    if (pathEnd == std::string::npos) {
        return file;
    }
    file.path = rest.substr(0, pathEnd);
    file.description = rest.substr(pathEnd + 1);
    file.bytes = std::stoull(rest.substr(rest.rfind(", ") + 2));
    if (unplayable == std::string::npos) {
        file.seconds = std::stod(rest.substr(pathEnd + 1, seconds - pathEnd - 1));
    }
    return file;
}

std::vector<ReportedFile> reported_files(const std::vector<OutputLine>& lines)
{
    std::vector<ReportedFile> files;
    for (size_t i = 0; i < lines.size(); ++i) {
        RecorderLine line;
        if (parse_recorder_line(lines[i].text, line) && line.word == "file") {
            files.push_back(parse_file_report(line.id, line.rest, i));
        }
    }
    return files;
}

size_t count_words(const std::vector<OutputLine>& lines, const std::string& id, const std::string& word,
                   size_t from)
{
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        RecorderLine line;
        n += parse_recorder_line(lines[i].text, line) && line.id == id && line.word == word;
    }
    return n;
}

double seconds_between(const std::string& earlier, const std::string& later)
{
    const auto seconds_of_day = [](const std::string& line) {
        // 2024-05-01T12:00:00.123
        return std::stoi(line.substr(11, 2)) * 3600 + std::stoi(line.substr(14, 2)) * 60 +
               std::stod(line.substr(17, 6));
    };
    const double difference = seconds_of_day(later) - seconds_of_day(earlier);
    return difference < 0 ? difference + 24 * 3600 : difference;
}


bool wait_for_files(HostProcess& recorder, const std::vector<std::string>& ids, size_t n,
                    std::chrono::milliseconds timeout, size_t from)
{
    return recorder.waitUntil(
        [&](const std::vector<OutputLine>& lines) {
            for (const std::string& id : ids) {
                if (count_words(lines, id, "file", from) < n) {
                    return false;
                }
            }
            return true;
        },
        timeout);
}
