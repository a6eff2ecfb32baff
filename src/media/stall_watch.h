// Gives up on an input that has gone silent, and stays given up. FFmpeg's socket time-out
// alone ends one wait: after it, the parser still hands over the frame it held, and the next
// read waits the whole time-out again, so a stall cost two or three time-outs. It also ends a
// wait as soon as the recording is told to stop, so a stop does not sit out a stalled read.
#ifndef VDZ_MEDIA_STALL_WATCH_H
#define VDZ_MEDIA_STALL_WATCH_H

#include <atomic>
#include <cstdint>

#include "vodevidedazod.h"

class StallWatch {
public:
    StallWatch() = default;
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // With the input's options set: the limit is the input's socket time-out (no limit
    // without one). Opens and probes the input under the watch, which must outlive the
    // input's context.
    int32_t open_and_probe(InputWrapper& input, const std::atomic<bool>& stopFlag);
    // A packet arrived: the silence starts again from now.
    void progress();
    // Reading is over: from now on a stop no longer cuts FFmpeg short, so closing the input
    // can still say goodbye to the camera.
    void closing();

private:
    static int interrupt(void* watch);

    int64_t limitUs = 0;
    std::atomic<int64_t> since{0};
    // Opening and probing hand over no packet, so until the first one they get twice the time.
    std::atomic<bool> reading{false};
    std::atomic<bool> stalled{false};
    const std::atomic<bool>* stop = nullptr;
    std::atomic<bool> closed{false};
};

#endif
