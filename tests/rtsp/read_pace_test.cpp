// The pause between reads: the longest one for a camera of ordinary rate, shorter as the
// bytes come faster, so that what gathers stays within bounds.
#include <gtest/gtest.h>

#include <cstdint>

#include "rtsp/read_pace.h"

namespace {

struct PaceCase {
    const char* name;
    size_t bytes;
    int64_t sinceUs;
    int pauseMs;
};

TEST(ReadPace, PauseFollowsTheRate)
{
    const rtsp::ReadPace pace;  // 100 ms at most, 32 KiB to gather
    const PaceCase cases[] = {
        {"2 Mbit/s: the longest pause", 25000, 100000, 100},
        {"nothing read", 0, 100000, 100},
        {"no time passed", 5000, 0, 100},
        {"8 Mbit/s: 1 kB a millisecond", 100000, 100000, 32},
        {"a keyframe's burst right after a read", 200000, 1000, 0},
        {"exactly the bytes to gather in the longest pause", 32768, 100000, 100},
        {"a read larger than memory could hold", SIZE_MAX, 1, 0},
        {"a read after a long silence", 100, INT64_MAX, 100},
    };
    for (const PaceCase& c : cases) {
        EXPECT_EQ(rtsp::read_pause_ms(pace, c.bytes, c.sinceUs), c.pauseMs) << c.name;
    }
}

TEST(ReadPace, NoLongestPauseMeansNoPause)
{
    rtsp::ReadPace pace;
    pace.longestPauseMs = 0;
    EXPECT_EQ(rtsp::read_pause_ms(pace, 100, 100000), 0);
}

}  // namespace
