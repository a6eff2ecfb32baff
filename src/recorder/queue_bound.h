// The most a recording keeps queued for its writer. A disk slower than the camera makes the
// queue grow by the difference, and over hours that would take the host's memory. Past the
// bound whole GOPs are dropped as they arrive, from a keyframe to the next one at which the
// queue is back under the bound, so what is written still decodes; each such episode is
// counted and printed once, with the span of video it lost, and reported as "dropped".
//
// The bound: 30 s of video or 32 MiB, whichever comes first. 30 s rides out a disk that
// pauses (a journal commit, a network share failing over) without losing a frame; 32 MiB
// holds those 30 s up to about 8 Mbit/s and keeps a hundred cameras on one slow disk within
// a few GiB.
#ifndef VDZ_RECORDER_QUEUE_BOUND_H
#define VDZ_RECORDER_QUEUE_BOUND_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "recorder/loss_reports.h"
#include "recorder/writer_hand_off.h"
#include "vodevidedazod.h"

class QueueBound {
public:
    static constexpr int64_t kMaxBytes = 32 * 1024 * 1024;
    static constexpr int64_t kMaxMicros = 30 * 1000 * 1000;

    // losses, when given, must outlive the bound.
    explicit QueueBound(WriterHandOff& handOff, int64_t maxBytes = kMaxBytes, int64_t maxMicros = kMaxMicros,
                        const LossReports* losses = nullptr)
        : handOff(handOff), maxBytes(maxBytes), maxMicros(maxMicros), losses(losses)
    {
    }

    // Reader side, once the input is probed.
    void follow(const InputWrapper& input);
    // Reader side: queues the packet for the writer, or drops it.
    void push(std::shared_ptr<AVPacketWrapper> packet);
    // Reader side, when reading is over: prints an episode still going on.
    void close();

    // Writer side: a packet left the queue.
    void taken(const AVPacketWrapper& packet, int32_t videoIndex);

private:
    bool over();
    void endEpisode(int64_t resumedAtMicros);

    WriterHandOff& handOff;
    const int64_t maxBytes;
    const int64_t maxMicros;
    const LossReports* losses;
    const InputWrapper* input = nullptr;
    int32_t videoIndex = -1;

    // Shared: what the queue holds, and the dts of the last video packet the writer took.
    static constexpr int64_t kUnknown = INT64_MIN;  // as kNoTimestamp
    std::atomic<int64_t> queuedBytes{0};
    std::atomic<int64_t> takenDts{kUnknown};

    // Reader only.
    int64_t oldestQueuedMicros = kUnknown;
    int64_t lastQueuedMicros = kUnknown;
    bool dropping = false;
    int64_t droppedPackets = 0;
    int64_t droppedFromMicros = kUnknown;
    int64_t droppedToMicros = kUnknown;
    // Spans dropped so far, and where the frames after each resume: the writer's position
    // is mapped past the gaps it has gone by.
    struct Gap {
        int64_t resumedAt;
        int64_t totalBefore;  // every span dropped up to and including this one
    };
    std::deque<Gap> gaps;
    int64_t droppedMicros = 0;
    int64_t gapsBehindWriter = 0;
};

#endif
