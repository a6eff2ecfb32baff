// A host that records under the write-log shim and marks the log at every report, so that a
// power cut can be placed relative to them.
//
//   power_loss_host LIBRARY SECONDS SEGMENT ID URL PREFIX [ID URL PREFIX ...]
//
// Marks: "start" when every recording was started, "file ID PATH" at each "file" report,
// "stop" before the recordings are stopped (SECONDS after the start), "end ID" at each "end".
// Prints each report as "ID STATUS DETAIL". Exits 0 once every recording ended, 3 when the
// library did not load, 4 when a recording did not end within 30 s of its stop.
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Callback = void (*)(const char*, const char*, const char*);

void (*mark)(const char*) = nullptr;
std::mutex mutex;
std::condition_variable changed;
size_t ends = 0;

void on_report(const char* id, const char* status, const char* detail)
{
    const std::string word = status;
    if (mark && (word == "file" || word == "end")) {
        mark((word + " " + id + (word == "file" ? std::string(" ") + detail : "")).c_str());
    }
    std::printf("%s %s %s\n", id, status, detail);
    std::fflush(stdout);
    if (word == "end") {
        std::lock_guard<std::mutex> lock(mutex);
        ++ends;
        changed.notify_all();
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 7 || (argc - 4) % 3 != 0) {
        std::fprintf(stderr, "usage: power_loss_host LIBRARY SECONDS SEGMENT ID URL PREFIX...\n");
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    mark = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "vdz_power_mark"));
    auto init = library ? reinterpret_cast<int (*)(Callback)>(dlsym(library, "init_save_mp4")) : nullptr;
    auto start = library ? reinterpret_cast<void (*)(const char*, const char*, const char*, int32_t)>(
                               dlsym(library, "new_save_mp4"))
                         : nullptr;
    auto stop = library ? reinterpret_cast<void (*)(const char*)>(dlsym(library, "stop_save_mp4")) : nullptr;
    if (!init || !start || !stop || init(on_report) != 0) {
        return 3;
    }
    const int seconds = std::atoi(argv[2]);
    const int segment = std::atoi(argv[3]);
    const size_t recordings = static_cast<size_t>(argc - 4) / 3;
    for (int i = 4; i < argc; i += 3) {
        start(argv[i], argv[i + 1], argv[i + 2], segment);
    }
    if (mark) {
        mark("start");
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (mark) {
        mark("stop");
    }
    for (int i = 4; i < argc; i += 3) {
        stop(argv[i]);
    }
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ends == recordings; }) ? 0 : 4;
}
