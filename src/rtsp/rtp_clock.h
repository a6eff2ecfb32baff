// Per-stream RTP bookkeeping: timestamps unwrapped to 64 bits across the 2^32 wrap, and the
// sequence numbers' gaps counted (TCP loses nothing, so a gap is the server's own loss).
#ifndef VDZ_RTSP_RTP_CLOCK_H
#define VDZ_RTSP_RTP_CLOCK_H

#include <cstdint>

namespace rtsp {

class TimestampUnwrap {
public:
    // The first timestamp is taken as it is; each later one moves from the last by the
    // signed 32-bit difference, so it may go back a little (B-frames) or wrap forward.
    int64_t unwrap(uint32_t timestamp)
    {
        if (!started) {
            started = true;
            last = timestamp;
            extended = timestamp;
            return extended;
        }
        extended += static_cast<int32_t>(timestamp - last);
        last = timestamp;
        return extended;
    }

private:
    bool started = false;
    uint32_t last = 0;
    int64_t extended = 0;
};

class SequenceGaps {
public:
    enum class Verdict { Next, AfterGap, Stale };

    // Next: in order; AfterGap: packets went missing before it (counted in lost());
    // Stale: a repeat or an old one, to be dropped.
    Verdict note(uint16_t sequence)
    {
        if (!started) {
            started = true;
            expected = static_cast<uint16_t>(sequence + 1);
            return Verdict::Next;
        }
        const uint16_t ahead = static_cast<uint16_t>(sequence - expected);
        if (ahead >= 0x8000) {
            // A run of them is a sender that started its numbers afresh: follow it.
            if (++staleRun <= kStaleRunLimit) {
                ++staleCount;
                return Verdict::Stale;
            }
            staleRun = 0;
            expected = static_cast<uint16_t>(sequence + 1);
            ++gapCount;
            return Verdict::AfterGap;
        }
        staleRun = 0;
        expected = static_cast<uint16_t>(sequence + 1);
        if (ahead == 0) {
            return Verdict::Next;
        }
        lostCount += ahead;
        ++gapCount;
        return Verdict::AfterGap;
    }

    uint64_t lost() const { return lostCount; }
    uint64_t gaps() const { return gapCount; }
    uint64_t stale() const { return staleCount; }

private:
    static constexpr unsigned kStaleRunLimit = 16;

    bool started = false;
    uint16_t expected = 0;
    unsigned staleRun = 0;
    uint64_t lostCount = 0;
    uint64_t gapCount = 0;
    uint64_t staleCount = 0;
};

}  // namespace rtsp

#endif
