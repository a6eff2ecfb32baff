#include "history/gap_causes.h"

#include <algorithm>

namespace {

// Enough for weeks of a camera that fails every minute; the oldest go first.
constexpr size_t kMostSpans = 20000;

double overlap(const TimeSpan& span, double start, double end, double now)
{
    const double spanEnd = span.end > 0 ? span.end : now;
    return std::min(end, spanEnd) - std::max(start, span.start);
}

}  // namespace

void GapCauses::keep(std::deque<TimeSpan>& spans, TimeSpan span)
{
    spans.push_back(std::move(span));
    if (spans.size() > kMostSpans) {
        spans.pop_front();
    }
}

void GapCauses::down(double at, const std::string& cause)
{
    if (!outages.empty() && outages.back().end == 0) {
        if (outages.back().cause == cause) {
            return;  // still down for the same reason
        }
        outages.back().end = at;
    }
    keep(outages, {at, 0, cause});
}

void GapCauses::up(double at)
{
    if (!outages.empty() && outages.back().end == 0) {
        outages.back().end = at;
    }
}

void GapCauses::deleted(double start, double end)
{
    // Retention deletes oldest first: each deletion usually continues the last span.
    if (!deletions.empty() && start <= deletions.back().end + 2 * 60 && end >= deletions.back().start) {
        deletions.back().start = std::min(deletions.back().start, start);
        deletions.back().end = std::max(deletions.back().end, end);
        return;
    }
    keep(deletions, {start, end, "deleted by retention"});
}

void GapCauses::dropped(double start, double end)
{
    keep(drops, {start, end, "dropped by a slow disk"});
}

std::string GapCauses::cause(double start, double end, double now) const
{
    const TimeSpan* best = nullptr;
    double most = 0;
    for (const std::deque<TimeSpan>* spans : {&outages, &deletions, &drops}) {
        // In order and apart: from the last that starts before the gap's end back to the
        // first that ends before its start.
        auto it = std::lower_bound(spans->begin(), spans->end(), end,
                                   [](const TimeSpan& s, double t) { return s.start < t; });
        while (it != spans->begin()) {
            --it;
            if (it->end > 0 && it->end < start) {
                break;
            }
            const double o = overlap(*it, start, end, now);
            if (o > most) {
                most = o;
                best = &*it;
            }
        }
    }
    if (best && most >= (end - start) / 2) {
        return best->cause;
    }
    if (start < runStart) {
        return "recorder not running";
    }
    return "no recording";
}

std::deque<TimeSpan> GapCauses::drops_within(double start, double end) const
{
    std::deque<TimeSpan> out;
    auto it = std::lower_bound(drops.begin(), drops.end(), start - 3600,
                               [](const TimeSpan& s, double t) { return s.start < t; });
    for (; it != drops.end() && it->start <= end; ++it) {
        if (it->end >= start) {
            out.push_back(*it);
        }
    }
    return out;
}
