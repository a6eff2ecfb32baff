// handoff_probe: the floor (read_loop) plus a hand-off of every packet to a second thread
// that only frees it: what a reader -> writer queue costs by itself, apart from muxing.
//
//   handoff_probe --wake per-packet|per-keyframe --url-base URL --paths P --count N
//
// per-packet wakes the consumer for every packet, as the recorder's queue does; per-keyframe
// wakes it only at video keyframes (and every 64 packets), so it takes the packets in batches.
// Same line protocol as read_loop: "STARTED N", "READING <i>", "stop" on stdin, "DONE".
#include <atomic>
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

#include "recorder_input.h"

namespace {

constexpr size_t kLargestBatch = 64;

std::atomic<bool> stopping{false};

// Inputs open one by one: a burst of connections overflows the camera's accept backlog.
constexpr std::chrono::milliseconds kStartInterval{20};

class PacketHandOff {
public:
    explicit PacketHandOff(bool wakePerPacket) : wakePerPacket(wakePerPacket) {}

    // A null packet ends the consumer.
    void push(AVPacket* packet)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(packet);
            wake = wakePerPacket || !packet || (packet->flags & AV_PKT_FLAG_KEY) ||
                   queue.size() >= kLargestBatch;
        }
        if (wake) {
            ready.notify_one();
        }
    }

    void consume()
    {
        std::deque<AVPacket*> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [this] { return !queue.empty(); });
                batch.swap(queue);
            }
            for (AVPacket* packet : batch) {
                if (!packet) {
                    return;
                }
                av_packet_free(&packet);
            }
            batch.clear();
        }
    }

private:
    const bool wakePerPacket;
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<AVPacket*> queue;
};

bool read_until_stopped(int index, const std::string& url, bool wakePerPacket)
{
    AVFormatContext* input = open_recorder_input(url);
    if (!input) {
        return false;
    }
    PacketHandOff handOff(wakePerPacket);
    std::thread consumer([&handOff] { handOff.consume(); });
    bool first = true;
    while (!stopping) {
        AVPacket* packet = av_packet_alloc();
        if (!packet || av_read_frame(input, packet) < 0) {
            av_packet_free(&packet);
            break;
        }
        handOff.push(packet);
        if (first) {
            std::printf("READING %d\n", index);
            std::fflush(stdout);
            first = false;
        }
    }
    handOff.push(nullptr);
    consumer.join();
    avformat_close_input(&input);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string urlBase, wake;
    int paths = 1, count = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--url-base") {
            urlBase = value;
        } else if (arg == "--wake") {
            wake = value;
        } else if (arg == "--paths") {
            paths = std::atoi(value.c_str());
        } else if (arg == "--count") {
            count = std::atoi(value.c_str());
        }
    }
    if (urlBase.empty() || paths < 1 || count < 1 || (wake != "per-packet" && wake != "per-keyframe")) {
        std::fputs("usage: handoff_probe --wake per-packet|per-keyframe --url-base URL --paths P --count N\n",
                   stderr);
        return 2;
    }
    avformat_network_init();

    std::vector<std::thread> loops;
    for (int i = 0; i < count; ++i) {
        const std::string url = urlBase + std::to_string(i % paths);
        loops.emplace_back([i, url, wake] { read_until_stopped(i, url, wake == "per-packet"); });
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
    std::printf("DONE\n");
    return 0;
}
