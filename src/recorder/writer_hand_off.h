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
#include "recorder/threadsafe_queue_with_lock_wait.h"
#include "vodevidedazod.h"

class WriterHandOff {
public:
    WriterHandOff(threadsafe_queue_with_lock_wait<AVPacketWrapper>& queue, const std::atomic<bool>& decidingCut,
                  int32_t videoIndex)
        : queue(queue), decidingCut(decidingCut), videoIndex(videoIndex)
    {
    }

    void push(std::shared_ptr<AVPacketWrapper> packet)
    {
        const bool wake = !packet || ++unannounced >= kMaxUnannounced ||
                          decidingCut.load(std::memory_order_relaxed) ||
                          packet_is_video_keyframe(*packet, videoIndex);
        if (wake) {
            unannounced = 0;
        }
        queue.push(std::move(packet), wake);
    }

private:
    static constexpr int kMaxUnannounced = 16;

    threadsafe_queue_with_lock_wait<AVPacketWrapper>& queue;
    const std::atomic<bool>& decidingCut;
    const int32_t videoIndex;
    int unannounced = 0;
};

#endif
