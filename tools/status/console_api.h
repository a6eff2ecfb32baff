// The answers of the status page's API, each a function from the request's query to a
// response, apart from the HTTP server that carries them:
//   /api/cameras  every camera's state, why it fails, counters from the disk, the disks
//   /api/history  a camera's history over a range at a resolution (camera, from, to, width)
//   /api/files    the files to play from an instant on (camera, from, count)
#ifndef VDZ_TOOLS_STATUS_CONSOLE_API_H
#define VDZ_TOOLS_STATUS_CONSOLE_API_H

#include <map>
#include <string>

#include "history/history_index.h"
#include "status/status_facts.h"

struct ApiAnswer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
};

using ApiQuery = std::map<std::string, std::string>;

// window (seconds, up to the board's timeline; 6 h by default): the closed files of that
// window as before, at most the newest kMostTimelineFiles of each camera (timeline_cut says
// when older ones were left out), so that no request costs more than a few megabytes.
ApiAnswer cameras_answer(const StatusBoard& board, const HistoryIndex& history, const ApiQuery& query);
ApiAnswer history_answer(const HistoryIndex& history, const ApiQuery& query, double now);
ApiAnswer files_answer(const HistoryIndex& history, const ApiQuery& query);

// The longest range /api/history answers for, and the most pixels.
constexpr double kLongestHistory = 400.0 * 86400;
constexpr int kWidestHistory = 8000;

constexpr size_t kMostTimelineFiles = 5000;

#endif
