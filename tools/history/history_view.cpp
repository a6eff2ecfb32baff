#include "history/history_view.h"

#include <algorithm>

namespace {

// Adds [start, end] to the spans, joined to the last one when less than join lies between.
void add_span(std::vector<HistorySpan>& spans, double start, double end, size_t files, uint64_t bytes, double join)
{
    if (end <= start) {
        end = start;
    }
    if (!spans.empty() && start - spans.back().end < join) {
        HistorySpan& last = spans.back();
        last.end = std::max(last.end, end);
        last.files += files;
        last.bytes += bytes;
        return;
    }
    spans.push_back({start, end, files, bytes});
}

}  // namespace

HistoryView view_history(const CameraFiles& files, const GapCauses& causes, double from, double to, int width,
                         double now, double current)
{
    HistoryView view;
    view.from = from;
    view.to = to;
    view.resolution = (to - from) / std::max(width, 1);
    const double join = std::max(view.resolution, 0.0);
    if (view.resolution >= kJoinSeconds) {
        // Whole runs: a month of a healthy camera is a handful.
        const std::deque<FileRun>& runs = files.runs();
        auto run = std::lower_bound(runs.begin(), runs.end(), from, [](const FileRun& r, double t) { return r.end < t; });
        for (; run != runs.end() && run->start <= to; ++run) {
            add_span(view.spans, std::max(run->start, from), std::min(run->end, to), run->files, run->bytes, join);
        }
    } else {
        double previousEnd = -1;
        for (auto file = files.first_ending_after(from); file != files.files().end() && file->start() <= to; ++file) {
            // A file begun within a second of the last one's end follows on from it.
            const double start = previousEnd >= 0 && file->start() - previousEnd < kJoinSeconds
                                     ? std::min(previousEnd, file->start()) : file->start();
            add_span(view.spans, std::max(start, from), std::min(file->end(), to), 1, file->bytes, join);
            previousEnd = file->end();
        }
    }
    const double covered = std::min(to, now);
    // The holes of [from, min(to, now)] wider than a pixel (and than a name's rounding).
    const double widest = std::max(view.resolution, kJoinSeconds);
    double at = from;
    const auto gap = [&](double start, double end) {
        if (end - start >= widest) {
            view.gaps.push_back({start, end, causes.cause(start, end, now)});
        }
    };
    const auto hole = [&](double start, double end) {
        const double split = causes.run_start();
        if (start < split && split < end) {
            gap(start, split);
            gap(split, end);
        } else {
            gap(start, end);
        }
    };
    for (const HistorySpan& span : view.spans) {
        hole(at, std::min(span.start, covered));
        at = std::max(at, span.end);
    }
    hole(at, current >= 0 ? std::min(std::max(current, at), covered) : covered);
    view.drops = causes.drops_within(from, to);
    return view;
}
