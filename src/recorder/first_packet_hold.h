// The first video packets of a live connection can come without timestamps, or with those of
// a later frame; held until a packet with a dts shows where they belong, they can start a
// file at 0.
#ifndef VDZ_RECORDER_FIRST_PACKET_HOLD_H
#define VDZ_RECORDER_FIRST_PACKET_HOLD_H

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "media/packet_info.h"
#include "vodevidedazod.h"

// Holds the first video packets, with whatever follows them, until a video packet with a dts
// shows where they belong. A stream that never gives one is passed on as it is after a while.
class FirstVideoPacketHold {
public:
    explicit FirstVideoPacketHold(const InputWrapper& input) : input(input), done(input.videoIndex < 0) {}

    // Passes on the packet read, or holds it; queue receives packets in reading order.
    template <typename Queue>
    void take(std::shared_ptr<AVPacketWrapper> packet, Queue&& queue)
    {
        if (!done) {
            const bool video = packet_stream(*packet) == input.videoIndex;
            if (!video && video_held.empty()) {
                queue.push(std::move(packet));
                return;
            }
            if (video) {
                video_held.push_back(packet.get());
            }
            held.push_back(std::move(packet));
            const bool placed = video && video_held.size() > 1 && packet_has_dts(*video_held.back());
            if (!placed && video_held.size() < kMaxHeldVideo) {
                return;
            }
            if (placed) {
                retime_leading_packets(input, video_held.data(), video_held.size());
            }
            flush(queue);
            done = true;
            return;
        }
        queue.push(std::move(packet));
    }

    template <typename Queue>
    void flush(Queue&& queue)
    {
        video_held.clear();
        for (std::shared_ptr<AVPacketWrapper>& packet : held) {
            queue.push(std::move(packet));
        }
        held.clear();
    }

private:
    // Beyond the longest reordering delay libavformat fills in.
    static constexpr size_t kMaxHeldVideo = 32;

    const InputWrapper& input;
    bool done;
    std::vector<std::shared_ptr<AVPacketWrapper>> held;
    std::vector<AVPacketWrapper*> video_held;
};

#endif
