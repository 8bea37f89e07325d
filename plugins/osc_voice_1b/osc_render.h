// The oscillator's render loop, in four forms that give the same bits:
//
//  - `render_straight<Math>`: the loop written step by step, one oversampled
//    step after the other, exactly as the sound is defined. It is the
//    reference twin of the two fast forms and is parameterised by the power,
//    exponential and logarithm it uses, so that tests and benchmarks can run
//    it with our own math (bit-identical to the shipped paths) or with the C
//    library's (how fast the plain loop is).
//  - `render_pipelined_sse2`: the x86-64 baseline path, lane work 4 wide.
//  - `render_pipelined_avx2`: the AVX2 path, lane work 8 wide.
//  - `render_pipelined_avx512`: the AVX2 form built for AVX-512 (EVEX
//    encoding, 32 registers), with the chunk's powers, logarithms and
//    exponentials 16 lanes wide.
//
// The fast forms do not change one IEEE operation of a step, nor the order
// of operations within it; they only reorder independent work. The chain of
// a step splits into stages whose only links are the values they hand on:
//
//   chains   the master and carrier phase recurrences (serial, cheap), which
//            record the phase before each step;
//   front    everything that follows from those phases alone, lane-parallel:
//            saw phase and saw, first shaper, carrier phase and table read;
//   filter1  its serial recurrence over the carrier values;
//   shaper2  the second shaper and the rounding step, lane-parallel;
//   filter2  its serial recurrence and the 16-step sums.
//
// Frames travel in chunks of 8. One serial loop runs, frame by frame, the
// chains of chunk p, filter1 of chunk p - 1 and filter2 of chunk p - 2, the
// two filters in two lanes of one register, so that the recurrences overlap
// instead of following each other. The recurrences are bound by latency
// and leave the vector units mostly idle, so the short lane work of single
// frames rides on their steps: the saw of the frame just chained, the
// carrier of filter1's next frame, the rounding step of filter2's next
// frame. The power, logarithm and exponential, whose chains are long, run
// after the serial loop over whole chunks, many steps at a time, in their
// staged group forms.
//
// Settled filter2: with a constant input a band-pass settles, and in single
// precision it can settle on a subnormal fixed point where every further
// step reproduces the state bit for bit (fm 0 with color 0 does this after
// about 9 seconds). Subnormal arithmetic is several times slower, so a frame
// whose 16 inputs all equal the input of a step that left the state
// unchanged is not stepped: each of its steps would give the same state and
// output again. Only the 16 additions of the mean are performed, in order.
//
// None of the forms allocates, locks or calls anything but its own code,
// and none touches the floating-point control register.
#pragma once

#include "osc_voice.h"

#include <support/float_math.h>
#include <support/simd_path.h>
#include <support/sine_table.h>

#include <immintrin.h>

#include <bit>
#include <cstdint>

namespace torvu::plugins::osc_voice_1b {

inline constexpr uint32_t oversampling = 16;

#define TORVU_OSC_INLINE inline __attribute__((always_inline))

// --- one step, shared by every form -----------------------------------------

// One step of two cascaded state-variable stages (a four-pole band-pass);
// returns the second stage's band-pass output.
TORVU_OSC_INLINE float svf_band_pass4_step(osc_filter_s &f, float x, float g, float d1, float d2) {
    f.low1 = f.low1 + g * f.band1;                          // stage 1 low-pass
    const float high1 = (x - f.low1) - d1 * f.band1;        // stage 1 high-pass
    f.low2 = f.low2 + g * f.band2;                          // stage 2 low-pass, previous band2
    f.band1 = f.band1 + g * high1;                          // stage 1 band-pass
    const float high2 = (f.band1 - f.low2) - d2 * f.band2;  // stage 2 high-pass
    f.band2 = f.band2 + g * high2;                          // stage 2 band-pass: output
    return f.band2;
}

// Rounds z to the float spacing around 10 + z (2^-20 for z in [-2, 6));
// magnitudes up to 2^-21 become 0. Exact float semantics (no fast-math,
// checked by the plugin) keep it from being simplified to z.
TORVU_OSC_INLINE float quantise_near_ten(float z) { return (z + 10.0f) - 10.0f; }

// The C library's functions, for the plain loop in tests and benchmarks.
struct libm_math {
    static float pow(float x, float e) { return __builtin_powf(x, e); }
    static float exp(float x) { return __builtin_expf(x); }
    static float log(float x) { return __builtin_logf(x); }
};

// Our own functions: the same bits on every platform and path.
struct own_math {
    static TORVU_OSC_INLINE float pow(float x, float e) { return support::pow_f(x, e); }
    static TORVU_OSC_INLINE float exp(float x) { return support::exp_f(x); }
    static TORVU_OSC_INLINE float log(float x) { return support::log_f(x); }
};

// First shaper: |s|^e carrying the sign bit of s.
template <class Math>
TORVU_OSC_INLINE float shaper1(float s, float e) {
    return __builtin_copysignf(Math::pow(__builtin_fabsf(s), e), s);
}

// Second shaper: exponent 0 gives 1 for every input; otherwise a
// sign-preserving power through the logarithm, 0 for an input of 0 (or NaN).
template <class Math>
TORVU_OSC_INLINE float shaper2(float b, float c) {
    if (c == 0.0f) return 1.0f;
    if (b < 0.0f) return -Math::exp(Math::log(-b) * c);
    if (b > 0.0f) return Math::exp(Math::log(b) * c);
    return 0.0f;
}

// The ten ramps, advanced once per rendered frame.
struct osc_ramps_s {
    osc_ramp_s phase_inc, note, freq_2, fm, cutoff, res, vsync_off, flt_off, color, detune;

    explicit osc_ramps_s(const osc_voice_s *v)
        : phase_inc(v->phase_inc), note(v->note), freq_2(v->freq_2), fm(v->fm),
          cutoff(v->cutoff), res(v->res), vsync_off(v->vsync_off), flt_off(v->flt_off),
          color(v->color), detune(v->detune) {}

    void advance() {
        phase_inc.current = phase_inc.current + phase_inc.step;
        note.current = note.current + note.step;
        freq_2.current = freq_2.current + freq_2.step;
        fm.current = fm.current + fm.step;
        cutoff.current = cutoff.current + cutoff.step;
        res.current = res.current + res.step;
        vsync_off.current = vsync_off.current + vsync_off.step;
        flt_off.current = flt_off.current + flt_off.step;
        color.current = color.current + color.step;
        detune.current = detune.current + detune.step;
    }

    void store(osc_voice_s *v) const {
        v->phase_inc = phase_inc;
        v->note = note;
        v->freq_2 = freq_2;
        v->fm = fm;
        v->cutoff = cutoff;
        v->res = res;
        v->vsync_off = vsync_off;
        v->flt_off = flt_off;
        v->color = color;
        v->detune = detune;
    }
};

// --- the plain loop -----------------------------------------------------------

template <class Math>
void render_straight(osc_voice_s *v, float *output, uint32_t num_frames) {
    using support::sine_lookup;
    using support::wrap_phase;
    if (num_frames == 0) return;

    // Block constants.
    const float g1 = v->filter1_coef;
    const float g2 = v->filter2_coef;
    const float d1 = v->damping;
    const float d2 = v->damping2;
    const float sine_ratio = v->sine_ratio;
    const float sine_phase_offset = v->sine_phase_offset;
    const float master_phase_offset = v->master_phase_offset;

    // State, stored back after the loop.
    float master_phase = v->master_phase;
    float sine_phase = v->sine_phase;
    osc_filter_s filter1 = v->filter1;
    osc_filter_s filter2 = v->filter2;
    osc_ramps_s ramps(v);

    for (uint32_t i = 0; i < num_frames; ++i) {
        // Frame values: ramps move only between frames.
        const float c = ramps.color.current;
        const float inc = ramps.phase_inc.current;
        const float depth = ramps.fm.current;
        const float sync_mult = ramps.vsync_off.current + ramps.freq_2.current;
        const float sine_inc = sine_ratio * ramps.phase_inc.current;
        const float shape_exp = Math::pow(2.0f, c);
        float acc = 0.0f;

        for (uint32_t j = 0; j < oversampling; ++j) {
            // Saw phase, synced to the master phase.
            const float w = wrap_phase((master_phase + master_phase_offset) * sync_mult);
            master_phase = wrap_phase(master_phase + inc);
            // Saw, falling from 1 to -1.
            const float s = 1.0f - 2.0f * w;
            // First shaper.
            const float shaped = shaper1<Math>(s, shape_exp);
            // Carrier, phase-modulated by the shaped saw.
            const float p = wrap_phase(sine_phase + (depth * shaped + sine_phase_offset));
            const float y = sine_lookup(p);
            sine_phase = wrap_phase(sine_phase + sine_inc);
            // filter1 on the carrier.
            const float b = svf_band_pass4_step(filter1, y, g1, d1, d2);
            // Second shaper, then the rounding step around 10.
            const float z = quantise_near_ten(shaper2<Math>(b, c));
            // filter2, summed for the decimating mean.
            acc = acc + svf_band_pass4_step(filter2, z, g2, d1, d2);
        }

        // Mean of the 16 steps, the same on both channels.
        const float out = acc * 0.0625f;
        output[2 * i] = out;
        output[2 * i + 1] = out;

        ramps.advance();
    }

    v->master_phase = master_phase;
    v->sine_phase = sine_phase;
    v->filter1 = filter1;
    v->filter2 = filter2;
    ramps.store(v);
}

// --- the pipelined loop ---------------------------------------------------------

// Frames travel through the stages in chunks of 8: the lane-parallel stages
// then have 128 independent steps to work on at once, enough to keep the
// vector units busy, and the shape exponents of a chunk are one 8-lane power.
inline constexpr uint32_t chunk_frames = 8;
inline constexpr uint32_t chunk_steps = chunk_frames * oversampling;

// What one chunk of up to 8 frames carries from stage to stage.
struct osc_chunk_s {
    uint32_t num_frames;   // 1 .. 8
    uint32_t first_frame;  // index of its first frame in the block
    // Frame values, from the ramps of each frame (unused frames hold 0).
    alignas(32) float c[chunk_frames];
    alignas(32) float inc[chunk_frames];
    alignas(32) float depth[chunk_frames];
    alignas(32) float sync_mult[chunk_frames];
    alignas(32) float sine_inc[chunk_frames];
    alignas(32) float shape_exp[chunk_frames];
    // Every frame's first-shaper exponent is 1, every second-shaper exponent
    // 0: the powers give |s| and 1 there, and the lanes skip them.
    bool unit_shape_exp, zero_color;
    // Phases before each step, from the chains.
    alignas(32) float master_phase[chunk_steps];
    alignas(32) float sine_phase[chunk_steps];
    // The saw, then the carrier values (front); the first shaper's bases,
    // then its magnitudes, and its exponents.
    alignas(32) float y[chunk_steps];
    alignas(32) float mag[chunk_steps];
    alignas(32) float expo[chunk_steps];
    // filter1 outputs; the second shaper's magnitudes, then filter2 inputs.
    alignas(32) float b[chunk_steps];
    alignas(32) float z[chunk_steps];
};

// Block constants read by the lane stages.
struct osc_block_s {
    float master_phase_offset, sine_phase_offset;
};

// The last shape exponent computed, so that the baseline path computes a
// new one only when color moves.
struct osc_exp_cache_s {
    uint32_t c_bits;
    float shape_exp;
    bool valid;
};

TORVU_OSC_INLINE uint32_t bits_of(float x) { return std::bit_cast<uint32_t>(x); }

// Baseline lanes: 4 steps at a time in SSE2 vectors, the same operations as
// the scalar helpers, and the chunk's powers, logarithms and exponentials in
// the 4-lane stage forms of our math.
struct lanes_sse2 {
    static TORVU_OSC_INLINE __m128 sign_mask() {
        return _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
    }

    // b where the mask is set, a elsewhere (full-lane masks).
    static TORVU_OSC_INLINE __m128 select(__m128 mask, __m128 b, __m128 a) {
        return _mm_or_ps(_mm_and_ps(mask, b), _mm_andnot_ps(mask, a));
    }

    // wrap_phase over 4 lanes: x - trunc(x) where x >= 0 (ordered),
    // 1 - (n - trunc(n)) with n = -x elsewhere.
    static TORVU_OSC_INLINE __m128 wrap(__m128 x) {
        const __m128 ge = _mm_cmpge_ps(x, _mm_setzero_ps());
        const __m128 pos = _mm_sub_ps(x, _mm_cvtepi32_ps(_mm_cvttps_epi32(x)));
        const __m128 n = _mm_xor_ps(x, sign_mask());
        const __m128 neg = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_sub_ps(n, _mm_cvtepi32_ps(_mm_cvttps_epi32(n))));
        return select(ge, pos, neg);
    }

    // sine_lookup over 4 lanes: the indices in a vector, the reads one by one.
    static TORVU_OSC_INLINE void lookup(__m128 p, float *out) {
        alignas(16) int32_t idx[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(idx),
                        _mm_and_si128(_mm_cvttps_epi32(_mm_mul_ps(p, _mm_set1_ps(16384.0f))),
                                      _mm_set1_epi32(support::sine_table_mask)));
        for (int l = 0; l < 4; ++l) out[l] = support::torvu_sine_tbl_f.v[idx[l]];
    }

    // 2^c per frame, computed again only when color moves.
    static TORVU_OSC_INLINE void shape_exponents(osc_chunk_s &k, osc_exp_cache_s &cache) {
        for (uint32_t f = 0; f < k.num_frames; ++f) {
            if (!cache.valid || bits_of(k.c[f]) != cache.c_bits) {
                cache = {bits_of(k.c[f]), support::pow_f(2.0f, k.c[f]), true};
            }
            k.shape_exp[f] = cache.shape_exp;
        }
    }

    // The saw of frame f (kept in y until the carrier replaces it), the
    // first shaper's bases and exponents.
    static TORVU_OSC_INLINE void saw(osc_chunk_s &k, uint32_t f, const osc_block_s &blk) {
        const __m128 sign = sign_mask();
        const __m128 mpo = _mm_set1_ps(blk.master_phase_offset);
        const __m128 sync_mult = _mm_set1_ps(k.sync_mult[f]);
        const __m128 expo = _mm_set1_ps(k.shape_exp[f]);
        for (uint32_t j = f * oversampling; j < (f + 1) * oversampling; j += 4) {
            const __m128 w = wrap(_mm_mul_ps(_mm_add_ps(_mm_load_ps(k.master_phase + j), mpo), sync_mult));
            const __m128 s = _mm_sub_ps(_mm_set1_ps(1.0f), _mm_mul_ps(_mm_set1_ps(2.0f), w));
            _mm_store_ps(k.y + j, s);
            _mm_store_ps(k.mag + j, _mm_andnot_ps(sign, s));
            _mm_store_ps(k.expo + j, expo);
        }
    }

    // First shaper: |s|^e, all powers of the chunk in one call.
    static TORVU_OSC_INLINE void powers(osc_chunk_s &k) {
        if (!k.unit_shape_exp) support::pow_f4_n(k.mag, k.expo, k.mag, k.num_frames * oversampling / 4);
    }

    // The sign bit of s, then the carrier phase and the table read, for frame f.
    static TORVU_OSC_INLINE void carrier(osc_chunk_s &k, uint32_t f, const osc_block_s &blk) {
        const __m128 sign = sign_mask();
        const __m128 spo = _mm_set1_ps(blk.sine_phase_offset);
        const __m128 depth = _mm_set1_ps(k.depth[f]);
        for (uint32_t j = f * oversampling; j < (f + 1) * oversampling; j += 4) {
            const __m128 s = _mm_load_ps(k.y + j);
            const __m128 shaped = _mm_or_ps(_mm_andnot_ps(sign, _mm_load_ps(k.mag + j)), _mm_and_ps(sign, s));
            const __m128 p = wrap(_mm_add_ps(_mm_load_ps(k.sine_phase + j), _mm_add_ps(_mm_mul_ps(depth, shaped), spo)));
            lookup(p, k.y + j);
        }
    }

    // The second shaper's |b|^c through the logarithm, for the whole chunk.
    static TORVU_OSC_INLINE void log_exp(osc_chunk_s &k) {
        if (k.zero_color) return;
        const __m128 sign = sign_mask();
        const uint32_t steps = k.num_frames * oversampling;
        for (uint32_t j = 0; j < steps; j += 4) _mm_store_ps(k.z + j, _mm_andnot_ps(sign, _mm_load_ps(k.b + j)));
        support::log_f4_n(k.z, k.z, steps / 4);
        for (uint32_t j = 0; j < steps; j += 4)
            _mm_store_ps(k.z + j, _mm_mul_ps(_mm_load_ps(k.z + j), _mm_set1_ps(k.c[j / oversampling])));
        support::exp_f4_n(k.z, k.z, steps / 4);
    }

    // The sign of b and the rounding step, for frame f.
    static TORVU_OSC_INLINE void quantise(osc_chunk_s &k, uint32_t f) {
        const __m128 ten = _mm_set1_ps(10.0f);
        const bool unit = k.c[f] == 0.0f;
        for (uint32_t j = f * oversampling; j < (f + 1) * oversampling; j += 4) {
            __m128 z;
            if (unit) {
                z = _mm_set1_ps(1.0f);
            } else {
                // -|b|^c where b < 0.
                const __m128 b = _mm_load_ps(k.b + j);
                const __m128 e = _mm_load_ps(k.z + j);
                const __m128 neg = _mm_cmplt_ps(b, _mm_setzero_ps());
                const __m128 pos = _mm_cmpgt_ps(b, _mm_setzero_ps());
                z = _mm_or_ps(_mm_and_ps(pos, e), _mm_and_ps(neg, _mm_xor_ps(e, sign_mask())));
            }
            _mm_store_ps(k.z + j, _mm_sub_ps(_mm_add_ps(z, ten), ten));
        }
    }
};

// AVX2 lanes: 8 steps at a time, the same operations as the scalar helpers.
// Its functions are called once per chunk from the baseline code of the
// pipelined loop, which is how AVX2 instructions stay inside them.
struct lanes_avx2 {
    static TORVU_AVX2 TORVU_OSC_INLINE __m256 sign_mask() {
        return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
    }

    // wrap_phase over 8 lanes: x - trunc(x) where x >= 0 (ordered),
    // 1 - (n - trunc(n)) with n = -x elsewhere.
    static TORVU_AVX2 TORVU_OSC_INLINE __m256 wrap(__m256 x) {
        const __m256 ge = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GE_OQ);
        const __m256 pos = _mm256_sub_ps(x, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(x)));
        const __m256 n = _mm256_xor_ps(x, sign_mask());
        const __m256 neg = _mm256_sub_ps(
            _mm256_set1_ps(1.0f), _mm256_sub_ps(n, _mm256_cvtepi32_ps(_mm256_cvttps_epi32(n))));
        return _mm256_blendv_ps(neg, pos, ge);
    }

    // sine_lookup over 8 lanes.
    static TORVU_AVX2 TORVU_OSC_INLINE __m256 lookup(__m256 p) {
        const __m256i i = _mm256_and_si256(
            _mm256_cvttps_epi32(_mm256_mul_ps(p, _mm256_set1_ps(16384.0f))),
            _mm256_set1_epi32(support::sine_table_mask));
        return _mm256_i32gather_ps(support::torvu_sine_tbl_f.v, i, 4);
    }

    // 2^c for the chunk's 8 frames in one power.
    // 2^c for the chunk's 8 frames in one power, or the last one again
    // when color has not moved (all 8 the color it was computed for).
    static TORVU_AVX2 void shape_exponents(osc_chunk_s &k, osc_exp_cache_s &cache) {
        const __m256i c = _mm256_castps_si256(_mm256_load_ps(k.c));
        if (cache.valid &&
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(
                c, _mm256_set1_epi32(static_cast<int32_t>(cache.c_bits))))) == 0xff) {
            _mm256_store_ps(k.shape_exp, _mm256_set1_ps(cache.shape_exp));
            return;
        }
        _mm256_store_ps(k.shape_exp, support::pow_f8(_mm256_set1_ps(2.0f), _mm256_load_ps(k.c)));
        cache = {bits_of(k.c[chunk_frames - 1]), k.shape_exp[chunk_frames - 1], true};
    }

    // The per-frame pieces run between the steps of the serial loop (which
    // is why they are not forced inline: the AVX2 loop inlines them, the
    // baseline code never sees them); the chunk-wide powers, logarithms and
    // exponentials run after it.
    static TORVU_AVX2 inline void saw(osc_chunk_s &k, uint32_t f, const osc_block_s &blk) {
        const __m256 sign = sign_mask();
        const __m256 mpo = _mm256_set1_ps(blk.master_phase_offset);
        const __m256 sync_mult = _mm256_set1_ps(k.sync_mult[f]);
        const __m256 expo = _mm256_set1_ps(k.shape_exp[f]);
        for (uint32_t j = f * oversampling; j < (f + 1) * oversampling; j += 8) {
            const __m256 w = wrap(_mm256_mul_ps(_mm256_add_ps(_mm256_load_ps(k.master_phase + j), mpo), sync_mult));
            const __m256 s = _mm256_sub_ps(_mm256_set1_ps(1.0f), _mm256_mul_ps(_mm256_set1_ps(2.0f), w));
            _mm256_store_ps(k.y + j, s);
            _mm256_store_ps(k.mag + j, _mm256_andnot_ps(sign, s));
            _mm256_store_ps(k.expo + j, expo);
        }
    }

    static TORVU_AVX2 inline void powers(osc_chunk_s &k) {
        if (!k.unit_shape_exp) support::pow_f8_n(k.mag, k.expo, k.mag, k.num_frames * oversampling / 8);
    }

    static TORVU_AVX2 inline void carrier(osc_chunk_s &k, uint32_t f, const osc_block_s &blk) {
        const __m256 sign = sign_mask();
        const __m256 spo = _mm256_set1_ps(blk.sine_phase_offset);
        const __m256 depth = _mm256_set1_ps(k.depth[f]);
        for (uint32_t j = f * oversampling; j < (f + 1) * oversampling; j += 8) {
            const __m256 s = _mm256_load_ps(k.y + j);
            const __m256 shaped = _mm256_or_ps(_mm256_andnot_ps(sign, _mm256_load_ps(k.mag + j)), _mm256_and_ps(sign, s));
            const __m256 p = wrap(
                _mm256_add_ps(_mm256_load_ps(k.sine_phase + j), _mm256_add_ps(_mm256_mul_ps(depth, shaped), spo)));
            _mm256_store_ps(k.y + j, lookup(p));
        }
    }

    static TORVU_AVX2 inline void log_exp(osc_chunk_s &k) {
        if (k.zero_color) return;
        // log_f8_n's stages, with |b| taken in the first and the product
        // with c made in the last.
        const __m256 sign = sign_mask();
        const uint32_t n = k.num_frames * oversampling / 8;
        support::log_stages_s lg[chunk_steps / 8];
        for (uint32_t g = 0; g < n; ++g) {
            _mm256_store_ps(k.z + 8 * g, _mm256_andnot_ps(sign, _mm256_load_ps(k.b + 8 * g)));
            support::log_stage1(k.z + 8 * g, lg[g]);
        }
        for (uint32_t g = 0; g < n; ++g) support::log_stage2(lg[g]);
        for (uint32_t g = 0; g < n; ++g)
            _mm256_store_ps(k.z + 8 * g, _mm256_mul_ps(support::log_stage3(k.z + 8 * g, lg[g]),
                                                       _mm256_set1_ps(k.c[g * 8 / oversampling])));
        support::exp_f8_n(k.z, k.z, n);
    }

    static TORVU_AVX2 inline void quantise(osc_chunk_s &k, uint32_t f) {
        const __m256 ten = _mm256_set1_ps(10.0f);
        const bool unit = k.c[f] == 0.0f;
        for (uint32_t j = f * oversampling; j < (f + 1) * oversampling; j += 8) {
            __m256 z;
            if (unit) {
                z = _mm256_set1_ps(1.0f);
            } else {
                const __m256 b = _mm256_load_ps(k.b + j);
                const __m256 e = _mm256_load_ps(k.z + j);
                const __m256 neg = _mm256_cmp_ps(b, _mm256_setzero_ps(), _CMP_LT_OQ);
                const __m256 pos = _mm256_cmp_ps(b, _mm256_setzero_ps(), _CMP_GT_OQ);
                z = _mm256_or_ps(_mm256_and_ps(pos, e), _mm256_and_ps(neg, _mm256_xor_ps(e, sign_mask())));
            }
            _mm256_store_ps(k.z + j, _mm256_sub_ps(_mm256_add_ps(z, ten), ten));
        }
    }
};

// AVX-512 lanes: the AVX2 lanes, but the chunk's powers, logarithms and
// exponentials on 16 lanes, one frame's 16 steps to a register: the same
// operations lane for lane as the 8-lane group forms (pow_f16, log_f16 and
// exp_f16 are the 8-lane forms on 16 lanes), so the same bits.
struct lanes_avx512 : lanes_avx2 {
    // Two frames at a time, so that two powers' long chains overlap (the 32
    // registers hold both); an odd last frame alone.
    static TORVU_AVX512 inline void powers(osc_chunk_s &k) {
        if (k.unit_shape_exp) return;
        uint32_t f = 0;
        for (; f + 2 <= k.num_frames; f += 2) {
            float *m = k.mag + f * oversampling;
            const float *e = k.expo + f * oversampling;
            const __m512 a = support::pow_f16(_mm512_loadu_ps(m), _mm512_loadu_ps(e));
            const __m512 b = support::pow_f16(_mm512_loadu_ps(m + oversampling), _mm512_loadu_ps(e + oversampling));
            _mm512_storeu_ps(m, a);
            _mm512_storeu_ps(m + oversampling, b);
        }
        if (f < k.num_frames) {
            float *m = k.mag + f * oversampling;
            _mm512_storeu_ps(m, support::pow_f16(_mm512_loadu_ps(m), _mm512_loadu_ps(k.expo + f * oversampling)));
        }
    }

    // z = e^(c ln |b|): all the chunk's logarithms, then all its
    // exponentials, two frames at a time.
    static TORVU_AVX512 inline void log_exp(osc_chunk_s &k) {
        if (k.zero_color) return;
        const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
        const uint32_t n = k.num_frames;
        for (uint32_t f = 0; f < n; f += 2) {
            const uint32_t j = f * oversampling;
            const __m512 a = support::log_f16(_mm512_andnot_ps(sign, _mm512_loadu_ps(k.b + j)));
            if (f + 1 < n) {
                const __m512 b = support::log_f16(_mm512_andnot_ps(sign, _mm512_loadu_ps(k.b + j + oversampling)));
                _mm512_storeu_ps(k.z + j + oversampling, _mm512_mul_ps(b, _mm512_set1_ps(k.c[f + 1])));
            }
            _mm512_storeu_ps(k.z + j, _mm512_mul_ps(a, _mm512_set1_ps(k.c[f])));
        }
        for (uint32_t f = 0; f < n; f += 2) {
            const uint32_t j = f * oversampling;
            const __m512 a = support::exp_f16(_mm512_loadu_ps(k.z + j));
            if (f + 1 < n) {
                const __m512 b = support::exp_f16(_mm512_loadu_ps(k.z + j + oversampling));
                _mm512_storeu_ps(k.z + j + oversampling, b);
            }
            _mm512_storeu_ps(k.z + j, a);
        }
    }
};

// Bit for bit, so that -0.0 and 0.0 differ and a NaN equals itself.
TORVU_OSC_INLINE bool same_bits(const osc_filter_s &a, const osc_filter_s &b) {
    return ((bits_of(a.low1) ^ bits_of(b.low1)) | (bits_of(a.band1) ^ bits_of(b.band1)) |
            (bits_of(a.low2) ^ bits_of(b.low2)) | (bits_of(a.band2) ^ bits_of(b.band2))) == 0;
}

// p <- wrap_phase(p + inc). With p in [0, 1] and inc in [0, 1) the sum lies
// in [0, 2), where wrap_phase gives the sum itself below 1 and the sum
// minus 1 from 1 on, both exact: one comparison on the phase's dependency
// chain instead of two conversions. `in_unit` says that this holds for the
// frame; every step then leaves the phase in [0, 1) again.
//
// The comparison is made on the bits as a signed integer (for x >= 0, and
// -0.0, the order is the same), which keeps it off the floating-point
// units that the filters' recurrences wait for.
TORVU_OSC_INLINE float advance_phase(float p, float inc, bool in_unit) {
    const float x = p + inc;
    if (in_unit) return std::bit_cast<int32_t>(x) >= 0x3F800000 ? x - 1.0f : x;
    return support::wrap_phase(x);
}

TORVU_OSC_INLINE bool phase_in_unit(float p, float inc) {
    return p >= 0.0f && p <= 1.0f && inc >= 0.0f && inc < 1.0f;
}

// Two filters stepped together, one per lane, by svf_band_pass4_step's
// operations in its order.
struct filter_pair_s {
    __m128 low1, band1, low2, band2, g, d1, d2;

    filter_pair_s() = default;
    filter_pair_s(const osc_filter_s &a, const osc_filter_s &b, float ga, float gb, float d1s, float d2s)
        : low1(_mm_setr_ps(a.low1, b.low1, 0.0f, 0.0f)),
          band1(_mm_setr_ps(a.band1, b.band1, 0.0f, 0.0f)),
          low2(_mm_setr_ps(a.low2, b.low2, 0.0f, 0.0f)),
          band2(_mm_setr_ps(a.band2, b.band2, 0.0f, 0.0f)),
          g(_mm_setr_ps(ga, gb, 0.0f, 0.0f)),
          d1(_mm_set1_ps(d1s)),
          d2(_mm_set1_ps(d2s)) {}

    // One step with the inputs x (lane 0 and lane 1); returns both band2.
    TORVU_OSC_INLINE __m128 step(__m128 x) {
        low1 = _mm_add_ps(low1, _mm_mul_ps(g, band1));
        const __m128 high1 = _mm_sub_ps(_mm_sub_ps(x, low1), _mm_mul_ps(d1, band1));
        low2 = _mm_add_ps(low2, _mm_mul_ps(g, band2));
        band1 = _mm_add_ps(band1, _mm_mul_ps(g, high1));
        const __m128 high2 = _mm_sub_ps(_mm_sub_ps(band1, low2), _mm_mul_ps(d2, band2));
        band2 = _mm_add_ps(band2, _mm_mul_ps(g, high2));
        return band2;
    }

    osc_filter_s lane(int i) const {
        alignas(16) float l1[4], b1[4], l2[4], b2[4];
        _mm_store_ps(l1, low1);
        _mm_store_ps(b1, band1);
        _mm_store_ps(l2, low2);
        _mm_store_ps(b2, band2);
        return {l1[i], b1[i], l2[i], b2[i]};
    }

    // Lane 1's state is bit for bit the one in `o`.
    TORVU_OSC_INLINE bool lane1_same_bits(const filter_pair_s &o) const {
        const __m128i e = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi32(_mm_castps_si128(low1), _mm_castps_si128(o.low1)),
                          _mm_cmpeq_epi32(_mm_castps_si128(band1), _mm_castps_si128(o.band1))),
            _mm_and_si128(_mm_cmpeq_epi32(_mm_castps_si128(low2), _mm_castps_si128(o.low2)),
                          _mm_cmpeq_epi32(_mm_castps_si128(band2), _mm_castps_si128(o.band2))));
        return (_mm_movemask_ps(_mm_castsi128_ps(e)) & 2) != 0;
    }
};

// The serial state of the pipelined loop. The two filters live either in
// filter1 and filter2 or, while frames run both of them (nearly always),
// packed in `pair`, so that they are not unpacked and packed again for
// every frame.
struct osc_serial_s {
    float master_phase, sine_phase;
    osc_filter_s filter1, filter2;
    float g1, g2, d1, d2;
    // filter2 is known to reproduce itself for the input `stuck_input`.
    bool stuck;
    uint32_t stuck_input;
    bool packed;
    filter_pair_s pair;

    TORVU_OSC_INLINE void unpack() {
        if (!packed) return;
        filter1 = pair.lane(0);
        filter2 = pair.lane(1);
        packed = false;
    }
    TORVU_OSC_INLINE void pack() {
        if (packed) return;
        pair = filter_pair_s(filter1, filter2, g1, g2, d1, d2);
        packed = true;
    }
};

// The per-frame lane work that rides on one frame's serial steps: the saw of
// a frame whose phases are known, the carrier of a frame whose powers are
// known, the rounding step of a frame whose exponentials are known (each
// absent when its chunk pointer is null). Placed between the steps, the
// short, independent lane work fills the vector units while the filters'
// recurrences wait on their latency.
struct osc_riders_s {
    osc_chunk_s *saw;
    uint32_t saw_frame;
    osc_chunk_s *carrier;
    uint32_t carrier_frame;
    osc_chunk_s *quantise;
    uint32_t quantise_frame;
};

template <class Lanes>
TORVU_OSC_INLINE void ride(const osc_riders_s &r, const osc_block_s &blk, int which) {
    if (which == 0 && r.saw) Lanes::saw(*r.saw, r.saw_frame, blk);
    if (which == 1 && r.carrier) Lanes::carrier(*r.carrier, r.carrier_frame, blk);
    if (which == 2 && r.quantise) Lanes::quantise(*r.quantise, r.quantise_frame);
}

template <class Lanes>
TORVU_OSC_INLINE void ride_all(const osc_riders_s &r, const osc_block_s &blk) {
    for (int which = 0; which < 3; ++which) ride<Lanes>(r, blk, which);
}

// The steps after which the riders run.
inline constexpr uint32_t saw_step = 1, carrier_step = 5, quantise_step = 10;

// The 16 steps of a frame that runs both filters, packed in st.pair, and
// the riders between them. Unit: both phases stay in [0, 1] this frame
// (a version of the loop of its own, so that no step asks again).
template <bool Chains, bool Unit, class Lanes>
TORVU_OSC_INLINE float pair_steps(osc_serial_s &st, float *mp, float *sp, float inc, float sine_inc, const float *y,
                                  float *b, const float *z, const osc_riders_s &riders, const osc_block_s &blk) {
    filter_pair_s fp = st.pair;
    filter_pair_s before;
    // filter2's sum in lane 1, one addition per step in the order of the
    // steps (lane 0 sums filter1's outputs, unused).
    __m128 acc = _mm_setzero_ps();
#pragma GCC unroll 16
    for (uint32_t j = 0; j < oversampling; ++j) {
        if constexpr (Chains) {
            mp[j] = st.master_phase;
            st.master_phase = advance_phase(st.master_phase, inc, Unit);
            sp[j] = st.sine_phase;
            st.sine_phase = advance_phase(st.sine_phase, sine_inc, Unit);
        }
        if (j == oversampling - 1) before = fp;
        const __m128 out = fp.step(_mm_unpacklo_ps(_mm_load_ss(y + j), _mm_load_ss(z + j)));
        _mm_store_ss(b + j, out);
        acc = _mm_add_ps(acc, out);
        if (j == saw_step) ride<Lanes>(riders, blk, 0);
        if (j == carrier_step) ride<Lanes>(riders, blk, 1);
        if (j == quantise_step) ride<Lanes>(riders, blk, 2);
    }
    st.pair = fp;
    // The last step left filter2 as it was: the state is a fixed point for
    // that step's input.
    st.stuck = fp.lane1_same_bits(before);
    return _mm_cvtss_f32(_mm_shuffle_ps(acc, acc, 1));
}

// One frame's 16 steps: the chains of frame f of chunk `ch`, filter1 of
// frame f of chunk `k1`, filter2 of frame f of chunk `k2`, each present when
// its flag is set. Returns the 16-step sum of filter2.
template <bool Chains, bool Filter1, bool Filter2, class Lanes>
TORVU_OSC_INLINE float run_steps(osc_serial_s &st, osc_chunk_s &ch, osc_chunk_s &k1, osc_chunk_s &k2,
                                 uint32_t f, const osc_riders_s &riders, const osc_block_s &blk) {
    const uint32_t at = f * oversampling;
    float *const mp = ch.master_phase + at;
    float *const sp = ch.sine_phase + at;
    const float inc = ch.inc[f];
    const float sine_inc = ch.sine_inc[f];
    const bool mp_unit = phase_in_unit(st.master_phase, inc);
    const bool sp_unit = phase_in_unit(st.sine_phase, sine_inc);
    const float *const y = k1.y + at;
    float *const b = k1.b + at;
    const float *const z = k2.z + at;
    float acc = 0.0f;
    if constexpr (Filter2) {
        // A settled filter2 whose whole frame of input equals the input that
        // left it unchanged stays as it is: only the sum moves.
        bool skip = st.stuck;
        for (uint32_t j = 0; skip && j < oversampling; ++j) skip = bits_of(z[j]) == st.stuck_input;
        if (skip) {
            st.unpack();
            const float out = st.filter2.band2;
            for (uint32_t j = 0; j < oversampling; ++j) {
                if constexpr (Chains) {
                    mp[j] = st.master_phase;
                    st.master_phase = advance_phase(st.master_phase, inc, mp_unit);
                    sp[j] = st.sine_phase;
                    st.sine_phase = advance_phase(st.sine_phase, sine_inc, sp_unit);
                }
                if constexpr (Filter1) b[j] = svf_band_pass4_step(st.filter1, y[j], st.g1, st.d1, st.d2);
                acc = acc + out;
            }
            ride_all<Lanes>(riders, blk);
            return acc;
        }
    }
    if constexpr (Filter1 && Filter2) {
        // filter1 in lane 0 and filter2 in lane 1 of one register: the same
        // operations, in the same order, on both (unused lanes stay 0), and
        // half the instructions, which leaves the two recurrences fewer
        // conflicts over the adders.
        st.pack();
        if (mp_unit && sp_unit)
            acc = pair_steps<Chains, true, Lanes>(st, mp, sp, inc, sine_inc, y, b, z, riders, blk);
        else
            acc = pair_steps<Chains, false, Lanes>(st, mp, sp, inc, sine_inc, y, b, z, riders, blk);
        st.stuck_input = bits_of(z[oversampling - 1]);
    } else {
        st.unpack();
        osc_filter_s before{};
        for (uint32_t j = 0; j < oversampling; ++j) {
            if constexpr (Chains) {
                mp[j] = st.master_phase;
                st.master_phase = advance_phase(st.master_phase, inc, mp_unit);
                sp[j] = st.sine_phase;
                st.sine_phase = advance_phase(st.sine_phase, sine_inc, sp_unit);
            }
            if constexpr (Filter1) b[j] = svf_band_pass4_step(st.filter1, y[j], st.g1, st.d1, st.d2);
            if constexpr (Filter2) {
                if (j == oversampling - 1) before = st.filter2;
                acc = acc + svf_band_pass4_step(st.filter2, z[j], st.g2, st.d1, st.d2);
            }
        }
        if constexpr (Filter2) {
            st.stuck = same_bits(before, st.filter2);
            st.stuck_input = bits_of(z[oversampling - 1]);
        }
    }
    if constexpr (!(Filter1 && Filter2)) ride_all<Lanes>(riders, blk);
    return acc;
}

template <class Lanes>
TORVU_OSC_INLINE void render_pipelined(osc_voice_s *v, float *output, uint32_t num_frames) {
    if (num_frames == 0) return;

    const float sine_ratio = v->sine_ratio;
    const osc_block_s block{v->master_phase_offset, v->sine_phase_offset};
    osc_serial_s st{v->master_phase, v->sine_phase, v->filter1, v->filter2,
                    v->filter1_coef, v->filter2_coef, v->damping, v->damping2, false, 0u, false, {}};
    osc_ramps_s ramps(v);
    osc_exp_cache_s cache{0u, 0.0f, false};

    // Chunk p is in chunks[p % 3]: at pass p its chains run, filter1 runs for
    // chunk p - 1 and filter2 for chunk p - 2, frame by frame.
    const uint32_t num_chunks = (num_frames + chunk_frames - 1) / chunk_frames;
    osc_chunk_s chunks[3];
    for (uint32_t p = 0; p < num_chunks + 2; ++p) {
        osc_chunk_s &ch = chunks[p % 3];
        osc_chunk_s &k1 = chunks[(p + 2) % 3];
        osc_chunk_s &k2 = chunks[(p + 1) % 3];
        uint32_t n_ch = 0;
        if (p < num_chunks) {
            n_ch = num_frames - p * chunk_frames;
            if (n_ch > chunk_frames) n_ch = chunk_frames;
            ch.num_frames = n_ch;
            ch.first_frame = p * chunk_frames;
            for (uint32_t f = 0; f < chunk_frames; ++f) {
                if (f < n_ch) {
                    // Frame values: ramps move only between frames.
                    ch.c[f] = ramps.color.current;
                    ch.inc[f] = ramps.phase_inc.current;
                    ch.depth[f] = ramps.fm.current;
                    ch.sync_mult[f] = ramps.vsync_off.current + ramps.freq_2.current;
                    ch.sine_inc[f] = sine_ratio * ramps.phase_inc.current;
                    ramps.advance();
                } else {
                    ch.c[f] = ch.inc[f] = ch.depth[f] = ch.sync_mult[f] = ch.sine_inc[f] = 0.0f;
                }
            }
            Lanes::shape_exponents(ch, cache);
            ch.unit_shape_exp = ch.zero_color = true;
            for (uint32_t f = 0; f < n_ch; ++f) {
                ch.unit_shape_exp = ch.unit_shape_exp && ch.shape_exp[f] == 1.0f;
                ch.zero_color = ch.zero_color && ch.c[f] == 0.0f;
            }
        }
        const uint32_t n_k1 = p >= 1 && p <= num_chunks ? k1.num_frames : 0;
        const uint32_t n_k2 = p >= 2 ? k2.num_frames : 0;

        const uint32_t n = n_ch > n_k1 ? (n_ch > n_k2 ? n_ch : n_k2) : (n_k1 > n_k2 ? n_k1 : n_k2);
        // Frame f's steps carry the saw of frame f - 1 of this chunk, and
        // the carrier and rounding step that frame f + 1 of filter1's and
        // filter2's chunks will read; frame 0's are made before the loop,
        // the last saw after it.
        if (n_k1 > 0) Lanes::carrier(k1, 0, block);
        if (n_k2 > 0) Lanes::quantise(k2, 0);
        for (uint32_t f = 0; f < n; ++f) {
            const osc_riders_s riders{f >= 1 && f - 1 < n_ch ? &ch : nullptr, f - 1,
                                      f + 1 < n_k1 ? &k1 : nullptr, f + 1,
                                      f + 1 < n_k2 ? &k2 : nullptr, f + 1};
            float acc;
            switch ((f < n_ch ? 4 : 0) | (f < n_k1 ? 2 : 0) | (f < n_k2 ? 1 : 0)) {
                case 7: acc = run_steps<true, true, true, Lanes>(st, ch, k1, k2, f, riders, block); break;
                case 6: acc = run_steps<true, true, false, Lanes>(st, ch, k1, k2, f, riders, block); break;
                case 5: acc = run_steps<true, false, true, Lanes>(st, ch, k1, k2, f, riders, block); break;
                case 4: acc = run_steps<true, false, false, Lanes>(st, ch, k1, k2, f, riders, block); break;
                case 3: acc = run_steps<false, true, true, Lanes>(st, ch, k1, k2, f, riders, block); break;
                case 2: acc = run_steps<false, true, false, Lanes>(st, ch, k1, k2, f, riders, block); break;
                default: acc = run_steps<false, false, true, Lanes>(st, ch, k1, k2, f, riders, block); break;
            }
            if (f < n_k2) {
                // Mean of the 16 steps, the same on both channels.
                const float out = acc * 0.0625f;
                const uint32_t i = k2.first_frame + f;
                output[2 * i] = out;
                output[2 * i + 1] = out;
            }
        }

        if (n_ch > 0 && n == n_ch) Lanes::saw(ch, n_ch - 1, block);
        if (n_ch > 0) Lanes::powers(ch);
        if (n_k1 > 0) Lanes::log_exp(k1);
    }

    v->master_phase = st.master_phase;
    v->sine_phase = st.sine_phase;
    st.unpack();
    v->filter1 = st.filter1;
    v->filter2 = st.filter2;
    ramps.store(v);
}

inline void render_pipelined_sse2(osc_voice_s *v, float *output, uint32_t num_frames) {
    render_pipelined<lanes_sse2>(v, output, num_frames);
}

// Compiled for AVX2 as a whole, every call inlined, so that the AVX2 riders
// sit inside the serial loop's steps.
TORVU_AVX2 __attribute__((flatten)) inline void render_pipelined_avx2(osc_voice_s *v, float *output, uint32_t num_frames) {
    render_pipelined<lanes_avx2>(v, output, num_frames);
}

// The AVX2 loop compiled for AVX-512 (EVEX form, 32 registers), with the
// chunk's math on 16 lanes (lanes_avx512). The operations are the AVX2
// loop's, so are the bits.
TORVU_AVX512 __attribute__((flatten)) inline void render_pipelined_avx512(osc_voice_s *v, float *output, uint32_t num_frames) {
    render_pipelined<lanes_avx512>(v, output, num_frames);
}


}  // namespace torvu::plugins::osc_voice_1b
