/*
 * Finds where the marker blocks lie in decoded sound and reads a symbol from each.
 * read_audio_marker searches for the phase at which the blocks read purest, then stores an entry
 * for each whole block, and the track's methods work on that list. An index therefore counts block
 * lengths since the first block, which is why impure blocks are skipped over but stay in the list.
 * firstBlockNear yields the number of block 0, the value cameraSeconds takes as its first.
 */
#include "audio_marker_track.h"

#include <algorithm>
#include <cmath>

#include "camera/audio_marker.h"

namespace {

// Whole blocks that fit from `phase` on (a sample kept spare for rounding the starts).
int64_t wholeBlocks(size_t samples, double phase, double length)
{
    // For 4801 samples, phase 0 and length 1920 the room is 4800, which holds 2 whole blocks.
    const double room = static_cast<double>(samples) - 1 - phase;
    return room < length ? 0 : static_cast<int64_t>(std::floor(room / length));
}

// Each start is rounded from its exact position, so a fractional length adds up no error: with
// 1837.5, blocks 1 and 2 start at 1838 and 3675.
size_t blockStart(double phase, double length, int64_t block)
{
    return static_cast<size_t>(std::lround(phase + length * static_cast<double>(block)));
}

// How cleanly the blocks sound one symbol each when they are taken to begin at `phase`,
// judged on the same spread of them whatever the phase, past the first two (where a cut
// stream's decoder is still warming up): up to 24, fewer long ones (about a second of
// sound at 48 kHz, but at least 4).
double meanPurity(const std::vector<float>& samples, double rate, double length, double phase)
{
    // Passing the length as the phase allows for the latest possible start, so the count is the
    // same for each candidate and the reads stay inside the samples.
    const int64_t blocks = wholeBlocks(samples.size(), length, length);
    const int64_t skip = blocks > 4 ? 2 : 0;
    const int64_t spread = std::clamp<int64_t>(static_cast<int64_t>(48000 / length), 4, 24);
    const int64_t count = std::min<int64_t>(spread, blocks - skip);
    if (count <= 0) {
        return 0;
    }
    const size_t n = static_cast<size_t>(length);
    double sum = 0;
    for (int64_t i = 0; i < count; i++) {
        // With 102 blocks, 2 skipped and 24 read, the picks run 2, 6, 10 and so on up to 97.
        const int64_t block = skip + i * (blocks - skip) / count;
        sum += vdz_audio_marker_read_block(samples.data() + blockStart(phase, length, block), n, rate)
                   .purity;
    }
    return sum / static_cast<double>(count);
}

}  // namespace

int64_t AudioMarkerTrack::firstBlockNear(double near, int64_t from) const
{
    for (size_t i = 0; i < blocks.size(); i++) {
        if (blocks[i].firstSample >= from && blocks[i].purity >= VDZ_AUDIO_MARKER_MIN_PURITY) {
            // Block i is i blocks after block 0, so its symbol is unwrapped around near + i and i
            // is then taken off again.
            return vdz_audio_marker_unwrap(blocks[i].symbol, near + static_cast<double>(i)) -
                   static_cast<int64_t>(i);
        }
    }
    // Without a pure block the answer rests on block 0's symbol, however impure, or on 0 for an
    // empty track.
    return vdz_audio_marker_unwrap(blocks.empty() ? 0 : blocks[0].symbol, near);
}

double AudioMarkerTrack::cameraSeconds(double sample, int64_t first) const
{
    // With first 50, phase 100, blocks of 1920 samples and 25 fps, sample 2020 is at 51 / 25 =
    // 2.04 s.
    return (static_cast<double>(first) + (sample - phase) / blockSamples) / fps;
}

int AudioMarkerTrack::breaks(int64_t from) const
{
    int count = 0;
    const AudioMarkerBlock* previous = nullptr;
    size_t previousIndex = 0;
    for (size_t i = 0; i < blocks.size(); i++) {
        if (blocks[i].firstSample < from || blocks[i].purity < VDZ_AUDIO_MARKER_MIN_PURITY) {
            continue;
        }
        if (previous) {
            // The step includes the impure blocks passed over, so an unreadable stretch alone is
            // not a break.
            const int step = static_cast<int>(i - previousIndex);
            if ((previous->symbol + step) % VDZ_AUDIO_MARKER_PERIOD != blocks[i].symbol) {
                count++;
            }
        }
        // Moves on even after a break, so a single jump counts once.
        previous = &blocks[i];
        previousIndex = i;
    }
    return count;
}

int AudioMarkerTrack::impureFrom(int64_t from) const
{
    return static_cast<int>(std::count_if(blocks.begin(), blocks.end(), [&](const AudioMarkerBlock& b) {
        return b.firstSample >= from && b.purity < VDZ_AUDIO_MARKER_MIN_PURITY;
    }));
}

AudioMarkerTrack read_audio_marker(const std::vector<float>& samples, double rate, int fps)
{
    AudioMarkerTrack track;
    track.rate = rate;
    track.fps = fps;
    if (rate <= 0 || fps <= 0) {
        return track;
    }
    const double length = rate / fps;
    track.blockSamples = length;
    if (static_cast<double>(samples.size()) < 2 * length) {
        return track;
    }
    // Purity falls off on both sides of the true alignment: a coarse scan, then halving steps.
    const int coarse = 32;
    // Starting below zero makes phase 0 win the first comparison even when its purity is 0.
    double best = 0, bestPurity = -1;
    for (int i = 0; i < coarse; i++) {
        const double phase = length * i / coarse;
        const double purity = meanPurity(samples, rate, length, phase);
        if (purity > bestPurity) {
            best = phase;
            bestPurity = purity;
        }
    }
    // For a length of 1920 the steps are 30, 15, 7.5 and on down to 0.9375 samples.
    for (double step = length / coarse / 2; step >= 0.5; step /= 2) {
        for (double candidate : {best - step, best + step}) {
            // Alignment repeats every block length, so a candidate outside the range wraps round;
            // a negative phase would read before the first sample.
            const double phase = candidate < 0 ? candidate + length : candidate >= length ? candidate - length : candidate;
            const double purity = meanPurity(samples, rate, length, phase);
            if (purity > bestPurity) {
                best = phase;
                bestPurity = purity;
            }
        }
    }
    track.phase = best;
    const size_t n = static_cast<size_t>(length);
    const int64_t blocks = wholeBlocks(samples.size(), best, length);
    for (int64_t b = 0; b < blocks; b++) {
        const size_t start = blockStart(best, length, b);
        const VdzAudioMarkerSymbol symbol = vdz_audio_marker_read_block(samples.data() + start, n, rate);
        track.blocks.push_back({static_cast<int64_t>(start), symbol.symbol, symbol.purity});
    }
    return track;
}
