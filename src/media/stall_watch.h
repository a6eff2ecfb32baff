// Gives up on an input that has gone silent, and stays given up. FFmpeg's socket time-out
// alone ends one wait: after it, the parser still hands over the frame it held, and the next
// read waits the whole time-out again, so a stall cost two or three time-outs. It also ends a
// wait as soon as the recording is told to stop, so a stop does not sit out a stalled read.
#ifndef VDZ_MEDIA_STALL_WATCH_H
#define VDZ_MEDIA_STALL_WATCH_H

#include <atomic>
#include <cstdint>

#include "media/input_address.h"
#include "media/save_mp4_input.h"
#include "vodevidedazod.h"

class StallWatch {
public:
    StallWatch() = default;
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;

    // Before the input is opened, with its options set: the limit is the input's socket
    // time-out (no limit without one). The input is opened with callback(), and the watch
    // must outlive its context.
    void watch(const InputWrapper& input, const std::atomic<bool>& stopFlag);
    AVIOInterruptCB callback() { return {&StallWatch::interrupt, this}; }
    // A packet arrived: the silence starts again from now.
    void progress();
    // The input has gone silent past the limit: reads end, after what FFmpeg still held.
    bool gaveUp() const { return stalled; }
    // Reading is over: from now on a stop no longer cuts FFmpeg short, so closing the input
    // can still say goodbye to the camera.
    void closing();
    // For a camera, after watch(): the RTSP demuxer follows redirects inside the open, with no
    // limit and to any address; the watch sees the context's address change at each one and
    // cuts the open short past `max` redirects or at one to an address that is not RTSP.
    void limitRedirects(int max);
    RedirectFollower::Refusal redirectRefusal() const { return redirects.refusal(); }

private:
    static int interrupt(void* watch);

    int64_t limitUs = 0;
    std::atomic<int64_t> since{0};
    // Opening and probing hand over no packet, so until the first one they get twice the time.
    std::atomic<bool> reading{false};
    std::atomic<bool> stalled{false};
    const std::atomic<bool>* stop = nullptr;
    std::atomic<bool> closed{false};
    // Only the reader thread, which opens the input, asks about redirects.
    const InputWrapper* input = nullptr;
    bool watchingRedirects = false;
    RedirectFollower redirects{0};
};

#endif
