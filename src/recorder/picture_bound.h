// The most one coded picture of a stream may take. A picture whose end never comes (a
// fragmented unit that never ends, a fragment whose start was lost taken for a beginning)
// would otherwise grow at the stream's bitrate, outside the queue's bound, and be written
// at last as one "keyframe" that shows nothing right.
#ifndef VDZ_RECORDER_PICTURE_BOUND_H
#define VDZ_RECORDER_PICTURE_BOUND_H

#include <algorithm>
#include <cstdint>

class PictureBound {
public:
    // A keyframe may well be a few times the largest before it (a scene that changes, a
    // light switched on); a stream with tiny pictures still gets a megabyte.
    static constexpr int64_t kFactor = 8;
    static constexpr int64_t kMinBytes = 1 << 20;
    static constexpr int64_t kMaxBytes = 8 << 20;
    // What the parser hands over once the input has gone silent is one picture it held: as
    // large as the stream's pictures, not the seconds of bytes of a unit that never ended.
    static constexpr int64_t kStalledFactor = 2;

    int64_t limit(bool stalled) const
    {
        if (stalled && largest > 0) {
            return kStalledFactor * largest;
        }
        return std::min(kMaxBytes, std::max(kMinBytes, kFactor * largest));
    }
    bool allows(int64_t bytes, bool stalled) const { return bytes <= limit(stalled); }
    // A picture passed on.
    void passed(int64_t bytes) { largest = std::max(largest, bytes); }

private:
    int64_t largest = 0;
};

#endif
