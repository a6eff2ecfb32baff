/*
 * Hands out the current wait and stores the doubled one for the next call, so quick failures get
 * 1, 2, 4, 8, 16, 30, 30 s.
 */
#include "restart_backoff.h"

#include <algorithm>

constexpr std::chrono::seconds RestartBackoff::kFirst;
// std::min takes kCap by reference, which before C++17 needs this definition outside the class.
constexpr std::chrono::seconds RestartBackoff::kCap;
constexpr std::chrono::seconds RestartBackoff::kHealthyRun;

std::chrono::seconds RestartBackoff::next(std::chrono::steady_clock::duration ran)
{
    if (ran >= kHealthyRun) {
        delay = kFirst;
    }
    const std::chrono::seconds now = delay;
    delay = std::min(delay * 2, kCap);
    return now;
}
