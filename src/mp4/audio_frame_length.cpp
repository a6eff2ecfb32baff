/*
 * Works out the length of one AAC frame by descending from the stsd's first entry to its esds box,
 * through the nested MPEG-4 descriptors to the AudioSpecificConfig, and reading that bit by bit.
 * The sampling rate and the frame-length flag found there give the duration, scaled to the track's
 * timescale. Each step checks its bounds, and whatever does not fit or is not understood ends in
 * -1.
 */
#include "mp4/audio_frame_length.h"

#include "mp4/boxes.h"

namespace {

// Indexed by the 4-bit rate index of the AudioSpecificConfig, so the order matters.
constexpr uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};

struct Bits {
    const unsigned char* p;
    size_t size;
    size_t at = 0;  // in bits

    // Takes n bits, the highest bit of each byte first. On false the data ran out, and out holds
    // only the bits read so far.
    bool read(int n, uint32_t& out)
    {
        out = 0;
        for (int i = 0; i < n; ++i, ++at) {
            if (at / 8 >= size) {
                return false;
            }
            out = (out << 1) | ((p[at / 8] >> (7 - at % 8)) & 1);
        }
        return true;
    }
};

// An MPEG-4 descriptor's tag and length at p[at]; at is moved to its payload.
bool descriptor(const unsigned char* p, size_t size, size_t& at, uint32_t& tag, size_t& length)
{
    if (at >= size) {
        return false;
    }
    tag = p[at++];
    length = 0;
    // The length comes 7 bits a byte, the top bit saying that another follows: 80 80 80 22 (hex)
    // is 34. A fourth byte that still promises more is refused.
    for (int i = 0; i < 4; ++i) {
        if (at >= size) {
            return false;
        }
        const unsigned char b = p[at++];
        length = (length << 7) | (b & 0x7f);
        if (!(b & 0x80)) {
            return at + length <= size;
        }
    }
    return false;
}

// The AudioSpecificConfig inside an esds payload.
bool audio_specific_config(const unsigned char* p, size_t size, const unsigned char*& config, size_t& length)
{
    size_t at = 4;  // version and flags
    uint32_t tag = 0;
    if (!descriptor(p, size, at, tag, length) || tag != 3 || at + 3 > size) {
        return false;
    }
    const unsigned char flags = p[at + 2];
    at += 3;
    // These three flags announce optional fields before the next descriptor: two bytes, a string
    // led by its length, and two bytes again.
    if (flags & 0x80) {
        at += 2;
    }
    if (flags & 0x40) {
        if (at >= size) {
            return false;
        }
        at += 1 + p[at];
    }
    if (flags & 0x20) {
        at += 2;
    }
    if (!descriptor(p, size, at, tag, length) || tag != 4 || length < 13 || p[at] != 0x40) {
        return false;  // 0x40: MPEG-4 audio
    }
    // The 13 fixed bytes of this descriptor come before the nested one; the length test above
    // ensured they are there.
    at += 13;
    if (!descriptor(p, size, at, tag, length) || tag != 5) {
        return false;
    }
    config = p + at;
    return true;
}

}  // namespace

int64_t audio_frame_length(const unsigned char* stsd, size_t size, uint32_t timescale)
{
    Box entry, esds;
    // version and flags, entry count; then the entry: 28 bytes of AudioSampleEntry (version 0).
    if (size < 8 || timescale == 0 || !box_in(stsd, size, 8, entry) || !is(entry, "mp4a") ||
        entry.end - entry.payload < 28 || stsd[entry.payload + 8] != 0 || stsd[entry.payload + 9] != 0) {
        return -1;
    }
    const unsigned char* children = stsd + entry.payload + 28;
    const size_t childrenSize = static_cast<size_t>(entry.end - entry.payload - 28);
    const bool found = find_box(children, childrenSize, "esds", esds);
    const unsigned char* config = nullptr;
    size_t length = 0;
    if (!found || !audio_specific_config(children + esds.payload, static_cast<size_t>(esds.end - esds.payload),
                                         config, length)) {
        return -1;
    }
    Bits bits{config, length};
    uint32_t type = 0, rateIndex = 0, rate = 0, channels = 0, shortFrames = 0;
    // The bytes 12 10 (hex) read as type 2, rate index 4 (44100 Hz), 2 channels and a clear flag,
    // so 1024 samples. Type 31 is the escape to a longer type number.
    if (!bits.read(5, type) || type == 31 || !bits.read(4, rateIndex)) {
        return -1;
    }
    if (rateIndex == 15) {
        if (!bits.read(24, rate)) {
            return -1;
        }
    } else if (rateIndex < sizeof(kSampleRates) / sizeof(kSampleRates[0])) {
        // Indices 13 and 14 have no entry and leave rate at 0, which is refused below.
        rate = kSampleRates[rateIndex];
    }
    const bool fixedFrames = type == 1 || type == 2 || type == 3 || type == 4 || type == 6 || type == 7;
    if (rate == 0 || !fixedFrames || !bits.read(4, channels) || !bits.read(1, shortFrames)) {
        return -1;
    }
    const int64_t samples = shortFrames ? 960 : 1024;
    // Nearest, as a demuxer rescales a frame size into the stream's time base.
    return (samples * timescale + rate / 2) / rate;
}
