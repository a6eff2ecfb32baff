// What the status page's history costs the server as history grows: a month of 2-s files
// (1.3 million, split over the cameras given) indexed in memory, then /api/history over a
// month, a day and ten minutes at a screen's width, /api/files from an instant, /api/cameras
// and /metrics; each answer's time (median of the runs) and bytes, the index's memory and the
// time to build it from the folders' listing. Beside them, the old /api/cameras timeline of
// every file over 24 h, which the page fetched every 2 s.
//   history_answer [CAMERAS] [RUNS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "history/history_index.h"
#include "status/console_api.h"
#include "status/metrics_text.h"
#include "status/status_board.h"
#include "status/status_facts.h"

namespace {

using Clock = std::chrono::steady_clock;

long rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Median milliseconds of runs of what, and the bytes of its last answer.
void measure(const char* name, int runs, const std::function<std::string()>& what)
{
    std::vector<double> ms;
    size_t bytes = 0;
    for (int i = 0; i < runs; ++i) {
        const Clock::time_point start = Clock::now();
        bytes = what().size();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("| %-44s | %10.3f | %10zu |\n", name, ms[ms.size() / 2], bytes);
}

}  // namespace

int main(int argc, char** argv)
{
    const int cameras = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    const int64_t month = 30 * 86400;
    const int64_t now = 1800000000;
    const int64_t filesEach = month / 2 / cameras;
    const long before = rss_kib();

    HistoryIndex history(static_cast<double>(now - 86400));
    StatusBoard board;
    double built = 0;
    for (int c = 0; c < cameras; ++c) {
        const std::string id = "cam" + std::to_string(c);
        std::vector<RecordedFile> listed;
        listed.reserve(static_cast<size_t>(filesEach));
        for (int64_t i = 0; i < filesEach; ++i) {
            RecordedFile file;
            file.begun = now - 2 * filesEach + 2 * i;
            // An hour's hole every few days, as a camera that was down now and then.
            if (file.begun % (3 * 86400) < 3600) {
                continue;
            }
            file.path = "/srv/rec/" + id + "_" + std::to_string(file.begun) + ".mp4";
            file.bytes = 120000;
            file.modified = static_cast<std::time_t>(file.begun + 2);
            listed.push_back(std::move(file));
        }
        CameraSettings settings;
        settings.id = id;
        settings.prefix = "/srv/rec/" + id;
        settings.segmentSeconds = 2;
        board.set_camera(settings, {});
        const Clock::time_point start = Clock::now();
        history.set_camera(id, settings.prefix, listed);
        built += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    std::printf("%d camera(s), %lld files each, %lld in all; the index built in %.0f ms, RSS %+ld MiB\n\n", cameras,
                static_cast<long long>(filesEach), static_cast<long long>(filesEach) * cameras, built,
                (rss_kib() - before) / 1024);
    std::printf("| %-44s | %10s | %10s |\n", "answer", "ms", "bytes");
    std::printf("|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(12, '-').c_str(), std::string(12, '-').c_str());
    const auto range = [&](int64_t seconds, int width) {
        return [&history, seconds, width, now] {
            return history_answer(history,
                                  {{"camera", "cam0"}, {"from", std::to_string(now - seconds)},
                                   {"to", std::to_string(now)}, {"width", std::to_string(width)}},
                                  static_cast<double>(now))
                .body;
        };
    };
    measure("/api/history, a month at 1500 px", runs, range(month, 1500));
    measure("/api/history, a day at 1500 px", runs, range(86400, 1500));
    measure("/api/history, ten minutes at 1500 px", runs, range(600, 1500));
    measure("/api/history, a minute at 1500 px", runs, range(60, 1500));
    measure("/api/files, 10 from an instant a week ago", runs, [&] {
        return files_answer(history, {{"camera", "cam0"}, {"from", std::to_string(now - 7 * 86400 + 1)}, {"count", "10"}})
            .body;
    });
    measure("/api/cameras (window=1, as the page asks)", runs,
            [&] { return cameras_answer(board, history, {{"window", "1"}}).body; });
    measure("/metrics", runs, [&] { return metrics_text(gather_status(board, history, unix_now() + 1, 0)); });

    // The page before: the files of the last 24 h of one camera as JSON, every 2 s (now at
    // most the newest 5000 of them).
    HistoryIndex none(static_cast<double>(now));
    StatusBoard old;
    CameraSettings settings;
    settings.id = "cam0";
    settings.prefix = "/srv/rec/cam0";
    old.set_camera(settings, {});
    for (int64_t i = 0; i < 43200; ++i) {
        FileFacts facts;
        facts.playable = true;
        facts.seconds = 2;
        facts.bytes = 120000;
        old.add_file("cam0", "/srv/rec/cam0_" + std::to_string(now - 86400 + 2 * i) + ".mp4", facts);
    }
    measure("before: /api/cameras?window=86400", std::max(1, runs / 5),
            [&] { return cameras_answer(old, none, {{"window", "86400"}}).body; });
    return 0;
}
