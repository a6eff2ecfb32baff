// A host program for the tests that need a process of their own: it loads the library with
// dlopen, records, and then does what the test asks of a real host's life cycle.
//
//   reliability_host MODE LIBRARY RESULTS URL PREFIX COUNT [FFMPEG_LOG_LEVEL]
//
// MODE: record          one recording until two files are reported, stopped, then "end"
//       exit-opening    COUNT recordings started, main returns at once
//       exit-recording  COUNT recordings with a file each, main returns while they run
//       exit-stopping   as exit-recording, stopped just before main returns
//       dlclose         COUNT recordings, library closed and opened again while they run
//       kill-mid-file   COUNT recordings in 60-s files; 3 s after the first file has data it
//                       prints "mid-file" and waits to be killed
//       exit-mid-file   the same, but main returns after printing "mid-file"
// RESULTS receives "id<TAB>status<TAB>detail" per report and "# key value" facts. Apart from
// the "mid-file" line the program prints nothing itself: what appears on stdout and stderr
// comes from the library.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

namespace {

using namespace std::chrono_literals;

using Callback = void (*)(const char*, const char*, const char*);
struct Api {
    int (*init)(Callback) = nullptr;
    void (*start)(const char*, const char*, const char*, int32_t) = nullptr;
    void (*stop)(const char*) = nullptr;
};

struct Entry {
    std::string id, status, detail;
};

// Never destroyed: recorder threads may report while the process exits.
struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    std::vector<std::string> facts;

    size_t count(const std::string& id, const std::string& status)
    {
        size_t n = 0;
        for (const Entry& e : entries) {
            n += e.id == id && e.status == status;
        }
        return n;
    }
};
Log& reportLog = *new Log();

void on_report(const char* id, const char* status, const char* detail)
{
    {
        std::lock_guard<std::mutex> lock(reportLog.mutex);
        reportLog.entries.push_back({id, status, detail});
    }
    reportLog.changed.notify_all();
}

// Waits until every id has at least n reports of status (or, with endToo, has ended).
bool wait_all(const std::vector<std::string>& ids, const char* status, size_t n,
              std::chrono::seconds timeout, bool endToo = false)
{
    std::unique_lock<std::mutex> lock(reportLog.mutex);
    return reportLog.changed.wait_for(lock, timeout, [&] {
        for (const std::string& id : ids) {
            if (reportLog.count(id, status) < n && !(endToo && reportLog.count(id, "end") > 0)) {
                return false;
            }
        }
        return true;
    });
}

void fact(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(reportLog.mutex);
    reportLog.facts.push_back(key + " " + value);
}

bool write_results(const char* path)
{
    std::FILE* out = std::fopen(path, "w");
    if (!out) {
        return false;
    }
    std::lock_guard<std::mutex> lock(reportLog.mutex);
    for (const std::string& f : reportLog.facts) {
        std::fprintf(out, "# %s\n", f.c_str());
    }
    for (const Entry& e : reportLog.entries) {
        std::fprintf(out, "%s\t%s\t%s\n", e.id.c_str(), e.status.c_str(), e.detail.c_str());
    }
    return std::fclose(out) == 0;
}

bool load(void* handle, Api& api)
{
    api.init = reinterpret_cast<decltype(api.init)>(dlsym(handle, "init_save_mp4"));
    api.start = reinterpret_cast<decltype(api.start)>(dlsym(handle, "new_save_mp4"));
    api.stop = reinterpret_cast<decltype(api.stop)>(dlsym(handle, "stop_save_mp4"));
    return api.init && api.start && api.stop;
}

size_t files_so_far()
{
    std::lock_guard<std::mutex> lock(reportLog.mutex);
    size_t n = 0;
    for (const Entry& e : reportLog.entries) {
        n += e.status == "file";
    }
    return n;
}

// Closes the library while its recordings run, then keeps using it: the old entry points,
// and the same library opened again.
int run_dlclose(const char* library, void* handle, const Api& api, const std::vector<std::string>& ids,
                const std::string& url, const std::string& prefix)
{
    fact("dlclose", std::to_string(dlclose(handle)));
    void* resident = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    fact("resident", resident ? "1" : "0");
    if (resident) {
        dlclose(resident);
    }
    const size_t filesAtClose = files_so_far();
    // Files go on being cut and reported by the closed library's threads.
    if (!wait_all(ids, "file", 3, 20s)) {
        return 4;
    }
    fact("files_after_close", std::to_string(files_so_far() - filesAtClose));

    void* again = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    Api reopened;
    if (!again || !load(again, reopened)) {
        return 5;
    }
    fact("same_entry_points", reopened.start == api.start ? "1" : "0");
    reopened.start("after-reopen", url.c_str(), (prefix + "after-reopen").c_str(), 1);
    if (!wait_all({"after-reopen"}, "file", 1, 20s)) {
        return 6;
    }
    api.stop(ids[0].c_str());  // through the entry point looked up before the close
    for (size_t i = 1; i < ids.size(); ++i) {
        reopened.stop(ids[i].c_str());
    }
    reopened.stop("after-reopen");
    std::vector<std::string> all = ids;
    all.push_back("after-reopen");
    if (!wait_all(all, "end", 1, 20s)) {
        return 7;
    }
    fact("dlclose_again", std::to_string(dlclose(again)));
    return 0;
}

// Waits until a file of the prefix holds data, then 3 s more: well inside the file.
bool wait_inside_a_file(const std::string& prefix)
{
    const std::filesystem::path dir = std::filesystem::path(prefix).parent_path();
    const std::string start = std::filesystem::path(prefix).filename().string();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(start, 0) == 0 && entry.is_regular_file(error) && entry.file_size(error) > 0) {
                std::this_thread::sleep_for(3s);
                return true;
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        return 2;
    }
    const std::string mode = argv[1];
    const char* library = argv[2];
    const char* results = argv[3];
    const std::string url = argv[4];
    const std::string prefix = argv[5];
    const int count = std::atoi(argv[6]);
    if (argc > 7) {
        av_log_set_level(std::atoi(argv[7]));
    }

    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    Api api;
    if (!handle || !load(handle, api) || api.init(on_report) != 0) {
        return 3;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back("host-" + std::to_string(i));
    }
    const bool midFile = mode == "kill-mid-file" || mode == "exit-mid-file";
    for (const std::string& id : ids) {
        api.start(id.c_str(), url.c_str(), (prefix + id).c_str(), midFile ? 60 : 1);
    }

    int status = 0;
    if (mode == "record") {
        if (!wait_all(ids, "file", 2, 30s, true)) {
            status = 4;
        }
        for (const std::string& id : ids) {
            api.stop(id.c_str());
        }
        if (!wait_all(ids, "end", 1, 30s)) {
            status = 5;
        }
    } else if (mode == "exit-opening" || mode == "exit-recording" || mode == "exit-stopping") {
        if (mode != "exit-opening" && !wait_all(ids, "file", 1, 30s)) {
            status = 4;
        }
        if (mode == "exit-stopping") {
            for (const std::string& id : ids) {
                api.stop(id.c_str());
            }
        }
        size_t ends = 0;
        for (const std::string& id : ids) {
            std::lock_guard<std::mutex> lock(reportLog.mutex);
            ends += reportLog.count(id, "end");
        }
        fact("ends_before_return", std::to_string(ends));
    } else if (midFile) {
        if (!wait_inside_a_file(prefix + ids[0])) {
            status = 4;
        } else {
            std::printf("mid-file\n");
            std::fflush(stdout);
            if (mode == "kill-mid-file") {
                for (;;) {
                    ::pause();
                }
            }
        }
    } else if (mode == "dlclose") {
        if (!wait_all(ids, "file", 1, 30s)) {
            status = 4;
        } else {
            status = run_dlclose(library, handle, api, ids, url, prefix);
        }
    } else {
        status = 2;
    }
    fact("returning", std::to_string(status));
    if (!write_results(results)) {
        return 8;
    }
    return status;
}
