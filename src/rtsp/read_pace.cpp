#include "rtsp/read_pace.h"

#include <algorithm>

namespace rtsp {

int read_pause_ms(const ReadPace& pace, size_t bytes, int64_t sinceLastReadUs)
{
    if (pace.longestPauseMs <= 0) {
        return 0;
    }
    if (bytes == 0 || sinceLastReadUs <= 0) {
        return pace.longestPauseMs;
    }
    // gatherBytes / (bytes / since), in milliseconds, without overflow for any size.
    const double ms = static_cast<double>(pace.gatherBytes) * static_cast<double>(sinceLastReadUs) /
                      (1000.0 * static_cast<double>(bytes));
    return ms >= pace.longestPauseMs ? pace.longestPauseMs : std::max(0, static_cast<int>(ms));
}

}  // namespace rtsp
