// bench_host: N recordings of vodevidedazod.so in one process, driven over stdin/stdout by
// the benchmark harness.
//
//   bench_host --urls FILE --segment S --out DIR [--audio 1] [--reader own|libavformat] [--threads shared|recording]
//
// --audio 1 records the cameras' sound too. --reader and --threads choose how the cameras are
// read (by default as the library chooses: the camera reader of our own on each recording's
// thread), so that one run can measure them side by side.
//
// Recording i reads line i of FILE (one URL a line) into DIR/rec<i>/seg_<time>.mp4. Prints
// "STARTED N" once every recording was asked to start, "FILE <i> <path>" for every closed
// file, and "END <i> <ms>" when recording i ended (<ms>: stop_save_mp4 to its "end" report;
// -1 when it ended without being stopped). A line "stop" on stdin (or end of stdin) stops
// them all at once; "DONE <ms>" follows the last "END" (<ms>: the first stop_save_mp4 call to
// the last "end" report; -1 when nothing was stopped).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/camera_reader_choice.h"
#include "url_list.h"
#include "vodevidedazod.h"

namespace {

using Clock = std::chrono::steady_clock;

// Recordings start one by one: a burst of connections overflows the camera's accept backlog,
// and the refused ones come back only after TCP's retry delays.
constexpr std::chrono::milliseconds kStartInterval{20};

struct Options {
    std::vector<std::string> urls;  // recording i reads urls[i]
    std::string out;
    int segment = 10;
    bool audio = false;  // record the camera's sound too
};

struct Event {
    enum Kind { kFile, kEnd, kStop } kind;
    int recording;
    std::string detail;
    Clock::time_point at;
};

// The callback runs on the library's threads: it only stamps and queues.
std::mutex eventMutex;
std::condition_variable eventArrived;
std::deque<Event> events;

void post(Event event)
{
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        events.push_back(std::move(event));
    }
    eventArrived.notify_one();
}

void on_report(const char* id, const char* status, const char* detail)
{
    const Clock::time_point now = Clock::now();
    const std::string kind = status;
    if (kind != "file" && kind != "end") {
        return;
    }
    post({kind == "file" ? Event::kFile : Event::kEnd, std::atoi(id), detail, now});
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--urls") {
            options.urls = read_url_list(value);
        } else if (arg == "--out") {
            options.out = value;
        } else if (arg == "--segment") {
            options.segment = std::atoi(value.c_str());
        } else if (arg == "--audio") {
            options.audio = value == "1";
        } else if (arg == "--reader" && (value == "own" || value == "libavformat")) {
            choose_camera_reader(value == "own" ? CameraReader::Automatic : CameraReader::Libavformat);
        } else if (arg == "--threads" && (value == "shared" || value == "recording")) {
            choose_camera_threads(value == "shared" ? CameraThreads::Shared : CameraThreads::Recording);
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !options.urls.empty() && !options.out.empty();
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: bench_host --urls FILE --segment S --out DIR [--audio 1] [--reader own|libavformat] "
                   "[--threads shared|recording]\n",
                   stderr);
        return 2;
    }
    if (init_save_mp4(on_report) < 0) {
        std::fputs("bench_host: network initialisation failed\n", stderr);
        return 1;
    }
    record_save_mp4_audio(options.audio ? 1 : 0);
    const int count = static_cast<int>(options.urls.size());
    for (int i = 0; i < count; ++i) {
        const std::string prefix = options.out + "/rec" + std::to_string(i) + "/seg";
        new_save_mp4(std::to_string(i).c_str(), options.urls[i].c_str(), prefix.c_str(), options.segment);
        std::this_thread::sleep_for(kStartInterval);
    }
    std::printf("STARTED %d\n", count);
    std::fflush(stdout);

    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line) && line != "stop") {
        }
        post({Event::kStop, -1, "", Clock::now()});
    }).detach();

    std::vector<Clock::time_point> stoppedAt(count);
    std::vector<bool> stopped(count, false);
    Clock::time_point lastEnd;
    int ended = 0;
    std::unique_lock<std::mutex> lock(eventMutex);
    while (ended < count) {
        eventArrived.wait(lock, [] { return !events.empty(); });
        const Event event = std::move(events.front());
        events.pop_front();
        lock.unlock();
        const int i = event.recording;
        if (event.kind == Event::kStop) {
            for (int r = 0; r < count; ++r) {
                stoppedAt[r] = Clock::now();
                stopped[r] = true;
                stop_save_mp4(std::to_string(r).c_str());
            }
        } else if (event.kind == Event::kFile) {
            std::printf("FILE %d %s\n", i, event.detail.c_str());
        } else if (i >= 0 && i < count) {
            const double ms =
                stopped[i] ? std::chrono::duration<double, std::milli>(event.at - stoppedAt[i]).count() : -1;
            std::printf("END %d %.3f\n", i, ms);
            lastEnd = std::max(lastEnd, event.at);
            ++ended;
        }
        std::fflush(stdout);
        lock.lock();
    }
    const double allMs = stopped[0] ? std::chrono::duration<double, std::milli>(lastEnd - stoppedAt[0]).count() : -1;
    std::printf("DONE %.3f\n", allMs);
    std::fflush(stdout);
    return 0;
}
