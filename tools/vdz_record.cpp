// vdz-record: records one RTSP camera (or any input FFmpeg opens) into rolling MP4 files
// through vodevidedazod.so, printing every report as it arrives.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "vodevidedazod.h"

namespace {

struct Options {
    std::string id = "camera";
    std::string input;
    std::string prefix;
    int segment = 60;
    double duration = 0;  // 0: until Ctrl-C
};

void usage(std::FILE* to)
{
    std::fputs(
        "usage: vdz-record --input URL [--id ID] [--prefix PREFIX] [--segment SECONDS] [--duration SECONDS]\n"
        "\n"
        "Records URL into PREFIX_<unix time>.mp4 files of about SECONDS each (cut at the\n"
        "first keyframe after that), until Ctrl-C or SIGTERM, or for --duration seconds.\n"
        "\n"
        "  --input URL          what to record, e.g. rtsp://user:password@camera/stream\n"
        "  --id ID              name of the recording in the reports (default: camera)\n"
        "  --prefix PREFIX      path prefix of the files (default: recordings/ID);\n"
        "                       its directory is created if missing\n"
        "  --segment SECONDS    length of one file (default: 60)\n"
        "  --duration SECONDS   stop after this long (default: run until stopped)\n"
        "  --help               this text\n",
        to);
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vdz-record: %s needs a value\n", arg.c_str());
            return false;
        }
        const std::string value = argv[++i];
        if (arg == "--input") {
            options.input = value;
        } else if (arg == "--id") {
            options.id = value;
        } else if (arg == "--prefix") {
            options.prefix = value;
        } else if (arg == "--segment") {
            options.segment = std::atoi(value.c_str());
        } else if (arg == "--duration") {
            options.duration = std::atof(value.c_str());
        } else {
            std::fprintf(stderr, "vdz-record: unknown option %s\n", arg.c_str());
            return false;
        }
    }
    if (options.input.empty()) {
        std::fputs("vdz-record: --input is required\n", stderr);
        return false;
    }
    if (options.prefix.empty()) {
        options.prefix = "recordings/" + options.id;
    }
    return true;
}

// Reports are handed from the library's threads to the main thread, which does the slow
// part (reading files back, printing); the callback itself only copies and queues.
struct Report {
    std::string id, status, detail;
};
std::mutex reportMutex;
std::condition_variable reportArrived;
std::deque<Report> pending;

void on_report(const char* id, const char* status, const char* detail)
{
    {
        std::lock_guard<std::mutex> lock(reportMutex);
        pending.push_back({id, status, detail});
    }
    reportArrived.notify_one();
}

std::string clock_text()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec, ms);
    return text;
}

// Duration in seconds as a player sees it, or a negative value if the file does not open.
double file_seconds(const std::string& path)
{
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
        return -1;
    }
    double seconds = -1;
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->duration != AV_NOPTS_VALUE) {
        seconds = static_cast<double>(ctx->duration) / AV_TIME_BASE;
    }
    avformat_close_input(&ctx);
    return seconds;
}

std::string describe_file(const std::string& path)
{
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(path, ec);
    char text[96];
    std::snprintf(text, sizeof text, "%.2f s, %llu bytes", file_seconds(path),
                  ec ? 0ULL : static_cast<unsigned long long>(bytes));
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        usage(stderr);
        return 2;
    }
    const std::filesystem::path dir = std::filesystem::path(options.prefix).parent_path();
    std::error_code ec;
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
    }

    // Signals are taken by sigwait on a thread of our own; block them first so that the
    // library's threads, which inherit this mask, never receive them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals]() mutable {
        int signal = 0;
        sigwait(&signals, &signal);
        on_report("", "signal", "");
    }).detach();

    if (init_save_mp4(on_report) < 0) {
        std::fputs("vdz-record: network initialisation failed\n", stderr);
        return 1;
    }
    new_save_mp4(options.id.c_str(), options.input.c_str(), options.prefix.c_str(), options.segment);
    std::printf("%s %s recording into %s_<time>.mp4, %d-s segments\n", clock_text().c_str(),
                options.id.c_str(), options.prefix.c_str(), options.segment);
    std::fflush(stdout);

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long long>(options.duration * 1000));
    bool stopping = false;
    bool ended = false;
    std::vector<std::string> files;
    std::unique_lock<std::mutex> lock(reportMutex);
    while (!ended) {
        if (pending.empty()) {
            if (options.duration > 0 && !stopping) {
                reportArrived.wait_until(lock, deadline);
                if (pending.empty() && std::chrono::steady_clock::now() >= deadline) {
                    stopping = true;
                    stop_save_mp4(options.id.c_str());
                }
            } else {
                reportArrived.wait(lock);
            }
            continue;
        }
        const Report report = pending.front();
        pending.pop_front();
        lock.unlock();
        if (report.status == "signal") {
            if (!stopping) {
                std::printf("%s stopping\n", clock_text().c_str());
                stopping = true;
                stop_save_mp4(options.id.c_str());
            }
        } else if (report.status == "file") {
            files.push_back(report.detail);
            std::printf("%s %s file %s (%s)\n", clock_text().c_str(), report.id.c_str(),
                        report.detail.c_str(), describe_file(report.detail).c_str());
        } else {
            std::printf("%s %s %s %s\n", clock_text().c_str(), report.id.c_str(), report.status.c_str(),
                        report.detail.c_str());
            ended = report.status == "end" && report.id == options.id;
        }
        std::fflush(stdout);
        lock.lock();
    }
    lock.unlock();

    std::printf("\n%zu file(s):\n", files.size());
    for (const std::string& f : files) {
        std::printf("  %s  %s\n", f.c_str(), describe_file(f).c_str());
    }
    return stopping ? 0 : 1;
}
