#include "codec/sound_frame.h"

int opus_packet_samples(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const int config = data[0] >> 3;
    // Per frame, in tenths of a millisecond: SILK, then hybrid, then CELT configurations.
    static const int kSilk[] = {100, 200, 400, 600};
    static const int kHybrid[] = {100, 200};
    static const int kCelt[] = {25, 50, 100, 200};
    const int tenths = config < 12 ? kSilk[config % 4] : config < 16 ? kHybrid[config % 2] : kCelt[config % 4];
    int frames = 0;
    switch (data[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default: frames = size > 1 ? data[1] & 0x3f : 0; break;
    }
    return frames * tenths * 48 / 10;
}

int aac_frame_samples(const std::vector<uint8_t>& config)
{
    if (config.size() < 2) {
        return 1024;
    }
    // 5 bits of object type (31: 6 more), 4 of sampling frequency index (15: 24 more), 4 of
    // channel configuration, then the frame length flag.
    if ((config[0] >> 3) == 31) {
        return 1024;  // an extended object type: not one our cameras send
    }
    const int frequencyIndex = ((config[0] & 0x07) << 1) | (config[1] >> 7);
    size_t bit = 5 + 4 + (frequencyIndex == 15 ? 24 : 0) + 4;
    if (bit / 8 >= config.size()) {
        return 1024;
    }
    const bool shortFrames = (config[bit / 8] >> (7 - bit % 8)) & 1;
    return shortFrames ? 960 : 1024;
}
