// The template's render loop in three forms that give the same bits:
//
//  - `render_scalar`: one frame after the other, one partial after the
//    other, exactly as the sound is defined. It is the baseline path and the
//    reference of the other form.
//  - `render_avx2`: the eight partials of a frame in the eight lanes of one
//    vector, and the mix of eight frames at a time in eight lanes.
//  - `render_avx512`: the phases as in `render_avx2`; the weights and bank
//    sums of two frames in one sixteen-lane register, and the mix of
//    sixteen frames at a time.
//
// The vector forms perform the same IEEE single-precision operations on the
// same operands as the scalar form, and group every sum the same way; they
// only do independent work side by side. Where two NaNs can meet in one
// operation, all forms fix which operand comes first (see "which NaN
// survives"), so that NaNs too come out with the same bits. Per frame:
//
//   phases   read each partial at its wrapped phase, then advance the phase
//            by its ratio times the frame's increment and wrap it. The eight
//            phases stay in one register for the whole block; this is the
//            only chain from frame to frame besides the two ramps. The
//            vector forms work the table's entries out (sine_entry8) rather
//            than read them.
//   weights  each partial times its weight in the bank (in the vector
//            forms, part of working the entry out).
//   mix      the two bank sums, the input, the quarter, the gain, the limit
//            and the quantiser. Four frames' weighted partials are
//            transposed within each 128-bit half, so that the sums run
//            down the columns in the scalar order; eight frames then share
//            each of the remaining operations (the AVX-512 form: two
//            frames per 128-bit lane set, sixteen frames per mix).
//   ramps    increment and level step after each frame, in scalar, as in
//            the scalar form.
//
// No form allocates, locks or calls anything but inline code, and none
// touches the floating-point control register. All must be
// compiled with -ffp-contract=off and without fast-math, like the plugin,
// so that no multiply and add fuse and no sum is regrouped.
//
// `output` is written and never read (as the interface requires), so it
// does not overlap `input`: the AVX2 form reads up to eight frames of input
// before it writes their output, the AVX-512 form up to sixteen.
#pragma once

#include "test_template_1_voice.h"

#include <support/simd_path.h>
#include <support/sine_table.h>

#include <immintrin.h>

#include <cstdint>

namespace torvu::plugins::test_template_1 {

// Frequency ratio of each partial: first bank on the harmonics 1..4, second
// bank on 1.5..4.5.
inline constexpr float partial_ratio[num_partials] = {1.0f, 2.0f, 3.0f, 4.0f,
                                                      1.5f, 2.5f, 3.5f, 4.5f};

// Weight of each partial within its bank: 1, 1/2, 1/4, 1/16. The first
// partial of a bank is added as it is.
inline constexpr float bank_weight[4] = {1.0f, 0.5f, 0.25f, 0.0625f};

// The two banks and the input are mixed down by a quarter.
inline constexpr float mix_scale = 0.25f;

// Limiter bounds: the floats nearest +-0.999. After the quantiser they come
// out as +-0.99899959564208984375.
inline constexpr float limit_hi = 0.999f;
inline constexpr float limit_lo = -0.999f;

// Adding and removing 10 rounds to a multiple of 2^-20 (the spacing of
// floats in [8, 16)), ties to even.
inline constexpr float quantise_offset = 10.0f;

// --- which NaN survives ----------------------------------------------------
//
// When both operands of an addition or a multiplication are NaN, the x86
// instruction returns its first source operand's NaN (quieted). C++ lets
// the compiler put either operand first, and it does not choose alike from
// one function, loop or optimisation level to the next. Four operations of
// the loop can meet two different NaNs: the phase plus its advance (a NaN
// phase and a NaN increment), the mix times the gain (NaN input and NaN
// level) and the two ramp steps. There the operand order is fixed by these
// helpers, in both loops, so that even the NaNs in the record and the output
// come out alike. The order is the one the plugin's loop has always been
// compiled to: the advance before the phase, the mix before the gain, the
// value before its step. Every other operation has at most one operand
// that can be NaN.

// a + b and a * b, a being the instruction's first source operand.
inline float add_a_first(float a, float b) {
#if defined(__AVX__)
    float r;
    __asm__("vaddss %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
#else
    __asm__("addss %1, %0" : "+x"(a) : "x"(b));
    return a;
#endif
}

inline float mul_a_first(float a, float b) {
#if defined(__AVX__)
    float r;
    __asm__("vmulss %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
#else
    __asm__("mulss %1, %0" : "+x"(a) : "x"(b));
    return a;
#endif
}

// --- baseline ---------------------------------------------------------------

// Additive render: eight truncated table sines in two banks, plus the input,
// mixed, doubled-level gain, hard limit, 2^-20 quantiser; mono to both
// channels. Reads input[k] (in_mono non-zero) or input[2k] of frame k.
inline void render_scalar(tpl_voice_s *v, int32_t in_mono, const float *input, float *output,
                          uint32_t num_frames) {
    using support::sine_lookup;
    using support::wrap_phase;
    if (num_frames == 0) return;

    const float inc_step = v->phase_inc_step;
    const float amp_step = v->amp_step;
    const uint32_t in_stride = in_mono != 0 ? 1u : 2u;
    float inc = v->phase_inc;
    float amp = v->amp_level;
    float phase[num_partials];
    for (int j = 0; j < num_partials; ++j) phase[j] = v->partial_phase[j];

    for (uint32_t k = 0; k < num_frames; ++k) {
        // input sample: every float, or the first of each pair
        const float x = input[k * in_stride];

        // read each partial at its stored phase, then advance it by its
        // multiple of this frame's increment
        float s[num_partials];
        for (int j = 0; j < num_partials; ++j) {
            const float p = phase[j];
            s[j] = sine_lookup(wrap_phase(p));
            phase[j] = wrap_phase(add_a_first(partial_ratio[j] * inc, p));
        }

        // first bank, weights 1, 1/2, 1/4, 1/16
        const float a = ((s[0] + s[1] * bank_weight[1]) + s[2] * bank_weight[2]) +
                        s[3] * bank_weight[3];
        // plus the input
        const float t = a + x;
        // second bank, same weights
        const float b = ((s[4] + s[5] * bank_weight[1]) + s[6] * bank_weight[2]) +
                        s[7] * bank_weight[3];
        // mix down by a quarter
        const float m = (b + t) * mix_scale;
        // gain: twice the level, so 0.5 is unity
        float y = mul_a_first(m, amp + amp);
        // hard limit just under full scale (NaN passes)
        if (y > limit_hi) y = limit_hi;
        if (y < limit_lo) y = limit_lo;
        // quantise to 2^-20, each operation rounded
        const float out = (y + quantise_offset) - quantise_offset;

        // same sample on both channels
        output[2 * k] = out;
        output[2 * k + 1] = out;

        // advance the ramps after the frame is formed
        inc = add_a_first(inc, inc_step);
        amp = add_a_first(amp, amp_step);
    }

    v->phase_inc = inc;
    v->amp_level = amp;
    for (int j = 0; j < num_partials; ++j) v->partial_phase[j] = phase[j];
}

// --- AVX2 -------------------------------------------------------------------

namespace avx2_detail {

#define TORVU_TPL_AVX2_INLINE TORVU_AVX2 inline __attribute__((always_inline))

// add_a_first and mul_a_first in VEX form, on one lane and on eight.
TORVU_TPL_AVX2_INLINE float add_a_first1(float a, float b) {
    float r;
    __asm__("vaddss %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

TORVU_TPL_AVX2_INLINE __m256 add_a_first8(__m256 a, __m256 b) {
    __m256 r;
    __asm__("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

TORVU_TPL_AVX2_INLINE __m256 mul_a_first8(__m256 a, __m256 b) {
    __m256 r;
    __asm__("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
}

// support::wrap_phase on eight lanes: both branches, chosen by the same
// ordered `x >= 0` (false for NaN, which takes the negative branch as in
// the scalar helper). Non-negative: x - trunc(x). Negative: n = -x (a flip
// of the sign bit, as the compiler negates a scalar), 1 - (n - trunc(n)).
// The truncating conversion gives INT_MIN for NaN and out-of-range lanes,
// like trunc_to_i32.
TORVU_TPL_AVX2_INLINE __m256 wrap_phase8(__m256 x) {
    const __m256 non_negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GE_OQ);
    const __m256 pos = _mm256_sub_ps(x, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(x)));
    const __m256 n = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 frac_n = _mm256_sub_ps(n, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(n)));
    const __m256 neg = _mm256_sub_ps(_mm256_set1_ps(1.0f), frac_n);
    return _mm256_blendv_ps(neg, pos, non_negative);
}

// The table's entry i (in [0, 16384)) on eight lanes, worked out from the
// integer recipe that built the table instead of read from it: a gather
// costs more here than these seventeen operations (see the README). The
// recipe folded into fewer steps, each exact in 32-bit integers:
//
//  - quarter: h = i mod 8192 reads C(h - 4096) for h >= 4096 and the mirror
//    C(4095 - h) below, so k = i & 4095 where bit 12 of i is set and
//    ~i & 4095 where it is clear; entries 8192 on are the same with the
//    sign bit flipped, which is bit 13 of i moved to bit 31.
//  - C(k): with x = 4k - 16384, (-x - 32768) * x = 16 * (2^24 - k^2), so
//    the parabola shifted right by 12 with its low four bits cleared is
//    16 * y16, y16 = (2^24 - k^2) >> 12, in [2, 4096]. Then
//    t = (16 * y16 * 14746) >> 16 = (y16 * 14746) >> 12, in [0, 14746], and
//    z = (((16 * y16 - 65536) * t) >> 16) + 16 * y16
//      = (((y16 - 4096) * t) >> 12) + 16 * y16.
//  - The three products have factors within 16 bits (k <= 4095, y16 <= 4096,
//    14746, y16 - 4096 >= -4094, t <= 14746) in the low half of each 32-bit
//    lane, and the high halves multiply to 0 (those of k, y16, t and the
//    constant are 0), so vpmaddwd gives each product exactly.
//  - z converts exactly and times 2^-16 is the entry, as in the recipe.
//    `scale` is 2^-16 times the partial's bank weight (1, 1/2, 1/4 or
//    1/16): a power of two, so z * scale is exactly the entry times the
//    weight, the product the other forms round (exactly) after the read.
//  - Only bits 0 to 13 of i count: i and i & 16383 give the same entry, so
//    the callers need not mask the index (the conversion's INT_MIN for NaN
//    reads entry 0, as masked).
//
// tests/test_template_1 compares every entry with the table.
TORVU_TPL_AVX2_INLINE __m256 sine_entry8(__m256i i, __m256 scale) {
    const __m256i odd_quarter = _mm256_srai_epi32(_mm256_slli_epi32(i, 19), 31);
    const __m256i k = _mm256_andnot_si256(_mm256_xor_si256(i, odd_quarter), _mm256_set1_epi32(4095));
    const __m256i y16 =
        _mm256_srai_epi32(_mm256_sub_epi32(_mm256_set1_epi32(1 << 24), _mm256_madd_epi16(k, k)), 12);
    const __m256i t = _mm256_srai_epi32(_mm256_madd_epi16(y16, _mm256_set1_epi32(14746)), 12);
    const __m256i dy = _mm256_sub_epi32(y16, _mm256_set1_epi32(4096));
    const __m256i z =
        _mm256_add_epi32(_mm256_srai_epi32(_mm256_madd_epi16(dy, t), 12), _mm256_slli_epi32(y16, 4));
    const __m256 c = _mm256_mul_ps(_mm256_cvtepi32_ps(z), scale);
    const __m256i sign = _mm256_and_si256(_mm256_slli_epi32(i, 18), _mm256_set1_epi32(INT32_MIN));
    return _mm256_xor_ps(c, _mm256_castsi256_ps(sign));
}

// support::sine_lookup on eight lanes, times the weights in `scale` (see
// sine_entry8): the table's entry at trunc(p * 16384) & 16383.
TORVU_TPL_AVX2_INLINE __m256 sine_lookup8(__m256 p, __m256 scale) {
    const __m256 scaled = _mm256_mul_ps(p, _mm256_set1_ps(float(support::sine_table_size)));
    return sine_entry8(_mm256_cvttps_epi32(scaled), scale);
}

// 2^-16 times each partial's bank weight, for sine_entry8: weights 1, 1/2,
// 1/4 and 1/16, the same in both banks.
TORVU_TPL_AVX2_INLINE __m256 entry_scale8() {
    constexpr float u = 1.0f / 65536.0f;
    return _mm256_setr_ps(bank_weight[0] * u, bank_weight[1] * u, bank_weight[2] * u, bank_weight[3] * u,
                          bank_weight[0] * u, bank_weight[1] * u, bank_weight[2] * u, bank_weight[3] * u);
}

// One frame of the partials: reads the eight sines at their phases, advances
// each phase by ratio * inc (the advance first, as in the scalar loop) and
// returns the sines times their bank weights (`scale`, see sine_entry8). The
// first weight of each bank is 1, and a table entry (always finite) times 1
// is the entry itself.
//
// `Unit` says that every phase lies in [0, 1] or is NaN, as every phase this
// loop stores does. The wrap before the table read then changes no entry:
// it leaves a phase in [0, 1) as it is, and 1.0 and NaN read entry 0 with
// or without it. So it is left out there.
template <bool Unit>
TORVU_TPL_AVX2_INLINE __m256 partials8(__m256 &phase, float inc, __m256 ratio, __m256 scale) {
    const __m256 s = sine_lookup8(Unit ? phase : wrap_phase8(phase), scale);
    const __m256 advance = _mm256_mul_ps(ratio, _mm256_set1_ps(inc));
    phase = wrap_phase8(add_a_first8(advance, phase));
    return s;
}

// Short steps. Where every phase lies in [0, 1] and every partial's advance
// ratio * inc in [-0, 0.75), the sum x = advance + phase lies in [-0, 1.75),
// so trunc(x) is 0 or 1 and the wrap's non-negative branch x - trunc(x) is
// x - 1 for x >= 1 and x - 0 = x below, where the full wrap chains two
// conversions, a subtraction and a blend behind the addition. That chain
// through the phases is the loop's only one from frame to frame, so it
// bounds the whole loop. The advance of the highest partial is at most
// 4.5 * inc (the rounded products keep their order), so a group of frames
// whose increments all lie in [-0, 0.75 / 4.5) (up to 8 kHz at 48 kHz) and
// whose phases start in [0, 1] takes the short steps; every other group
// the full wrap. Both give the same bits for such a group.
TORVU_TPL_AVX2_INLINE bool short_steps8(const float *incs, __m256 phase) {
    const __m256 i = _mm256_load_ps(incs);
    const __m256 top = _mm256_mul_ps(i, _mm256_set1_ps(partial_ratio[7]));
    const __m256 inc_ok = _mm256_and_ps(_mm256_cmp_ps(i, _mm256_setzero_ps(), _CMP_GE_OQ),
                                        _mm256_cmp_ps(top, _mm256_set1_ps(0.75f), _CMP_LT_OQ));
    const __m256 phase_ok = _mm256_and_ps(_mm256_cmp_ps(phase, _mm256_setzero_ps(), _CMP_GE_OQ),
                                          _mm256_cmp_ps(phase, _mm256_set1_ps(1.0f), _CMP_LE_OQ));
    return _mm256_movemask_ps(_mm256_and_ps(inc_ok, phase_ok)) == 0xff;
}

// The short wrap of x in [-0, 1.75) as the smaller of x and x - 1 read as
// unsigned integers: for x >= 1, x - 1 is exact, non-negative and below x,
// so its bits are smaller; for x < 1, x - 1 is negative, and a set sign bit
// makes it the larger (also against -0, whose bits are 2^31 alone). No
// compare and blend: the phases' chain from frame to frame is the addition,
// the subtraction and one integer minimum.
TORVU_TPL_AVX2_INLINE __m256 short_wrap8(__m256 x) {
    const __m256 x1 = _mm256_sub_ps(x, _mm256_set1_ps(1.0f));
    return _mm256_castsi256_ps(_mm256_min_epu32(_mm256_castps_si256(x), _mm256_castps_si256(x1)));
}

// One frame's phase step by the short wrap (see short_steps8).
TORVU_TPL_AVX2_INLINE __m256 short_step8(__m256 phase, float inc, __m256 ratio) {
    return short_wrap8(add_a_first8(_mm256_mul_ps(ratio, _mm256_set1_ps(inc)), phase));
}

// partials8 by short steps: the phases lie in [0, 1], so no wrap before
// the table read either.
TORVU_TPL_AVX2_INLINE __m256 partials8_short(__m256 &phase, float inc, __m256 ratio, __m256 scale) {
    const __m256 s = sine_lookup8(phase, scale);
    phase = short_step8(phase, inc, ratio);
    return s;
}

// Bank sums of four frames. r0..r3 hold the weighted partials of four
// consecutive frames (first bank in the low half, second in the high). The
// transpose within each half gives c_j = partial j of the four frames, so
// ((c0 + c1) + c2) + c3 is each frame's bank sum grouped as in the scalar
// form: low half the first bank's sums a, high half the second bank's b.
TORVU_TPL_AVX2_INLINE __m256 bank_sums4(__m256 r0, __m256 r1, __m256 r2, __m256 r3) {
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);  // r0[0] r1[0] r0[1] r1[1]
    const __m256 t1 = _mm256_unpacklo_ps(r2, r3);  // r2[0] r3[0] r2[1] r3[1]
    const __m256 t2 = _mm256_unpackhi_ps(r0, r1);  // r0[2] r1[2] r0[3] r1[3]
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);  // r2[2] r3[2] r2[3] r3[3]
    const __m256 c0 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 c1 = _mm256_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 c2 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 c3 = _mm256_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    return _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), c2), c3);
}

// The rest of the frame for eight frames at once, from the bank sums of
// frames 0..3 (q_lo) and 4..7 (q_hi), the input samples and the levels.
TORVU_TPL_AVX2_INLINE __m256 mix8(__m256 q_lo, __m256 q_hi, __m256 x, __m256 amp) {
    const __m256 a = _mm256_permute2f128_ps(q_lo, q_hi, 0x20);  // first bank, frames 0..7
    const __m256 b = _mm256_permute2f128_ps(q_lo, q_hi, 0x31);  // second bank
    // plus the input: t = a + x
    const __m256 t = _mm256_add_ps(a, x);
    // mix down by a quarter: m = (b + t) * 0.25
    const __m256 m = _mm256_mul_ps(_mm256_add_ps(b, t), _mm256_set1_ps(mix_scale));
    // gain: y = (amp + amp) * m, the mix first as in the scalar loop
    __m256 y = mul_a_first8(m, _mm256_add_ps(amp, amp));
    // hard limit: min(hi, y) is `y > hi ? hi : y` and max(lo, y) is
    // `y < lo ? lo : y`; both give y for NaN, so NaN passes
    y = _mm256_min_ps(_mm256_set1_ps(limit_hi), y);
    y = _mm256_max_ps(_mm256_set1_ps(limit_lo), y);
    // quantise to 2^-20: (y + 10) - 10
    const __m256 ten = _mm256_set1_ps(quantise_offset);
    return _mm256_sub_ps(_mm256_add_ps(y, ten), ten);
}

// Input samples of eight frames from `in` (frame 0's sample first). Stereo
// input: the first float of each pair, read without touching the unused
// second float of the last pair.
TORVU_TPL_AVX2_INLINE __m256 load_input8(const float *in, uint32_t in_stride) {
    if (in_stride == 1) return _mm256_loadu_ps(in);
    const __m256 lo = _mm256_loadu_ps(in);      // floats 0..7: frames 0..3 at 0, 2, 4, 6
    const __m256 hi = _mm256_loadu_ps(in + 7);  // floats 7..14: frames 4..7 at 1, 3, 5, 7
    // per half: lo[0] lo[2] hi[1] hi[3] -> frames 0 1 4 5 | 2 3 6 7
    const __m256 mixed = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm256_castpd_ps(
        _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Eight output samples to both channels: 16 floats, frame by frame.
TORVU_TPL_AVX2_INLINE void store_stereo8(float *out, __m256 o) {
    const __m256 lo = _mm256_unpacklo_ps(o, o);  // o0 o0 o1 o1 | o4 o4 o5 o5
    const __m256 hi = _mm256_unpackhi_ps(o, o);  // o2 o2 o3 o3 | o6 o6 o7 o7
    _mm256_storeu_ps(out, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(out + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

#undef TORVU_TPL_AVX2_INLINE

}  // namespace avx2_detail

template <bool Unit>
TORVU_AVX2 inline void render_avx2_lanes(tpl_voice_s *v, int32_t in_mono, const float *input,
                                         float *output, uint32_t num_frames) {
    using namespace avx2_detail;

    const float inc_step = v->phase_inc_step;
    const float amp_step = v->amp_step;
    const uint32_t in_stride = in_mono != 0 ? 1u : 2u;
    float inc = v->phase_inc;
    float amp = v->amp_level;
    __m256 phase = _mm256_loadu_ps(v->partial_phase);

    const __m256 ratio = _mm256_loadu_ps(partial_ratio);
    const __m256 scale = entry_scale8();

    // Whole groups of eight frames: the ramps' eight steps (each after its
    // frame, as in the scalar form), the partials frame by frame, by short
    // steps where the group allows them, then the mix of all eight.
    uint32_t k = 0;
    for (; num_frames - k >= 8; k += 8) {
        alignas(32) float incs[8];
        alignas(32) float level[8];
#pragma GCC unroll 8
        for (int f = 0; f < 8; ++f) {
            incs[f] = inc;
            level[f] = amp;
            inc = add_a_first1(inc, inc_step);
            amp = add_a_first1(amp, amp_step);
        }
        __m256 r[8];
        if (short_steps8(incs, phase)) {
#pragma GCC unroll 8
            for (int f = 0; f < 8; ++f) r[f] = partials8_short(phase, incs[f], ratio, scale);
        } else {
#pragma GCC unroll 8
            for (int f = 0; f < 8; ++f) r[f] = partials8<Unit>(phase, incs[f], ratio, scale);
        }
        const __m256 q_lo = bank_sums4(r[0], r[1], r[2], r[3]);
        const __m256 q_hi = bank_sums4(r[4], r[5], r[6], r[7]);
        const __m256 x = load_input8(input + size_t(k) * in_stride, in_stride);
        store_stereo8(output + 2 * size_t(k), mix8(q_lo, q_hi, x, _mm256_load_ps(level)));
    }

    // The last 1..7 frames: the same steps with the unused lanes at zero;
    // only the frames that exist read input or write output.
    const uint32_t rest = num_frames - k;
    if (rest != 0) {
        alignas(32) float level[8] = {};
        alignas(32) float x[8] = {};
        alignas(32) float o[8];
        __m256 r[8];
        for (int f = 0; f < 8; ++f) r[f] = _mm256_setzero_ps();
        for (uint32_t f = 0; f < rest; ++f) {
            x[f] = input[size_t(k + f) * in_stride];
            r[f] = partials8<Unit>(phase, inc, ratio, scale);
            level[f] = amp;
            inc = add_a_first1(inc, inc_step);
            amp = add_a_first1(amp, amp_step);
        }
        const __m256 q_lo = bank_sums4(r[0], r[1], r[2], r[3]);
        const __m256 q_hi = bank_sums4(r[4], r[5], r[6], r[7]);
        _mm256_store_ps(o, mix8(q_lo, q_hi, _mm256_load_ps(x), _mm256_load_ps(level)));
        for (uint32_t f = 0; f < rest; ++f) {
            output[2 * size_t(k + f)] = o[f];
            output[2 * size_t(k + f) + 1] = o[f];
        }
    }

    v->phase_inc = inc;
    v->amp_level = amp;
    _mm256_storeu_ps(v->partial_phase, phase);
}

// The same render as `render_scalar`, bit for bit, eight lanes wide. Call it
// only when support::cpu_has_avx2() holds.
TORVU_AVX2 inline void render_avx2(tpl_voice_s *v, int32_t in_mono, const float *input,
                                   float *output, uint32_t num_frames) {
    if (num_frames == 0) return;
    // Phases that the voice itself stored lie in [0, 1] or are NaN, and stay
    // so; any other starting phase takes the loop with every wrap.
    const __m256 phase = _mm256_loadu_ps(v->partial_phase);
    const __m256 outside = _mm256_or_ps(_mm256_cmp_ps(phase, _mm256_setzero_ps(), _CMP_LT_OQ),
                                        _mm256_cmp_ps(phase, _mm256_set1_ps(1.0f), _CMP_GT_OQ));
    if (_mm256_movemask_ps(outside) == 0)
        render_avx2_lanes<true>(v, in_mono, input, output, num_frames);
    else
        render_avx2_lanes<false>(v, in_mono, input, output, num_frames);
}

// --- AVX-512 ----------------------------------------------------------------

// g++ 12 warns about the deliberately undefined pass-through operand in
// its own AVX-512 intrinsics (_mm512_undefined_ps) wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace avx512_detail {

#define TORVU_TPL_AVX512_INLINE TORVU_AVX512 inline __attribute__((always_inline))

// mul_a_first on sixteen lanes, in EVEX form ("v": any of the 32 registers).
TORVU_TPL_AVX512_INLINE __m512 mul_a_first16(__m512 a, __m512 b) {
    __m512 r;
    __asm__("vmulps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
}

// add_a_first8 in EVEX form, any of the 32 registers.
TORVU_TPL_AVX512_INLINE __m256 add_a_first8v(__m256 a, __m256 b) {
    __m256 r;
    __asm__("vaddps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
}

// wrap_phase8 with a mask register for the choice: built for AVX-512, the
// compiler turns blendv's sign-bit selector into a compare into a mask
// first, one more step on the chain. short_step8k: short_step8 with the
// addition in EVEX form.
TORVU_TPL_AVX512_INLINE __m256 wrap_phase8k(__m256 x) {
    const __mmask8 non_negative = _mm256_cmp_ps_mask(x, _mm256_setzero_ps(), _CMP_GE_OQ);
    const __m256 pos = _mm256_sub_ps(x, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(x)));
    const __m256 n = _mm256_xor_ps(x, _mm256_set1_ps(-0.0f));
    const __m256 frac_n = _mm256_sub_ps(n, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(n)));
    const __m256 neg = _mm256_sub_ps(_mm256_set1_ps(1.0f), frac_n);
    return _mm256_mask_blend_ps(non_negative, neg, pos);
}

TORVU_TPL_AVX512_INLINE __m256 short_step8k(__m256 phase, float inc, __m256 ratio) {
    return avx2_detail::short_wrap8(add_a_first8v(_mm256_mul_ps(ratio, _mm256_set1_ps(inc)), phase));
}

// wrap_phase8 on sixteen lanes, with a mask for the branch.
TORVU_TPL_AVX512_INLINE __m512 wrap_phase16(__m512 x) {
    const __mmask16 non_negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_GE_OQ);
    const __m512 pos = _mm512_sub_ps(x, _mm512_cvtepi32_ps(_mm512_cvttps_epi32(x)));
    const __m512 n = _mm512_xor_ps(x, _mm512_set1_ps(-0.0f));
    const __m512 frac_n = _mm512_sub_ps(n, _mm512_cvtepi32_ps(_mm512_cvttps_epi32(n)));
    const __m512 neg = _mm512_sub_ps(_mm512_set1_ps(1.0f), frac_n);
    return _mm512_mask_blend_ps(non_negative, neg, pos);
}

// sine_entry8 on sixteen lanes, the three-input logic operations merging
// two steps each: k = ~(i ^ odd_quarter) & 4095 (truth table 0x82) and
// c ^ (i << 18 & sign bit) (0x78).
TORVU_TPL_AVX512_INLINE __m512 sine_entry16(__m512i i, __m512 scale) {
    const __m512i odd_quarter = _mm512_srai_epi32(_mm512_slli_epi32(i, 19), 31);
    const __m512i k = _mm512_ternarylogic_epi32(i, odd_quarter, _mm512_set1_epi32(4095), 0x82);
    const __m512i y16 =
        _mm512_srai_epi32(_mm512_sub_epi32(_mm512_set1_epi32(1 << 24), _mm512_madd_epi16(k, k)), 12);
    const __m512i t = _mm512_srai_epi32(_mm512_madd_epi16(y16, _mm512_set1_epi32(14746)), 12);
    const __m512i dy = _mm512_sub_epi32(y16, _mm512_set1_epi32(4096));
    const __m512i z =
        _mm512_add_epi32(_mm512_srai_epi32(_mm512_madd_epi16(dy, t), 12), _mm512_slli_epi32(y16, 4));
    const __m512 c = _mm512_mul_ps(_mm512_cvtepi32_ps(z), scale);
    return _mm512_castsi512_ps(_mm512_ternarylogic_epi32(_mm512_castps_si512(c), _mm512_slli_epi32(i, 18),
                                                         _mm512_set1_epi32(INT32_MIN), 0x78));
}

// sine_lookup8 on sixteen lanes: the weighted partials of two frames at
// once.
TORVU_TPL_AVX512_INLINE __m512 sine_lookup16(__m512 p, __m512 scale) {
    const __m512 scaled = _mm512_mul_ps(p, _mm512_set1_ps(float(support::sine_table_size)));
    return sine_entry16(_mm512_cvttps_epi32(scaled), scale);
}

// short_steps8 for the sixteen frames of one group at once: their
// increments in one register, the phases at the group's start.
TORVU_TPL_AVX512_INLINE bool short_steps16(const float *incs, __m256 phase) {
    const __m512 i = _mm512_load_ps(incs);
    const __m512 top = _mm512_mul_ps(i, _mm512_set1_ps(partial_ratio[7]));
    const __mmask16 inc_ok = _mm512_cmp_ps_mask(i, _mm512_setzero_ps(), _CMP_GE_OQ) &
                             _mm512_cmp_ps_mask(top, _mm512_set1_ps(0.75f), _CMP_LT_OQ);
    const __mmask8 phase_ok = _mm256_cmp_ps_mask(phase, _mm256_setzero_ps(), _CMP_GE_OQ) &
                              _mm256_cmp_ps_mask(phase, _mm256_set1_ps(1.0f), _CMP_LE_OQ);
    return inc_ok == 0xFFFF && phase_ok == 0xFF;
}

// The ramps' values at the sixteen frames of a group, increment and level
// stepped side by side in two lanes of one register (each after its frame,
// the value first, as add_a_first1 does). Each frame's pair goes to memory
// as it comes, `pairs` (increment, level, increment, ...), and the two rows
// are then split into `incs` and `level`; inc and amp move on past the
// group.
TORVU_TPL_AVX512_INLINE void ramps16(float &inc, float &amp, float inc_step, float amp_step, float *pairs,
                                     float *incs, float *level) {
    __m128 ramp = _mm_setr_ps(inc, amp, 0.0f, 0.0f);
    const __m128 step = _mm_setr_ps(inc_step, amp_step, 0.0f, 0.0f);
#pragma GCC unroll 16
    for (int f = 0; f < 16; ++f) {
        _mm_storel_pi(reinterpret_cast<__m64 *>(pairs + 2 * f), ramp);
        __asm__("vaddps %2, %1, %0" : "=v"(ramp) : "v"(ramp), "v"(step));
    }
    inc = _mm_cvtss_f32(ramp);
    amp = _mm_cvtss_f32(_mm_movehdup_ps(ramp));
    // read the rows back from memory, not from the registers the pairs
    // were stored from (which would take a shuffle each)
    __asm__ volatile("" : : "r"(pairs) : "memory");
    const __m512 a = _mm512_load_ps(pairs);
    const __m512 b = _mm512_load_ps(pairs + 16);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    _mm512_store_ps(incs, _mm512_permutex2var_ps(a, even, b));
    _mm512_store_ps(level, _mm512_permutex2var_ps(a, _mm512_add_epi32(even, _mm512_set1_epi32(1)), b));
}

// Bank sums of eight frames, as bank_sums4 does for four: r0..r3 each hold
// the weighted partials of two consecutive frames (128-bit lanes: first
// frame's first bank, its second bank, second frame's first bank, its
// second bank). The transpose within each 128-bit lane gives, per lane,
// one bank's sums of four frames, grouped as in the scalar form: lane 0 the
// first bank of frames 0, 2, 4, 6, lane 1 their second bank, lanes 2 and 3
// the same of frames 1, 3, 5, 7.
TORVU_TPL_AVX512_INLINE __m512 bank_sums8(__m512 r0, __m512 r1, __m512 r2, __m512 r3) {
    const __m512 t0 = _mm512_unpacklo_ps(r0, r1);
    const __m512 t1 = _mm512_unpacklo_ps(r2, r3);
    const __m512 t2 = _mm512_unpackhi_ps(r0, r1);
    const __m512 t3 = _mm512_unpackhi_ps(r2, r3);
    const __m512 c0 = _mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 c1 = _mm512_shuffle_ps(t0, t1, _MM_SHUFFLE(3, 2, 3, 2));
    const __m512 c2 = _mm512_shuffle_ps(t2, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m512 c3 = _mm512_shuffle_ps(t2, t3, _MM_SHUFFLE(3, 2, 3, 2));
    return _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(c0, c1), c2), c3);
}

// mix8 for sixteen frames, from the bank sums of frames 0..7 (q_lo) and
// 8..15 (q_hi) as bank_sums8 leaves them.
TORVU_TPL_AVX512_INLINE __m512 mix16(__m512 q_lo, __m512 q_hi, __m512 x, __m512 amp) {
    // frame f's first-bank sum: even frames from lane 0, odd ones from lane
    // 2, of q_lo (0..15) for frames 0..7 and of q_hi (16..31) for 8..15;
    // the second bank's four places further on
    const __m512i first = _mm512_setr_epi32(0, 8, 1, 9, 2, 10, 3, 11, 16, 24, 17, 25, 18, 26, 19, 27);
    const __m512i second = _mm512_add_epi32(first, _mm512_set1_epi32(4));
    const __m512 a = _mm512_permutex2var_ps(q_lo, first, q_hi);
    const __m512 b = _mm512_permutex2var_ps(q_lo, second, q_hi);
    // t = a + x; m = (b + t) * 0.25
    const __m512 t = _mm512_add_ps(a, x);
    const __m512 m = _mm512_mul_ps(_mm512_add_ps(b, t), _mm512_set1_ps(mix_scale));
    // gain, the mix first; the limit lets NaN through as in mix8
    __m512 y = mul_a_first16(m, _mm512_add_ps(amp, amp));
    y = _mm512_min_ps(_mm512_set1_ps(limit_hi), y);
    y = _mm512_max_ps(_mm512_set1_ps(limit_lo), y);
    const __m512 ten = _mm512_set1_ps(quantise_offset);
    return _mm512_sub_ps(_mm512_add_ps(y, ten), ten);
}

// Input samples of sixteen frames. Stereo input: the first float of each
// pair; the masked load leaves the unused second float of the last pair
// untouched.
TORVU_TPL_AVX512_INLINE __m512 load_input16(const float *in, uint32_t in_stride) {
    if (in_stride == 1) return _mm512_loadu_ps(in);
    const __m512 lo = _mm512_loadu_ps(in);                    // floats 0..15
    const __m512 hi = _mm512_maskz_loadu_ps(0x7FFF, in + 16);  // floats 16..30
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    return _mm512_permutex2var_ps(lo, even, hi);
}

// Sixteen output samples to both channels: 32 floats, frame by frame.
TORVU_TPL_AVX512_INLINE void store_stereo16(float *out, __m512 o) {
    const __m512i lo = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
    const __m512i hi = _mm512_add_epi32(lo, _mm512_set1_epi32(8));
    _mm512_storeu_ps(out, _mm512_permutexvar_ps(lo, o));
    _mm512_storeu_ps(out + 16, _mm512_permutexvar_ps(hi, o));
}

TORVU_TPL_AVX512_INLINE __m512 join8(__m256 lo, __m256 hi) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
}

#undef TORVU_TPL_AVX512_INLINE

}  // namespace avx512_detail

// Whole groups of sixteen frames: the ramps' sixteen steps, then the phases
// frame by frame in eight lanes (the only chain; by short steps where the
// group allows them, see short_steps8), while the table reads, weights and bank sums of two
// frames share each sixteen-lane operation, and the mix runs on sixteen
// frames at once. The last 0..15 frames go to the eight-lane loop, which
// takes the voice up where this one leaves it.
template <bool Unit>
TORVU_AVX512 inline void render_avx512_lanes(tpl_voice_s *v, int32_t in_mono, const float *input,
                                             float *output, uint32_t num_frames) {
    using namespace avx2_detail;
    using namespace avx512_detail;

    const float inc_step = v->phase_inc_step;
    const float amp_step = v->amp_step;
    const uint32_t in_stride = in_mono != 0 ? 1u : 2u;
    float inc = v->phase_inc;
    float amp = v->amp_level;
    __m256 phase = _mm256_loadu_ps(v->partial_phase);

    const __m256 ratio = _mm256_loadu_ps(partial_ratio);
    const __m256 scale8 = entry_scale8();
    const __m512 scale = join8(scale8, scale8);

    uint32_t k = 0;
    for (; num_frames - k >= 16; k += 16) {
        alignas(64) float pairs[32];
        alignas(64) float incs[16];
        alignas(64) float level[16];
        ramps16(inc, amp, inc_step, amp_step, pairs, incs, level);
        __m512 r[8];
        if (short_steps16(incs, phase)) {
            // the phases stay in [0, 1]: the table reads need no wrap. Each
            // step's increment comes from its own store, not through the
            // split rows.
#pragma GCC unroll 8
            for (int g = 0; g < 8; ++g) {
                const __m256 p0 = phase;
                const __m256 p1 = short_step8k(p0, pairs[4 * g], ratio);
                phase = short_step8k(p1, pairs[4 * g + 2], ratio);
                r[g] = sine_lookup16(join8(p0, p1), scale);
            }
        } else {
#pragma GCC unroll 8
            for (int g = 0; g < 8; ++g) {
                // the phase read at each frame, then the advance first, as
                // in the scalar loop
                const __m256 p0 = phase;
                const __m256 p1 = wrap_phase8k(add_a_first8v(_mm256_mul_ps(ratio, _mm256_set1_ps(incs[2 * g])), p0));
                phase = wrap_phase8k(add_a_first8v(_mm256_mul_ps(ratio, _mm256_set1_ps(incs[2 * g + 1])), p1));
                const __m512 pp = join8(p0, p1);
                r[g] = sine_lookup16(Unit ? pp : wrap_phase16(pp), scale);
            }
        }
        const __m512 q_lo = bank_sums8(r[0], r[1], r[2], r[3]);
        const __m512 q_hi = bank_sums8(r[4], r[5], r[6], r[7]);
        const __m512 x = load_input16(input + size_t(k) * in_stride, in_stride);
        store_stereo16(output + 2 * size_t(k), mix16(q_lo, q_hi, x, _mm512_load_ps(level)));
    }

    v->phase_inc = inc;
    v->amp_level = amp;
    _mm256_storeu_ps(v->partial_phase, phase);
    if (k < num_frames)
        render_avx2_lanes<Unit>(v, in_mono, input + size_t(k) * in_stride, output + 2 * size_t(k),
                                num_frames - k);
}

// The same render as `render_scalar`, bit for bit, sixteen lanes wide. Call
// it only when support::cpu_has_avx512() holds.
TORVU_AVX512 inline void render_avx512(tpl_voice_s *v, int32_t in_mono, const float *input,
                                       float *output, uint32_t num_frames) {
    if (num_frames == 0) return;
    const __m256 phase = _mm256_loadu_ps(v->partial_phase);
    const __m256 outside = _mm256_or_ps(_mm256_cmp_ps(phase, _mm256_setzero_ps(), _CMP_LT_OQ),
                                        _mm256_cmp_ps(phase, _mm256_set1_ps(1.0f), _CMP_GT_OQ));
    if (_mm256_movemask_ps(outside) == 0)
        render_avx512_lanes<true>(v, in_mono, input, output, num_frames);
    else
        render_avx512_lanes<false>(v, in_mono, input, output, num_frames);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace torvu::plugins::test_template_1
