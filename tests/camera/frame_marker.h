/*
 * Frame-number marker that the test camera burns into the top-left corner of every
 * picture, so a test can decode any frame (live or from a recording) and tell which
 * camera frame it is.
 *
 * Layout: 24 solid blocks of 8x8 luma pixels, 12 columns by 2 rows (96x16 pixels at the
 * origin). Block i sits at column i % 12, row i / 12. A block is white (235) for a one
 * bit and black (16) for a zero bit.
 *   blocks 0..19   the frame number, most significant bit first (wraps at 2^20)
 *   blocks 20..23  check nibble: XOR of the five nibbles of the number, XOR 0xA
 * The check keeps a grey, black or half-decoded picture from reading as a number.
 * A reader averages the inner 4x4 pixels of each block (the edges are where the
 * encoder smears the block into its surroundings) and thresholds at 128.
 */
#ifndef VDZ_TESTS_FRAME_MARKER_H
#define VDZ_TESTS_FRAME_MARKER_H

#include <stdint.h>

#define VDZ_MARKER_BLOCK 8
#define VDZ_MARKER_COLUMNS 12
#define VDZ_MARKER_ROWS 2
#define VDZ_MARKER_WIDTH (VDZ_MARKER_BLOCK * VDZ_MARKER_COLUMNS)
#define VDZ_MARKER_HEIGHT (VDZ_MARKER_BLOCK * VDZ_MARKER_ROWS)
#define VDZ_MARKER_VALUE_BITS 20
#define VDZ_MARKER_CHECK_BITS 4
#define VDZ_MARKER_MODULO (1u << VDZ_MARKER_VALUE_BITS)
#define VDZ_MARKER_BLACK 16
#define VDZ_MARKER_WHITE 235

/* Results of vdz_marker_read other than a frame number. */
#define VDZ_MARKER_TOO_SMALL (-1)
#define VDZ_MARKER_INVALID (-2)

#ifdef __cplusplus
extern "C" {
#endif

static inline uint32_t vdz_marker_check(uint32_t value)
{
    uint32_t check = 0xA;
    int shift;
    for (shift = 0; shift < VDZ_MARKER_VALUE_BITS; shift += 4) {
        check ^= (value >> shift) & 0xF;
    }
    return check;
}

/* The 24-bit word that the blocks show, block 0 being its most significant bit. */
static inline uint32_t vdz_marker_word(uint32_t frame_number)
{
    uint32_t value = frame_number % VDZ_MARKER_MODULO;
    return (value << VDZ_MARKER_CHECK_BITS) | vdz_marker_check(value);
}

/* Draws frame_number (modulo 2^20) into an 8-bit luma plane. Returns 0, or
 * VDZ_MARKER_TOO_SMALL (drawing nothing) if the picture cannot hold the marker. */
static inline int vdz_marker_draw(uint8_t *luma, int linesize, int width, int height,
                                  uint32_t frame_number)
{
    const int bits = VDZ_MARKER_VALUE_BITS + VDZ_MARKER_CHECK_BITS;
    uint32_t word;
    int i, y, x;
    if (!luma || width < VDZ_MARKER_WIDTH || height < VDZ_MARKER_HEIGHT) {
        return VDZ_MARKER_TOO_SMALL;
    }
    word = vdz_marker_word(frame_number);
    for (i = 0; i < bits; i++) {
        const uint8_t shade =
            ((word >> (bits - 1 - i)) & 1u) ? VDZ_MARKER_WHITE : VDZ_MARKER_BLACK;
        const int x0 = (i % VDZ_MARKER_COLUMNS) * VDZ_MARKER_BLOCK;
        const int y0 = (i / VDZ_MARKER_COLUMNS) * VDZ_MARKER_BLOCK;
        for (y = y0; y < y0 + VDZ_MARKER_BLOCK; y++) {
            uint8_t *row = luma + (intptr_t)y * linesize;
            for (x = x0; x < x0 + VDZ_MARKER_BLOCK; x++) {
                row[x] = shade;
            }
        }
    }
    return 0;
}

/* Reads the marker back from a decoded luma plane. Returns the frame number
 * (0 .. 2^20-1), VDZ_MARKER_TOO_SMALL if the picture cannot hold a marker, or
 * VDZ_MARKER_INVALID if the check bits do not match. */
static inline int32_t vdz_marker_read(const uint8_t *luma, int linesize, int width,
                                      int height)
{
    const int bits = VDZ_MARKER_VALUE_BITS + VDZ_MARKER_CHECK_BITS;
    const int inset = VDZ_MARKER_BLOCK / 4;
    const int inner = VDZ_MARKER_BLOCK - 2 * inset;
    uint32_t word = 0, value;
    int i, y, x;
    if (!luma || width < VDZ_MARKER_WIDTH || height < VDZ_MARKER_HEIGHT) {
        return VDZ_MARKER_TOO_SMALL;
    }
    for (i = 0; i < bits; i++) {
        const int x0 = (i % VDZ_MARKER_COLUMNS) * VDZ_MARKER_BLOCK + inset;
        const int y0 = (i / VDZ_MARKER_COLUMNS) * VDZ_MARKER_BLOCK + inset;
        unsigned sum = 0;
        for (y = y0; y < y0 + inner; y++) {
            const uint8_t *row = luma + (intptr_t)y * linesize;
            for (x = x0; x < x0 + inner; x++) {
                sum += row[x];
            }
        }
        word = (word << 1) | (sum >= 128u * (unsigned)(inner * inner) ? 1u : 0u);
    }
    value = word >> VDZ_MARKER_CHECK_BITS;
    if ((word & 0xFu) != vdz_marker_check(value)) {
        return VDZ_MARKER_INVALID;
    }
    return (int32_t)value;
}

#ifdef __cplusplus
}
#endif

#endif
