#include "media/stall_watch.h"

#include <cstdlib>

#include "media/ffmpeg_compat.h"
#include "media/ffmpeg_setup.h"
#include "media/save_mp4_input.h"

#include <time.h>

namespace {

// FFmpeg asks the watch dozens of times per packet; the coarse clock is cheap to read and
// precise enough for a limit of seconds.
int64_t now_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

}  // namespace

int32_t StallWatch::open_and_probe(InputWrapper& input, const std::atomic<bool>& stopFlag)
{
    const AVDictionaryEntry* timeout = av_dict_get(input.options, media_socket_timeout_option(), nullptr, 0);
    limitUs = timeout ? std::strtoll(timeout->value, nullptr, 10) : 0;
    stop = &stopFlag;
    since = now_us();
    const AVIOInterruptCB callback{&StallWatch::interrupt, this};
    return open_and_probe_interruptible(&input, &callback);
}

void StallWatch::progress()
{
    since = now_us();
    reading = true;
}

void StallWatch::closing()
{
    closed = true;
}

int StallWatch::interrupt(void* opaque)
{
    StallWatch* watch = static_cast<StallWatch*>(opaque);
    if (watch->stalled || (!watch->closed && *watch->stop)) {
        return 1;
    }
    if (watch->limitUs <= 0) {
        return 0;
    }
    const int64_t limit = watch->reading ? watch->limitUs : 2 * watch->limitUs;
    if (now_us() - watch->since >= limit) {
        watch->stalled = true;
        return 1;
    }
    return 0;
}
