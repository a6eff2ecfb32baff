// The bits of a NAL unit's payload as a decoder reads them: emulation prevention bytes
// (00 00 03) skipped, the unit ending where a start code begins or the bytes do. Reading past
// the end gives zeros and marks the read as failed, so a header that lies cannot run over.
#ifndef VDZ_CODEC_RBSP_BITS_H
#define VDZ_CODEC_RBSP_BITS_H

#include <cstddef>
#include <cstdint>

class RbspBits {
public:
    // From the first byte after the NAL unit header.
    RbspBits(const uint8_t* data, size_t size) : data(data), size(size) {}

    uint32_t bit();
    uint32_t bits(unsigned count);  // up to 32
    void skip(unsigned count);
    uint32_t ue();  // Exp-Golomb, up to 2^32 - 2
    int32_t se();
    // Every read so far was within the unit.
    bool ok() const { return !overrun; }

private:
    bool next_byte();

    const uint8_t* data;
    size_t size;
    size_t position = 0;
    unsigned zeros = 0;  // zero bytes in a row before `position`
    uint32_t current = 0;
    unsigned left = 0;  // bits of `current` not yet read
    bool overrun = false;
};

#endif
