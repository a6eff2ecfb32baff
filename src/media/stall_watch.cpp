#include "media/stall_watch.h"

#include <cstdlib>

#include "media/ffmpeg_compat.h"
#include "media/ffmpeg_setup.h"
#include "media/media_message.h"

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

void StallWatch::watch(const InputWrapper& watched, const std::atomic<bool>& stopFlag)
{
    const AVDictionaryEntry* timeout = av_dict_get(watched.options, media_socket_timeout_option(), nullptr, 0);
    limitUs = timeout ? std::strtoll(timeout->value, nullptr, 10) : 0;
    stop = &stopFlag;
    input = &watched;
    since = now_us();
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

void StallWatch::limitRedirects(int max)
{
    redirects = RedirectFollower(max);
    watchingRedirects = true;
}

int StallWatch::interrupt(void* opaque)
{
    StallWatch* watch = static_cast<StallWatch*>(opaque);
    if (watch->stalled || (!watch->closed && *watch->stop)) {
        return 1;
    }
    // While the input opens, its record already holds the context being opened.
    const AVFormatContext* context = watch->input ? watch->input->fmtCtx : nullptr;
    if (watch->watchingRedirects && context && !watch->redirects.follow(context->url)) {
        return 1;
    }
    if (watch->limitUs <= 0) {
        return 0;
    }
    const int64_t limit = watch->reading ? watch->limitUs : 2 * watch->limitUs;
    if (now_us() - watch->since >= limit) {
        watch->stalled = true;
        // Said once, on the reader's thread: the read that fails next says nothing of why.
        media_message(watch->reading ? "Input stalled: nothing received for %lld s\n"
                                     : "Input did not answer within %lld s\n",
                      static_cast<long long>(limit / 1000000));
        return 1;
    }
    return 0;
}
