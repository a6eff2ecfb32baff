// What the read-loop programs (read_loop, handoff_probe) share: their command line (--urls
// FILE, one input a line; --audio 1 to read the sound too), one thread per input, and the line protocol the harness drives
// them with. Inputs start one by
// one; "STARTED N" once every thread runs; "READING <i>" when input i gave its first packet;
// a line "stop" on stdin (or its end) asks the loops to stop; the caller prints "DONE".
#ifndef VDZ_BENCH_INPUT_LOOPS_H
#define VDZ_BENCH_INPUT_LOOPS_H

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "url_list.h"

struct InputLoopArgs {
    std::vector<std::string> urls;  // input i reads urls[i]
    bool audio = false;             // the sound streams too, as a recording with sound opens them

    // Takes --urls FILE and --audio 0|1; false for any other option.
    bool take(const std::string& option, const std::string& value)
    {
        if (option == "--audio") {
            audio = value == "1";
            return true;
        }
        if (option != "--urls") {
            return false;
        }
        urls = read_url_list(value);
        return true;
    }
    bool valid() const { return !urls.empty(); }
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

// Runs loop(i, url) for every input i on threads of their own until "stop", and
// returns once every loop has returned. A loop runs while !loops_stopping().
inline void run_input_loops(const InputLoopArgs& args, const std::function<void(int, const std::string&)>& loop)
{
    // Inputs open one by one: a burst of connections overflows the camera's accept backlog.
    constexpr std::chrono::milliseconds kStartInterval{20};
    std::vector<std::thread> loops;
    for (size_t i = 0; i < args.urls.size(); ++i) {
        const std::string url = args.urls[i];
        loops.emplace_back([&loop, i, url] { loop(static_cast<int>(i), url); });
        std::this_thread::sleep_for(kStartInterval);
    }
    std::printf("STARTED %zu\n", args.urls.size());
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
