// What vdz-record prints, read back: its file reports and the counts of its words.
#ifndef VDZ_TESTS_RECORDER_OUTPUT_H
#define VDZ_TESTS_RECORDER_OUTPUT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host_process.h"

struct ReportedFile {
    std::string id, path;
    std::string description;  // "2.04 s, 104600 bytes"
    double seconds = 0;       // -1 when the report could not be read
    uintmax_t bytes = 0;
    size_t line = 0;
};

// "PATH 2.04 s, 104600 bytes" or "PATH not playable (why), 262 bytes"
ReportedFile parse_file_report(const std::string& id, const std::string& rest, size_t line);

// Every "file" line, in order.
std::vector<ReportedFile> reported_files(const std::vector<OutputLine>& lines);

// Lines of id and word from index from on.
size_t count_words(const std::vector<OutputLine>& lines, const std::string& id, const std::string& word,
                   size_t from = 0);

// Waits until every id has reported at least n files from line `from` on.
bool wait_for_files(HostProcess& recorder, const std::vector<std::string>& ids, size_t n,
                    std::chrono::milliseconds timeout, size_t from = 0);

// Between the times two vdz-record lines were printed (by the command's own clock).
double seconds_between(const std::string& earlier, const std::string& later);

#endif
