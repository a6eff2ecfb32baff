/*
 * Decides for each packet read whether it joins the writer's queue. push() judges fullness through
 * over() at video keyframes and by bytes alone in between; once dropping starts, packets of all
 * streams go until a keyframe finds room, and endEpisode() then books the lost span. Reader and
 * writer share two atomics, through which taken() tells the reader how far the writer has come.
 * The bound applies only after follow() has been called.
 */
#include "recorder/queue_bound.h"

#include <cstdio>
#include <utility>

#include "media/media_message.h"
#include "media/packet_info.h"

namespace {

// Within a GOP the seconds bound waits for the next keyframe; the bytes may overshoot by
// this factor before the rest of the GOP goes too (a camera with very long GOPs).
constexpr int64_t kBytesOvershoot = 2;

}  // namespace

void QueueBound::follow(const InputWrapper& in)
{
    input = &in;
    videoIndex = in.videoIndex;
}

void QueueBound::close()
{
    if (dropping) {
        // No keyframe ended the episode, so the last dropped video time serves as its end.
        endEpisode(droppedToMicros);
    }
}

// The video queued spans from the last frame the writer took to the last one queued, less
// the spans dropped in between.
bool QueueBound::over()
{
    if (queuedBytes.load(std::memory_order_relaxed) >= maxBytes) {
        return true;
    }
    const int64_t taken = stream_micros(*input, videoIndex, takenDts.load(std::memory_order_relaxed));
    // With 30 s to 50 s dropped and the last frame queued at 60 s, a writer at 25 s has 60 - 20 -
    // 25 = 15 s ahead of it. At 52 s the gap is behind it, its position counts as 32 s, and 8 s
    // remain.
    while (taken != kNoTimestamp && !gaps.empty() && gaps.front().resumedAt <= taken) {
        gapsBehindWriter = gaps.front().totalBefore;
        gaps.pop_front();
    }
    const int64_t oldest = taken != kNoTimestamp ? taken - gapsBehindWriter : oldestQueuedMicros;
    return lastQueuedMicros != kNoTimestamp && oldest != kNoTimestamp &&
           lastQueuedMicros - droppedMicros - oldest >= maxMicros;
}

void QueueBound::push(std::shared_ptr<AVPacketWrapper> packet)
{
    if (!packet || !input) {
        handOff.push(std::move(packet));
        return;
    }
    const bool video = packet_stream(*packet) == videoIndex;
    const int64_t micros = video ? stream_micros(*input, videoIndex, packet_dts(*packet)) : kNoTimestamp;
    if (packet_is_video_keyframe(*packet, videoIndex)) {
        const bool full = over();
        if (full && !dropping) {
            dropping = true;
            droppedFromMicros = micros;
        } else if (!full && dropping) {
            endEpisode(micros);
        }
    } else if (!dropping && queuedBytes.load(std::memory_order_relaxed) >= kBytesOvershoot * maxBytes) {
        // A packet of another stream can start this too; micros is then unknown, and the first
        // dropped video packet with a time sets the start.
        dropping = true;
        droppedFromMicros = micros;
    }
    if (dropping) {
        ++droppedPackets;
        if (micros != kNoTimestamp) {
            droppedFromMicros = droppedFromMicros == kNoTimestamp ? micros : droppedFromMicros;
            droppedToMicros = micros;
        }
        return;
    }
    // Added before the hand-off, since the writer may take the packet and subtract its size at
    // once.
    queuedBytes.fetch_add(packet_bytes(*packet), std::memory_order_relaxed);
    if (micros != kNoTimestamp) {
        oldestQueuedMicros = oldestQueuedMicros == kNoTimestamp ? micros : oldestQueuedMicros;
        lastQueuedMicros = micros;
    }
    handOff.push(std::move(packet));
}

void QueueBound::taken(const AVPacketWrapper& packet, int32_t index)
{
    // Must be the size the packet was pushed with, or the count drifts.
    queuedBytes.fetch_sub(packet_bytes(packet), std::memory_order_relaxed);
    const int64_t dts = packet_dts(packet);
    if (packet_stream(packet) == index && dts != kNoTimestamp) {
        takenDts.store(dts, std::memory_order_relaxed);
    }
}

void QueueBound::endEpisode(int64_t resumedAtMicros)
{
    const bool timed = droppedFromMicros != kNoTimestamp && resumedAtMicros != kNoTimestamp;
    const int64_t lost = timed ? resumedAtMicros - droppedFromMicros : 0;
    const double seconds = static_cast<double>(lost) / 1e6;
    // Added first, because the total stored with the gap includes its own span.
    droppedMicros += lost;
    gaps.push_back({resumedAtMicros, droppedMicros});
    media_message("Writing fell behind (more than %lld s or %lld MiB queued): dropped %lld packets, %.2f s of video\n",
                  static_cast<long long>(maxMicros / 1000000), static_cast<long long>(maxBytes >> 20),
                  static_cast<long long>(droppedPackets), seconds);
    if (losses) {
        char what[96];
        std::snprintf(what, sizeof what, ", %.2f s of video: writing fell behind", seconds);
        losses->report(kDroppedStatus, droppedPackets, what);
    }
    dropping = false;
    droppedPackets = 0;
    droppedFromMicros = kNoTimestamp;
    droppedToMicros = kNoTimestamp;
}
