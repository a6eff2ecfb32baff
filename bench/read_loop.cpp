// read_loop: the floor of the benchmark. N inputs in one process, each on its own thread,
// opened with the recorder's input options and then read with av_read_frame and unref,
// nothing else: what libavformat's own reading costs, which no FFmpeg-based recorder can
// undercut.
//
//   read_loop --urls FILE [--audio 1]   (one input URL a line; the sound streams too)
//
// Prints "STARTED N" once every thread runs and "READING <i>" when input i gave its first
// packet; a line "stop" on stdin (or end of stdin) ends the loops, which then print
// "PACKETS <i> <count>" each, then "DONE".
#include <cstdio>
#include <string>
#include <vector>

#include "input_loops.h"
#include "recorder_input.h"

namespace {

long long read_until_stopped(int index, const std::string& url, bool audio)
{
    AVFormatContext* input = open_recorder_input(url, audio);
    if (!input) {
        return -1;
    }
    long long packets = 0;
    AVPacket* packet = av_packet_alloc();
    while (!loops_stopping() && packet && av_read_frame(input, packet) >= 0) {
        av_packet_unref(packet);
        if (++packets == 1) {
            announce_reading(index);
        }
    }
    av_packet_free(&packet);
    avformat_close_input(&input);
    return packets;
}

}  // namespace

int main(int argc, char** argv)
{
    InputLoopArgs args;
    for (int i = 1; i + 1 < argc; i += 2) {
        args.take(argv[i], argv[i + 1]);
    }
    if (!args.valid()) {
        std::fputs("usage: read_loop --urls FILE [--audio 1]\n", stderr);
        return 2;
    }
    avformat_network_init();

    std::vector<long long> packets(args.urls.size(), -1);
    run_input_loops(args, [&packets, &args](int i, const std::string& url) {
        packets[i] = read_until_stopped(i, url, args.audio);
    });
    for (size_t i = 0; i < packets.size(); ++i) {
        std::printf("PACKETS %zu %lld\n", i, packets[i]);
    }
    std::printf("DONE\n");
    return 0;
}
