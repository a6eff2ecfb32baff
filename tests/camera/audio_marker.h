/*
 * Block-number marker that the test camera puts into its sound, the counterpart of the
 * frame marker in the picture: a check can decode the audio of a recording and tell which
 * camera block each part of it is, so lost or repeated audio and the distance between
 * sound and picture can be measured after lossy coding.
 *
 * The sound is cut into blocks of one video frame period: block k covers the camera times
 * [k / fps, (k + 1) / fps), the time of picture k, on the same clock as the pictures.
 * Block k sounds two tones at once, as a telephone keypad does: a low one chosen by k % 16
 * and a high one by (k / 16) % 16, so the symbol repeats only every 256 blocks (10 s at
 * 25 fps). The 32 frequencies lie 80 Hz apart from 400 to 2880 Hz: inside the band that
 * G.711 carries, and at least 2.4 frequency bins apart in a block of 1/30 s.
 * A reader finds where the blocks begin by the alignment at which they sound purest, then
 * names each block by the strongest tone of each group.
 */
#ifndef VDZ_TESTS_AUDIO_MARKER_H
#define VDZ_TESTS_AUDIO_MARKER_H

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#define VDZ_AUDIO_MARKER_TONES 16
#define VDZ_AUDIO_MARKER_PERIOD (VDZ_AUDIO_MARKER_TONES * VDZ_AUDIO_MARKER_TONES)
#define VDZ_AUDIO_MARKER_LOWEST_HZ 400.0
#define VDZ_AUDIO_MARKER_STEP_HZ 80.0
#define VDZ_AUDIO_MARKER_AMPLITUDE 0.25 /* of each tone; full scale is 1 */
/* Shortest block that keeps the tones apart: 1/30 s. */
#define VDZ_AUDIO_MARKER_MAX_FPS 30

/* Below this a block is not one symbol: the reader is not aligned with it, or part of it
 * is missing or doubled. Clean blocks read above 0.9 through AAC, Opus and G.711. */
#define VDZ_AUDIO_MARKER_MIN_PURITY 0.7

#ifdef __cplusplus
extern "C" {
#endif

static inline double vdz_audio_marker_low_hz(uint32_t block)
{
    return VDZ_AUDIO_MARKER_LOWEST_HZ + VDZ_AUDIO_MARKER_STEP_HZ * (block % VDZ_AUDIO_MARKER_TONES);
}

static inline double vdz_audio_marker_high_hz(uint32_t block)
{
    return VDZ_AUDIO_MARKER_LOWEST_HZ +
           VDZ_AUDIO_MARKER_STEP_HZ *
               (VDZ_AUDIO_MARKER_TONES + (block / VDZ_AUDIO_MARKER_TONES) % VDZ_AUDIO_MARKER_TONES);
}

/* The block that sample number `sample` (counted on the camera clock from 0) belongs to. */
static inline uint64_t vdz_audio_marker_block(uint64_t sample, int rate, int fps)
{
    return sample * (uint64_t)fps / (uint64_t)rate;
}

/* Writes `count` samples from camera sample `first` on, as signed 16-bit. The phases
 * (two, in cycles) carry over from one call to the next so the tones run on without a
 * click at buffer edges. */
static inline void vdz_audio_marker_fill_s16(int16_t *out, size_t count, uint64_t first,
                                             int rate, int fps, double phase[2])
{
    const double two_pi = 6.283185307179586;
    size_t i;
    for (i = 0; i < count; i++) {
        const uint32_t block = (uint32_t)(vdz_audio_marker_block(first + i, rate, fps) %
                                          VDZ_AUDIO_MARKER_PERIOD);
        const double value = VDZ_AUDIO_MARKER_AMPLITUDE *
                             (sin(two_pi * phase[0]) + sin(two_pi * phase[1]));
        out[i] = (int16_t)lrint(value * 32767.0);
        phase[0] += vdz_audio_marker_low_hz(block) / rate;
        phase[1] += vdz_audio_marker_high_hz(block) / rate;
        phase[0] -= floor(phase[0]);
        phase[1] -= floor(phase[1]);
    }
}

/* Mean square of the tone of one frequency in n samples: the least-squares fit of a sine and
 * a cosine, so a tone of amplitude A reads A * A / 2 whatever its phase and however many
 * cycles fit in the block (a plain Goertzel power swings with the phase then, by the
 * tone's mirror image, as much as a misaligned block would change it). */
static inline double vdz_audio_marker_tone_power(const float *x, size_t n, double hz, double rate)
{
    const double w = 6.283185307179586 * hz / rate;
    const double step_c = cos(w), step_s = sin(w);
    double c = 1, s = 0, xc = 0, xs = 0, sum_c2, sum_s2, sum_cs, det, a, b, dn = (double)n;
    size_t i;
    if (n < 2 || fabs(step_s) < 1e-9) {
        return 0;
    }
    for (i = 0; i < n; i++) {
        const double next_c = c * step_c - s * step_s;
        xc += x[i] * c;
        xs += x[i] * s;
        s = s * step_c + c * step_s;
        c = next_c;
    }
    /* Sums of cos^2, sin^2 and sin cos over the block, from sum cos(2wi) and sum sin(2wi). */
    {
        const double k = sin(dn * w) / step_s;
        const double cos2 = k * cos((dn - 1) * w), sin2 = k * sin((dn - 1) * w);
        sum_c2 = dn / 2 + cos2 / 2;
        sum_s2 = dn / 2 - cos2 / 2;
        sum_cs = sin2 / 2;
    }
    det = sum_c2 * sum_s2 - sum_cs * sum_cs;
    if (det <= 0) {
        return 0;
    }
    a = (sum_s2 * xc - sum_cs * xs) / det;
    b = (sum_c2 * xs - sum_cs * xc) / det;
    return (a * xc + b * xs) / dn;
}

typedef struct {
    int symbol;    /* 0 .. VDZ_AUDIO_MARKER_PERIOD-1 */
    double purity; /* twice the weaker tone's share of the block's power, 0 .. about 1 */
} VdzAudioMarkerSymbol;

/* Names the n samples at x as one block. */
static inline VdzAudioMarkerSymbol vdz_audio_marker_read_block(const float *x, size_t n,
                                                               double rate)
{
    VdzAudioMarkerSymbol out = {0, 0};
    double best[2] = {0, 0}, mean_square = 0;
    int tone[2] = {0, 0}, group, i;
    size_t j;
    for (j = 0; j < n; j++) {
        mean_square += (double)x[j] * x[j];
    }
    if (n == 0 || mean_square <= 0) {
        return out;
    }
    mean_square /= (double)n;
    for (group = 0; group < 2; group++) {
        for (i = 0; i < VDZ_AUDIO_MARKER_TONES; i++) {
            const double hz = VDZ_AUDIO_MARKER_LOWEST_HZ +
                              VDZ_AUDIO_MARKER_STEP_HZ * (group * VDZ_AUDIO_MARKER_TONES + i);
            const double p = vdz_audio_marker_tone_power(x, n, hz, rate);
            if (p > best[group]) {
                best[group] = p;
                tone[group] = i;
            }
        }
    }
    out.symbol = tone[0] + VDZ_AUDIO_MARKER_TONES * tone[1];
    /* Each tone holds half of a clean block's power. The weaker one decides: the high tone
     * stays the same over 16 blocks, so a block taken half from its neighbour would still
     * sound its high tone whole. */
    out.purity = 2.0 * (best[0] < best[1] ? best[0] : best[1]) / mean_square;
    return out;
}

/* The block number congruent to `symbol` that lies nearest to `near`. */
static inline int64_t vdz_audio_marker_unwrap(int symbol, double near)
{
    const double period = VDZ_AUDIO_MARKER_PERIOD;
    const double turns = floor((near - symbol) / period + 0.5);
    return (int64_t)(turns * period) + symbol;
}

#ifdef __cplusplus
}
#endif

#endif
