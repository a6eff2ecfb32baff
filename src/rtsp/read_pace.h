// How long a reader that has emptied its socket lets the camera's bytes gather before it
// reads again. Waking for every few packets costs more than the reading itself, and a
// camera's frames come tens of milliseconds apart anyway; but what gathers must stay well
// inside the TCP window, or a camera that sends fast would be held back while we pause.
#ifndef VDZ_RTSP_READ_PACE_H
#define VDZ_RTSP_READ_PACE_H

#include <cstddef>
#include <cstdint>

namespace rtsp {

struct ReadPace {
    int longestPauseMs = 100;
    size_t gatherBytes = 32 * 1024;  // the most left to gather in the socket during a pause
};

// The pause after a read that took `bytes`, `sinceLastReadUs` after the one before it: the
// longest pause, shortened so that at the rate the bytes came no more than gatherBytes wait.
int read_pause_ms(const ReadPace& pace, size_t bytes, int64_t sinceLastReadUs);

}  // namespace rtsp

#endif
