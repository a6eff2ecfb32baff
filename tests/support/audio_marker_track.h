// The audio marker (camera/audio_marker.h) read back from decoded sound: where its blocks
// begin, which block each is, and the camera time of any sample.
#ifndef VDZ_TESTS_AUDIO_MARKER_TRACK_H
#define VDZ_TESTS_AUDIO_MARKER_TRACK_H

#include <cstdint>
#include <vector>

struct AudioMarkerBlock {
    int64_t firstSample = 0;  // in the decoded sound
    int symbol = 0;           // block number modulo VDZ_AUDIO_MARKER_PERIOD
    double purity = 0;
};

struct AudioMarkerTrack {
    double rate = 0;
    int fps = 0;
    double blockSamples = 0;  // samples per block: rate / fps
    double phase = 0;         // the sample where the first whole block begins
    std::vector<AudioMarkerBlock> blocks;  // every whole block, in order

    bool empty() const { return blocks.empty(); }
    // The camera's block number of blocks[0], from the first pure block that begins at or
    // after sample `from`, taken as near as possible to `near` (a block number the caller
    // expects there, e.g. from the pictures).
    int64_t firstBlockNear(double near, int64_t from = 0) const;
    // Camera time in seconds of decoded sample `sample`, with blocks[0] being block `first`.
    double cameraSeconds(double sample, int64_t first) const;
    // Pure blocks from sample `from` on whose number does not follow the pure block before
    // them by one.
    int breaks(int64_t from = 0) const;
    // Blocks below VDZ_AUDIO_MARKER_MIN_PURITY that begin at or after sample `from`.
    int impureFrom(int64_t from) const;
};

// Finds the blocks in mono sound at `rate` samples per second, one block per frame of a
// video at `fps`. Sound shorter than two blocks gives an empty track.
AudioMarkerTrack read_audio_marker(const std::vector<float>& samples, double rate, int fps);

#endif
