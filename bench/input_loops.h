// What the read-loop programs (read_loop, handoff_probe) share: their command line, one
// thread per input, and the line protocol the harness drives them with. Inputs start one by
// one; "STARTED N" once every thread runs; "READING <i>" when input i gave its first packet;
// a line "stop" on stdin (or its end) asks the loops to stop; the caller prints "DONE".
#ifndef VDZ_BENCH_INPUT_LOOPS_H
#define VDZ_BENCH_INPUT_LOOPS_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

struct InputLoopArgs {
    std::string urlBase;
    int paths = 1;
    int count = 1;

    // Takes --url-base, --paths or --count; false for any other option.
    bool take(const std::string& option, const std::string& value)
    {
        if (option == "--url-base") {
            urlBase = value;
        } else if (option == "--paths") {
            paths = std::atoi(value.c_str());
        } else if (option == "--count") {
            count = std::atoi(value.c_str());
        } else {
            return false;
        }
        return true;
    }
    bool valid() const { return !urlBase.empty() && paths >= 1 && count >= 1; }
};

inline std::atomic<bool>& loops_stopping()
{
    static std::atomic<bool> stopping{false};
    return stopping;
}

inline void announce_reading(int index)
{
    std::printf("READING %d\n", index);
    std::fflush(stdout);
}

// Runs loop(i, url) for input i = 0 .. count-1 on threads of their own until "stop", and
// returns once every loop has returned. A loop runs while !loops_stopping().
inline void run_input_loops(const InputLoopArgs& args, const std::function<void(int, const std::string&)>& loop)
{
    // Inputs open one by one: a burst of connections overflows the camera's accept backlog.
    constexpr std::chrono::milliseconds kStartInterval{20};
    std::vector<std::thread> loops;
    for (int i = 0; i < args.count; ++i) {
        const std::string url = args.urlBase + std::to_string(i % args.paths);
        loops.emplace_back([&loop, i, url] { loop(i, url); });
        std::this_thread::sleep_for(kStartInterval);
    }
    std::printf("STARTED %d\n", args.count);
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    loops_stopping() = true;
    for (std::thread& thread : loops) {
        thread.join();
    }
}

#endif
