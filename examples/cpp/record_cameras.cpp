// Records several cameras for a number of seconds. Reports are handed from the library's
// threads to the main thread, which prints them and waits for every recording's "end".
//
//   record_cameras SECONDS DIRECTORY URL...
//
// Exits 0 when every recording ran until it was stopped, 1 when one ended before.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <vodevidedazod.h>

namespace {

struct Report {
    std::string id, status, detail;
};

std::mutex mutex;
std::condition_variable arrived;
std::deque<Report> reports;

// On a library thread: copy the strings (they live only during the call), queue, return.
// Notified under the lock, so once main has seen the last "end" no library thread
// touches these again.
void on_report(const char* id, const char* status, const char* detail)
{
    try {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back({id, status, detail});
        arrived.notify_one();
    } catch (...) {
        // Out of memory: the report is lost, but nothing may unwind into the library.
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SECONDS DIRECTORY URL...\n", argv[0]);
        return 2;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[1]));
    const std::filesystem::path dir = argv[2];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), error.message().c_str());
        return 2;
    }
    if (init_save_mp4(on_report) < 0) {
        std::fprintf(stderr, "network initialisation failed\n");
        return 1;
    }
    std::vector<std::string> ids;
    for (int i = 3; i < argc; ++i) {
        ids.push_back("cam" + std::to_string(i - 3));
        new_save_mp4(ids.back().c_str(), argv[i], (dir / ids.back()).c_str(), 60);
    }

    size_t running = ids.size();
    bool stopped = false;
    bool endedEarly = false;
    std::unique_lock<std::mutex> lock(mutex);
    while (running > 0) {
        if (reports.empty()) {
            if (stopped) {
                arrived.wait(lock);
            } else if (arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
                lock.unlock();
                for (const std::string& id : ids) {
                    stop_save_mp4(id.c_str());  // an id that has ended already is ignored
                }
                stopped = true;
                lock.lock();
            }
            continue;
        }
        const Report report = reports.front();
        reports.pop_front();
        lock.unlock();
        std::printf("%s %s %s\n", report.id.c_str(), report.status.c_str(), report.detail.c_str());
        if (report.status == "end") {
            --running;
            endedEarly = endedEarly || !stopped;
        }
        lock.lock();
    }
    return endedEarly ? 1 : 0;
}
