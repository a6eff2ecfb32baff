/*
 * Hands out a payload bit by bit: the readers all go through bit(), which has next_byte() load
 * another payload byte once the current one is used up.
 */
#include "codec/rbsp_bits.h"

bool RbspBits::next_byte()
{
    while (position < size) {
        const uint8_t byte = data[position++];
        if (zeros >= 2 && byte == 3) {
            zeros = 0;  // emulation prevention: not part of the payload
            continue;
        }
        if (zeros >= 2 && byte <= 1) {
            break;  // a start code: the unit ended before it
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        current = byte;
        left = 8;
        return true;
    }
    // bit() ignores the result, so a failed load must also leave eight zero bits to hand out; with
    // left at 0, --left would wrap.
    position = size;
    overrun = true;
    current = 0;
    left = 8;
    return false;
}

uint32_t RbspBits::bit()
{
    if (left == 0) {
        next_byte();
    }
    --left;
    return (current >> left) & 1;
}

uint32_t RbspBits::bits(unsigned count)
{
    uint32_t value = 0;
    for (unsigned i = 0; i < count; ++i) {
        value = value << 1 | bit();
    }
    return value;
}

void RbspBits::skip(unsigned count)
{
    for (unsigned i = 0; i < count && !overrun; ++i) {
        bit();
    }
}

uint32_t RbspBits::ue()
{
    unsigned leadingZeros = 0;
    while (bit() == 0) {
        if (overrun || ++leadingZeros > 31) {
            overrun = true;
            return 0;
        }
    }
    if (leadingZeros == 0) {
        return 0;
    }
    // The bits 0001101 have three leading zeros and give 8 - 1 + 5 = 12.
    return (uint32_t{1} << leadingZeros) - 1 + bits(leadingZeros);
}

int32_t RbspBits::se()
{
    const uint32_t code = ue();
    // Codes 1, 2, 3 and 4 give 1, -1, 2 and -2.
    const int32_t magnitude = static_cast<int32_t>((code + 1) / 2);
    return (code & 1) ? magnitude : -magnitude;
}
