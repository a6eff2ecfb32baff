// A camera's history over a range of time at the resolution of the screen that shows it:
// spans of recording merged wherever the space between them is less than one pixel, the gaps
// between them with their causes, and video dropped inside files. However many files the
// range holds, the answer has about as many pieces as the screen has pixels, or fewer.
#ifndef VDZ_TOOLS_HISTORY_HISTORY_VIEW_H
#define VDZ_TOOLS_HISTORY_HISTORY_VIEW_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "history/camera_files.h"
#include "history/gap_causes.h"

struct HistorySpan {
    double start = 0, end = 0;
    size_t files = 0;
    uint64_t bytes = 0;
};

struct HistoryGap {
    double start = 0, end = 0;
    std::string cause;
};

struct HistoryView {
    double from = 0, to = 0;
    double resolution = 0;  // seconds a pixel
    std::vector<HistorySpan> spans;
    std::vector<HistoryGap> gaps;
    std::deque<TimeSpan> drops;
};

// current: the start of the file being written, or a negative value when there is none; it
// counts as recorded up to now.
HistoryView view_history(const CameraFiles& files, const GapCauses& causes, double from, double to, int width,
                         double now, double current);

#endif
