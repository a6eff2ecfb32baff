// read_loop: the floor of the benchmark. N inputs in one process, each on its own thread,
// opened with the recorder's input options and then read with av_read_frame and unref,
// nothing else: what libavformat's own reading costs, which no FFmpeg-based recorder can
// undercut.
//
//   read_loop --url-base rtsp://127.0.0.1:PORT/cam --paths P --count N
//
// Prints "STARTED N" once every thread runs and "READING <i>" when input i gave its first
// packet; a line "stop" on stdin (or end of stdin) ends the loops, which then print
// "PACKETS <i> <count>" each, then "DONE".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "recorder_input.h"

namespace {

std::atomic<bool> stopping{false};

// Inputs open one by one: a burst of connections overflows the camera's accept backlog.
constexpr std::chrono::milliseconds kStartInterval{20};

long long read_until_stopped(int index, const std::string& url)
{
    AVFormatContext* input = open_recorder_input(url);
    if (!input) {
        return -1;
    }
    long long packets = 0;
    AVPacket* packet = av_packet_alloc();
    while (!stopping && packet && av_read_frame(input, packet) >= 0) {
        av_packet_unref(packet);
        if (++packets == 1) {
            std::printf("READING %d\n", index);
            std::fflush(stdout);
        }
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return packets;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string urlBase;
    int paths = 1, count = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--url-base") {
            urlBase = value;
        } else if (arg == "--paths") {
            paths = std::atoi(value.c_str());
        } else if (arg == "--count") {
            count = std::atoi(value.c_str());
        }
    }
    if (urlBase.empty() || paths < 1 || count < 1) {
        std::fputs("usage: read_loop --url-base URL --paths P --count N\n", stderr);
        return 2;
    }
    avformat_network_init();

    std::vector<long long> packets(count, -1);
    std::vector<std::thread> loops;
    for (int i = 0; i < count; ++i) {
        const std::string url = urlBase + std::to_string(i % paths);
        loops.emplace_back([&packets, i, url] { packets[i] = read_until_stopped(i, url); });
        std::this_thread::sleep_for(kStartInterval);
    }
    std::printf("STARTED %d\n", count);
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    stopping = true;
    for (std::thread& loop : loops) {
        loop.join();
    }
    for (int i = 0; i < count; ++i) {
        std::printf("PACKETS %d %lld\n", i, packets[i]);
    }
    std::printf("DONE\n");
    return 0;
}
