// own_read_loop: the floor's counterpart for the camera reader of our own. N inputs in one
// process, each on its own thread, read with src/rtsp's client (video only, as the recorder's
// input options ask) into access units that are then dropped: what our own reading costs,
// to set beside read_loop's. Its reads are paced as the recorder's are between cuts. Same command line and line protocol as read_loop, so bench.py
// drives it as the floor with --read-loop own_read_loop --tools "bare read loop".
//
//   own_read_loop --urls FILE      (one input URL a line)
#include <cstdio>
#include <string>
#include <vector>

#include "input_loops.h"
#include "rtsp/rtsp_client.h"

namespace {

long long read_until_stopped(int index, const std::string& url)
{
    rtsp::StopSignal stop;
    rtsp::ClientSettings settings;
    settings.url = url;
    settings.audio = false;
    rtsp::RtspClient client(settings, stop);
    const rtsp::StartResult started = client.start();
    if (started.outcome != rtsp::StartResult::Outcome::Playing) {
        std::fprintf(stderr, "input %d: %s\n", index, started.message.c_str());
        return -1;
    }
    client.pace_reads(true);
    long long units = 0;
    std::vector<rtsp::ReceivedUnit> received;
    while (!loops_stopping() && client.read(received) == rtsp::RtspClient::ReadOutcome::Units) {
        if (units == 0 && !received.empty()) {
            announce_reading(index);
        }
        units += static_cast<long long>(received.size());
        received.clear();
    }
    return units;
}

}  // namespace

int main(int argc, char** argv)
{
    InputLoopArgs args;
    for (int i = 1; i + 1 < argc; i += 2) {
        args.take(argv[i], argv[i + 1]);
    }
    if (!args.valid()) {
        std::fputs("usage: own_read_loop --urls FILE\n", stderr);
        return 2;
    }
    std::vector<long long> units(args.urls.size(), -1);
    run_input_loops(args, [&units](int i, const std::string& url) { units[i] = read_until_stopped(i, url); });
    for (size_t i = 0; i < units.size(); ++i) {
        std::printf("PACKETS %zu %lld\n", i, units[i]);
    }
    std::printf("DONE\n");
    return 0;
}
