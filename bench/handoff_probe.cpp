// handoff_probe: the floor (read_loop) plus a hand-off of every packet to a second thread
// that only frees it: what a reader -> writer queue costs by itself, apart from muxing.
//
//   handoff_probe --wake per-packet|per-keyframe --urls FILE
//
// per-packet wakes the consumer for every packet, as the recorder's queue does; per-keyframe
// wakes it only at video keyframes (and every 64 packets), so it takes the packets in batches.
// Same line protocol as read_loop: "STARTED N", "READING <i>", "stop" on stdin, "DONE".
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "input_loops.h"
#include "recorder_input.h"

namespace {

constexpr size_t kLargestBatch = 64;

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
    while (!loops_stopping()) {
        AVPacket* packet = av_packet_alloc();
        if (!packet || av_read_frame(input, packet) < 0) {
            av_packet_free(&packet);
            break;
        }
        handOff.push(packet);
        if (first) {
            announce_reading(index);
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
    InputLoopArgs args;
    std::string wake;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!args.take(argv[i], argv[i + 1]) && std::string(argv[i]) == "--wake") {
            wake = argv[i + 1];
        }
    }
    if (!args.valid() || (wake != "per-packet" && wake != "per-keyframe")) {
        std::fputs("usage: handoff_probe --wake per-packet|per-keyframe --urls FILE\n", stderr);
        return 2;
    }
    avformat_network_init();

    const bool perPacket = wake == "per-packet";
    run_input_loops(args, [perPacket](int i, const std::string& url) { read_until_stopped(i, url, perPacket); });
    std::printf("DONE\n");
    return 0;
}
