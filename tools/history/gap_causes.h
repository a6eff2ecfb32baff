// Why a camera has no file for a stretch of time, as far as this run of the command saw it:
// the camera down (with its error), a restart, files deleted by retention, video dropped
// behind a slow disk; before the command started, the recorder was not running.
#ifndef VDZ_TOOLS_HISTORY_GAP_CAUSES_H
#define VDZ_TOOLS_HISTORY_GAP_CAUSES_H

#include <cstddef>
#include <deque>
#include <string>

struct TimeSpan {
    double start = 0;
    double end = 0;  // 0 while it lasts
    std::string cause;
};

class GapCauses {
public:
    explicit GapCauses(double runStart) : runStart(runStart) {}

    // From now until the camera records again: "camera down: refused", "restart".
    void down(double at, const std::string& cause);
    // The camera records again (its file in progress appeared).
    void up(double at);
    void deleted(double start, double end);
    void dropped(double start, double end);

    // The cause of a gap from start to end: the one that overlaps at least half of it most,
    // else "recorder not running" before this run, else "no recording".
    std::string cause(double start, double end, double now) const;
    // Video dropped within files (a slow disk) that overlaps [start, end].
    std::deque<TimeSpan> drops_within(double start, double end) const;
    // When this run of the command began: a gap across it is two gaps.
    double run_start() const { return runStart; }

private:
    static void keep(std::deque<TimeSpan>& spans, TimeSpan span);

    double runStart;
    std::deque<TimeSpan> outages, deletions, drops;  // oldest first
};

#endif
