// The first video packet of a live connection can come without timestamps, or with those of
// a later frame; held until its successor shows where it belongs, it can start a file at 0.
#ifndef VDZ_RECORDER_FIRST_PACKET_HOLD_H
#define VDZ_RECORDER_FIRST_PACKET_HOLD_H

#include <memory>
#include <utility>
#include <vector>

#include "media/packet_info.h"
#include "vodevidedazod.h"

// Holds the first video packet, with whatever follows it, until the next packet of the video
// stream.
class FirstVideoPacketHold {
public:
    explicit FirstVideoPacketHold(const InputWrapper& input) : input(input), done(input.videoIndex < 0) {}

    // Passes on the packet read, or holds it; queue receives packets in reading order.
    template <typename Queue>
    void take(std::shared_ptr<AVPacketWrapper> packet, Queue&& queue)
    {
        if (!done) {
            const bool video = packet_stream(*packet) == input.videoIndex;
            if (!video && held.empty()) {
                queue.push(std::move(packet));
                return;
            }
            if (!video || held.empty()) {
                held.push_back(std::move(packet));
                return;
            }
            retime_from_successor(input, *held.front(), *packet);
            flush(queue);
            done = true;
        }
        queue.push(std::move(packet));
    }

    template <typename Queue>
    void flush(Queue&& queue)
    {
        for (std::shared_ptr<AVPacketWrapper>& packet : held) {
            queue.push(std::move(packet));
        }
        held.clear();
    }

private:
    const InputWrapper& input;
    bool done;
    std::vector<std::shared_ptr<AVPacketWrapper>> held;
};

#endif
