// How the reader hands packets to the writer. Waking the writer for every packet costs more
// CPU than muxing it, so the reader wakes it only where it matters: for a video keyframe
// (it may end a file or begin one), for the end marker, for every packet while the writer is
// deciding a cut (past the segment length it examines each packet, and times a stall), and
// otherwise once every few packets, which bounds what waits unannounced.
#ifndef VDZ_RECORDER_WRITER_HAND_OFF_H
#define VDZ_RECORDER_WRITER_HAND_OFF_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "media/packet_info.h"
#include "recorder/recorder_types.h"

class WriterHandOff {
public:
    explicit WriterHandOff(PacketQueue& queue) : queue(queue) {}

    // Reader side, once the input is probed.
    void follow(int32_t index) { videoIndex = index; }

    void push(std::shared_ptr<AVPacketWrapper> packet)
    {
        const bool wake = !packet || ++unannounced >= kMaxUnannounced ||
                          deciding.load(std::memory_order_relaxed) ||
                          packet_is_video_keyframe(*packet, videoIndex);
        if (wake) {
            unannounced = 0;
        }
        queue.push(std::move(packet), wake);
    }

    // Writer side: while true, every packet wakes it.
    void decidingCut(bool now) { deciding.store(now, std::memory_order_relaxed); }
    // Writer side: its first file is open.
    void fileBegun() { begun.store(true, std::memory_order_relaxed); }

    // Reader side: whether the reader may let packets gather before it reads them. Not
    // before the first file nor while a cut is being decided: a file's date is the time its
    // first picture was written, so the picture that begins a file must come without delay.
    bool readsMayWait() const
    {
        return begun.load(std::memory_order_relaxed) && !deciding.load(std::memory_order_relaxed);
    }

private:
    static constexpr int kMaxUnannounced = 16;

    PacketQueue& queue;
    std::atomic<bool> deciding{false};
    std::atomic<bool> begun{false};
    int32_t videoIndex = -1;
    int unannounced = 0;
};

#endif
