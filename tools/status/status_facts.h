// Everything /api/cameras and /metrics tell, gathered once per request: the board's cameras,
// what the disk holds of each (removed cameras too, while files of theirs remain), and each
// recording disk's use, free space and time until full at the last day's rate.
#ifndef VDZ_TOOLS_STATUS_STATUS_FACTS_H
#define VDZ_TOOLS_STATUS_STATUS_FACTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "history/history_index.h"
#include "status/status_board.h"

struct DiskUse {
    std::string path;  // the first camera folder on it
    std::vector<std::string> cameras;
    uint64_t size = 0, free = 0;
    uint64_t recordings = 0;   // bytes of the cameras' files on it
    double bytesPerSecond = 0; // written over the last day
    double fullInSeconds = -1; // at that rate; -1 when nothing is written
};

struct StatusFacts {
    double now = 0;
    std::vector<CameraStatus> cameras;
    std::map<std::string, CameraOnDisk> onDisk;  // by id
    std::vector<DiskUse> disks;
};

// The board's cameras with the recent files that end at or after timelineSince, at most the
// newest mostTimelineFiles of each (StatusBoard::snapshot).
StatusFacts gather_status(const StatusBoard& board, const HistoryIndex& history, double timelineSince,
                          size_t mostTimelineFiles);

#endif
