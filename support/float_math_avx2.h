// The 8-lane AVX2 form of float_math.h: exp_f8, log_f8 and pow_f8, their
// stages and n-group forms, and the cores on four doubles they round from.
// Each function mirrors the scalar form (float_math_scalar.h) operation by
// operation, in the same order, on two halves of four doubles, with blends
// where the scalar form returns early; every lane gets the scalar form's
// bits. What the functions promise and the rules they keep are at the head
// of float_math.h.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include <support/float_math_constants.h>

// The AVX2 functions are always inlined into their (TORVU_AVX2) callers:
// no __m256 crosses a call, and a call from baseline code fails to compile.
#define TORVU_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace torvu::support {

namespace float_math_detail {

// ---- e^u and 2^k --------------------------------------------------------

// one_plus_poly10 on four doubles.
TORVU_AVX2_INLINE __m256d one_plus_poly10_4(__m256d u, const poly10_s &p) {
    const __m256d u2 = _mm256_mul_pd(u, u);
    const __m256d u4 = _mm256_mul_pd(u2, u2);
    const __m256d u8 = _mm256_mul_pd(u4, u4);
    const __m256d p01 = _mm256_add_pd(_mm256_set1_pd(p.c[0]), _mm256_mul_pd(_mm256_set1_pd(p.c[1]), u));
    const __m256d p23 = _mm256_add_pd(_mm256_set1_pd(p.c[2]), _mm256_mul_pd(_mm256_set1_pd(p.c[3]), u));
    const __m256d p45 = _mm256_add_pd(_mm256_set1_pd(p.c[4]), _mm256_mul_pd(_mm256_set1_pd(p.c[5]), u));
    const __m256d p67 = _mm256_add_pd(_mm256_set1_pd(p.c[6]), _mm256_mul_pd(_mm256_set1_pd(p.c[7]), u));
    const __m256d p89 = _mm256_add_pd(_mm256_set1_pd(p.c[8]), _mm256_mul_pd(_mm256_set1_pd(p.c[9]), u));
    const __m256d p03 = _mm256_add_pd(p01, _mm256_mul_pd(p23, u2));
    const __m256d p47 = _mm256_add_pd(p45, _mm256_mul_pd(p67, u2));
    const __m256d p810 = _mm256_add_pd(p89, _mm256_mul_pd(_mm256_set1_pd(p.c[10]), u2));
    const __m256d p07 = _mm256_add_pd(p03, _mm256_mul_pd(p47, u4));
    const __m256d g = _mm256_add_pd(p07, _mm256_mul_pd(p810, u8));
    return _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(u, g));
}

// scale_pow2 on four doubles.
TORVU_AVX2_INLINE __m256d scale_pow2_4(__m256d p, __m256d shifted) {
    const __m256i k = _mm256_sub_epi64(_mm256_castpd_si256(shifted),
                                       _mm256_set1_epi64x(static_cast<int64_t>(round_magic_bits)));
    const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(k, _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(p, _mm256_castsi256_pd(e));
}

// exp_core4 in two halves for the n-group form: the reduction, then the
// series and the scaling.
struct exp_reduced4_s {
    __m256d r;
    __m256d shifted;
};

TORVU_AVX2_INLINE exp_reduced4_s exp_reduce4(__m256d x) {
    const __m256d magic = _mm256_set1_pd(round_magic);
    const __m256d shifted = _mm256_add_pd(_mm256_mul_pd(x, _mm256_set1_pd(log2e)), magic);
    const __m256d k = _mm256_sub_pd(shifted, magic);
    const __m256d r = _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, _mm256_set1_pd(ln2_hi))),
                                    _mm256_mul_pd(k, _mm256_set1_pd(ln2_lo)));
    return {r, shifted};
}

TORVU_AVX2_INLINE __m256d exp_finish4(exp_reduced4_s red) {
    return scale_pow2_4(one_plus_poly10_4(red.r, exp_g), red.shifted);
}

TORVU_AVX2_INLINE __m256d exp_core4(__m256d x) { return exp_finish4(exp_reduce4(x)); }

// exp2_core on four doubles: the clamp and the out-of-range lanes by
// min/max and a mask instead of branches.
TORVU_AVX2_INLINE __m256d exp2_core4(__m256d hi, __m256d lo) {
    const __m256d tmax = _mm256_set1_pd(pow_t_max);
    const __m256d tmin = _mm256_set1_pd(pow_t_min);
    const __m256d magic = _mm256_set1_pd(round_magic);
    const __m256d t = _mm256_add_pd(hi, lo);
    const __m256d tc = _mm256_min_pd(_mm256_max_pd(t, tmin), tmax);
    const __m256d shifted = _mm256_add_pd(tc, magic);
    const __m256d k = _mm256_sub_pd(shifted, magic);
    __m256d r = _mm256_add_pd(_mm256_sub_pd(hi, k), lo);
    const __m256d out = _mm256_or_pd(_mm256_cmp_pd(t, tmax, _CMP_GT_OQ), _mm256_cmp_pd(t, tmin, _CMP_LT_OQ));
    r = _mm256_andnot_pd(out, r);
    return scale_pow2_4(one_plus_poly10_4(r, exp2_h), shifted);
}

// ---- splitting and the log series ------------------------------------

// split_log on four doubles.
struct log_split4_s {
    __m256d e;
    __m256d m;
};

TORVU_AVX2_INLINE log_split4_s split_log4(__m256d d) {
    const __m256i b = _mm256_castpd_si256(d);
    const __m256i t = _mm256_add_epi64(b, _mm256_set1_epi64x(static_cast<int64_t>(split_offset)));
    const __m256i top = _mm256_and_si256(t, _mm256_set1_epi64x(static_cast<int64_t>(exponent_mask)));
    const __m256d m = _mm256_castsi256_pd(
        _mm256_add_epi64(_mm256_sub_epi64(b, top), _mm256_set1_epi64x(static_cast<int64_t>(one_bits))));
    const __m256d e = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(t, 52),
                                            _mm256_set1_epi64x(static_cast<int64_t>(exp_int_bits)))),
        _mm256_set1_pd(exp_int_bias));
    return {e, m};
}

// odd_tail on four doubles.
TORVU_AVX2_INLINE __m256d odd_tail4(__m256d s, __m256d z, const poly6_s &p) {
    const __m256d z2 = _mm256_mul_pd(z, z);
    const __m256d z4 = _mm256_mul_pd(z2, z2);
    const __m256d s3 = _mm256_mul_pd(s, z);
    const __m256d q01 = _mm256_add_pd(_mm256_set1_pd(p.c[0]), _mm256_mul_pd(_mm256_set1_pd(p.c[1]), z));
    const __m256d q23 = _mm256_add_pd(_mm256_set1_pd(p.c[2]), _mm256_mul_pd(_mm256_set1_pd(p.c[3]), z));
    const __m256d q45 = _mm256_add_pd(_mm256_set1_pd(p.c[4]), _mm256_mul_pd(_mm256_set1_pd(p.c[5]), z));
    const __m256d q03 = _mm256_add_pd(q01, _mm256_mul_pd(q23, z2));
    const __m256d q46 = _mm256_add_pd(q45, _mm256_mul_pd(_mm256_set1_pd(p.c[6]), z2));
    return _mm256_add_pd(_mm256_mul_pd(s3, q03), _mm256_mul_pd(_mm256_mul_pd(s3, z4), q46));
}

// The two halves of ln_core4 and pow_core4, so that the n-group forms can
// run them as separate passes: the split of d with s = (m-1)/(m+1) (the
// division is the longest step), then the series.
struct log_s4_s {
    __m256d e;
    __m256d s;
};

TORVU_AVX2_INLINE log_s4_s split_div4(__m256d d) {
    const log_split4_s sp = split_log4(d);
    const __m256d one = _mm256_set1_pd(1.0);
    return {sp.e, _mm256_div_pd(_mm256_sub_pd(sp.m, one), _mm256_add_pd(sp.m, one))};
}

TORVU_AVX2_INLINE __m256d ln_series4(log_s4_s sp) {
    const __m256d s = sp.s;
    const __m256d z = _mm256_mul_pd(s, s);
    const __m256d tail = odd_tail4(s, z, ln_q);
    const __m256d small = _mm256_add_pd(tail, _mm256_mul_pd(sp.e, _mm256_set1_pd(ln2_lo)));
    return _mm256_add_pd(_mm256_mul_pd(sp.e, _mm256_set1_pd(ln2_hi)),
                         _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(2.0), s), small));
}

TORVU_AVX2_INLINE __m256d ln_core4(__m256d d) { return ln_series4(split_div4(d)); }

// pow_core on four doubles: y log2 ax as hi = y e and lo = y log2 m, from
// split_div4(ax), then 2^(hi + lo).
struct hi_lo4_s {
    __m256d hi;
    __m256d lo;
};

TORVU_AVX2_INLINE hi_lo4_s pow_log2_4(log_s4_s sp, __m256d y) {
    const __m256d s = sp.s;
    const __m256d z = _mm256_mul_pd(s, s);
    const __m256d l = _mm256_add_pd(_mm256_mul_pd(s, _mm256_set1_pd(log2_c1)), odd_tail4(s, z, log2_q));
    return {_mm256_mul_pd(y, sp.e), _mm256_mul_pd(y, l)};
}

TORVU_AVX2_INLINE __m256d pow_core4(__m256d ax, __m256d y) {
    const hi_lo4_s t = pow_log2_4(split_div4(ax), y);
    return exp2_core4(t.hi, t.lo);
}

// ---- 8 floats <-> two halves of 4 doubles -----------------------------

TORVU_AVX2_INLINE __m256d low_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
TORVU_AVX2_INLINE __m256d high_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
TORVU_AVX2_INLINE __m256 to_ps(__m256d low, __m256d high) {
    return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
}

}  // namespace float_math_detail

// ---- exp ---------------------------------------------------------------

// exp_f on 8 lanes, the same bits as exp_f in every lane.
TORVU_AVX2_INLINE __m256 exp_f8(__m256 x) {
    using namespace float_math_detail;
    // min/max differ from the scalar clamp only for NaN lanes, which are
    // replaced below.
    const __m256 xc = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(exp_x_min)), _mm256_set1_ps(exp_x_max));
    const __m256 r = to_ps(exp_core4(low_pd(xc)), exp_core4(high_pd(xc)));
    return _mm256_blendv_ps(r, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// ---- log ---------------------------------------------------------------

namespace float_math_detail {

// The lanes of log_f8 that do not take the core's value, and their values.
struct special8_s {
    __m256 mask;
    __m256 value;
};

TORVU_AVX2_INLINE special8_s log_special8(__m256 x) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 inf = _mm256_set1_ps(f_inf);
    // The special lanes (NaN, x <= 0, +inf) and their values, beside the core.
    const __m256 is_inf = _mm256_cmp_ps(x, inf, _CMP_EQ_OQ);
    const __m256 special = _mm256_or_ps(_mm256_cmp_ps(x, zero, _CMP_NGT_UQ), is_inf);
    __m256 sv = _mm256_set1_ps(f_nan);
    sv = _mm256_blendv_ps(sv, _mm256_set1_ps(-f_inf), _mm256_cmp_ps(x, zero, _CMP_EQ_OQ));
    sv = _mm256_blendv_ps(sv, inf, is_inf);
    sv = _mm256_blendv_ps(sv, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
    return {special, sv};
}

}  // namespace float_math_detail

// log_f on 8 lanes, the same bits as log_f in every lane.
TORVU_AVX2_INLINE __m256 log_f8(__m256 x) {
    using namespace float_math_detail;
    const special8_s sp = log_special8(x);
    const __m256 r = to_ps(ln_core4(low_pd(x)), ln_core4(high_pd(x)));
    return _mm256_blendv_ps(r, sp.value, sp.mask);
}

// ---- pow ---------------------------------------------------------------

namespace float_math_detail {

// The lanes of pow_f8 that do not take the core's value, their values, and
// the sign flip of the core's value.
struct pow_special8_s {
    __m256 mask;
    __m256 value;
    __m256 flip;
};

TORVU_AVX2_INLINE pow_special8_s pow_special8(__m256 x, __m256 y) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 inf = _mm256_set1_ps(f_inf);
    const __m256 zero = _mm256_setzero_ps();
    const __m256 ax = _mm256_andnot_ps(sign, x);
    const __m256 ay = _mm256_andnot_ps(sign, y);
    const __m256 y_inf = _mm256_cmp_ps(ay, inf, _CMP_EQ_OQ);
    const __m256 x_nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    const __m256 y_nan = _mm256_cmp_ps(y, y, _CMP_UNORD_Q);
    const __m256 y_one = _mm256_cmp_ps(y, one, _CMP_EQ_OQ);
    const __m256 is_one = _mm256_or_ps(_mm256_cmp_ps(x, one, _CMP_EQ_OQ), _mm256_cmp_ps(y, zero, _CMP_EQ_OQ));

    // y as an integer: flip is the sign bit where x has its sign bit set
    // and y is odd; y_int also counts |y| >= 2^24 (and infinite y) in.
    const __m256i yi = _mm256_cvttps_epi32(y);
    const __m256 y_is_yi = _mm256_cmp_ps(_mm256_cvtepi32_ps(yi), y, _CMP_EQ_OQ);
    const __m256 odd_bit = _mm256_castsi256_ps(_mm256_slli_epi32(yi, 31));
    const __m256 flip = _mm256_and_ps(_mm256_and_ps(x, sign), _mm256_and_ps(odd_bit, y_is_yi));
    const __m256 y_int = _mm256_or_ps(y_is_yi, _mm256_cmp_ps(ay, _mm256_set1_ps(f_two24), _CMP_GE_OQ));
    const __m256 neg_finite = _mm256_and_ps(_mm256_cmp_ps(x, zero, _CMP_LT_OQ), _mm256_cmp_ps(ax, inf, _CMP_LT_OQ));
    const __m256 neg_non_int = _mm256_andnot_ps(y_int, neg_finite);

    // The special lanes and their values, in rising precedence: |x| 0 or
    // inf or y infinite gives +inf when (|x| > 1) == (y > 0), else +0;
    // |x| == 1 with y infinite gives 1; then the sign; then a negative base
    // with a non-integer power, NaN inputs, 1 and x.
    const __m256 edge = _mm256_or_ps(_mm256_or_ps(_mm256_cmp_ps(ax, zero, _CMP_EQ_OQ),
                                                  _mm256_cmp_ps(ax, inf, _CMP_EQ_OQ)), y_inf);
    const __m256 differ = _mm256_xor_ps(_mm256_cmp_ps(ax, one, _CMP_GT_OQ), _mm256_cmp_ps(y, zero, _CMP_GT_OQ));
    __m256 sv = _mm256_blendv_ps(inf, zero, differ);
    sv = _mm256_blendv_ps(sv, one, _mm256_and_ps(_mm256_cmp_ps(ax, one, _CMP_EQ_OQ), y_inf));
    sv = _mm256_xor_ps(sv, flip);
    sv = _mm256_blendv_ps(sv, _mm256_set1_ps(f_nan), neg_non_int);
    sv = _mm256_blendv_ps(sv, _mm256_add_ps(y, y), y_nan);
    sv = _mm256_blendv_ps(sv, _mm256_add_ps(x, x), x_nan);
    sv = _mm256_blendv_ps(sv, one, is_one);
    sv = _mm256_blendv_ps(sv, x, y_one);
    const __m256 special = _mm256_or_ps(_mm256_or_ps(_mm256_or_ps(edge, neg_non_int), _mm256_or_ps(x_nan, y_nan)),
                                        _mm256_or_ps(is_one, y_one));
    return {special, sv, flip};
}

}  // namespace float_math_detail

// pow_f on 8 lanes, the same bits as pow_f in every lane.
TORVU_AVX2_INLINE __m256 pow_f8(__m256 x, __m256 y) {
    using namespace float_math_detail;
    const pow_special8_s sp = pow_special8(x, y);
    const __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 r = to_ps(pow_core4(low_pd(ax), low_pd(y)), pow_core4(high_pd(ax), high_pd(y)));
    return _mm256_blendv_ps(_mm256_xor_ps(r, sp.flip), sp.value, sp.mask);
}

// ---- stages, and n groups of 8 lanes --------------------------------------

// exp_f8, log_f8 and pow_f8 cut into stages that each work on one group of
// 8 lanes and keep what they hand on in a small record, the same bits in
// every lane. A single call's dependency chain is long (pow_f8: about 140
// cycles, with the division and two series on it), so a loop of calls keeps
// little more than one in flight. Running each stage over many groups
// before the next (the _n forms below), or placing the stages between other
// work, lets many short chains overlap instead. x, y and out point to 8
// floats, 32-byte aligned.

// exp: the reduction, then the series, the scaling and the NaN lanes.
struct exp_stages_s {
    alignas(32) double r[8];
    alignas(32) double shifted[8];
};

TORVU_AVX2_INLINE void exp_stage1(const float *x, exp_stages_s &st) {
    using namespace float_math_detail;
    const __m128 lo = _mm_set1_ps(exp_x_min), hi = _mm_set1_ps(exp_x_max);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const __m128 xc = _mm_min_ps(_mm_max_ps(_mm_load_ps(x + 4 * h), lo), hi);
        const exp_reduced4_s red = exp_reduce4(_mm256_cvtps_pd(xc));
        _mm256_store_pd(st.r + 4 * h, red.r);
        _mm256_store_pd(st.shifted + 4 * h, red.shifted);
    }
}

TORVU_AVX2_INLINE __m256 exp_stage2(const float *x, const exp_stages_s &st) {
    using namespace float_math_detail;
    const __m256 xv = _mm256_load_ps(x);
    const __m256d a = exp_finish4({_mm256_load_pd(st.r), _mm256_load_pd(st.shifted)});
    const __m256d b = exp_finish4({_mm256_load_pd(st.r + 4), _mm256_load_pd(st.shifted + 4)});
    return _mm256_blendv_ps(to_ps(a, b), _mm256_add_ps(xv, xv), _mm256_cmp_ps(xv, xv, _CMP_UNORD_Q));
}

// log: the split with its division, the series, then the special lanes.
struct log_stages_s {
    alignas(32) double e[8];
    alignas(32) double s[8];
};

TORVU_AVX2_INLINE void log_stage1(const float *x, log_stages_s &st) {
    using namespace float_math_detail;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const log_s4_s sp = split_div4(_mm256_cvtps_pd(_mm_load_ps(x + 4 * h)));
        _mm256_store_pd(st.e + 4 * h, sp.e);
        _mm256_store_pd(st.s + 4 * h, sp.s);
    }
}

TORVU_AVX2_INLINE void log_stage2(log_stages_s &st) {
    using namespace float_math_detail;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
        _mm256_store_pd(st.e + 4 * h, ln_series4({_mm256_load_pd(st.e + 4 * h), _mm256_load_pd(st.s + 4 * h)}));
}

TORVU_AVX2_INLINE __m256 log_stage3(const float *x, const log_stages_s &st) {
    using namespace float_math_detail;
    const __m256 xv = _mm256_load_ps(x);
    const __m256 r = to_ps(_mm256_load_pd(st.e), _mm256_load_pd(st.e + 4));
    // 0 < x < inf in every lane: no special lane.
    const __m256 ordinary = _mm256_and_ps(_mm256_cmp_ps(xv, _mm256_setzero_ps(), _CMP_GT_OQ),
                                          _mm256_cmp_ps(xv, _mm256_set1_ps(f_inf), _CMP_LT_OQ));
    if (_mm256_movemask_ps(ordinary) == 0xff) return r;
    const special8_s sp = log_special8(xv);
    return _mm256_blendv_ps(r, sp.value, sp.mask);
}

// pow: the split of |x| with its division, the log2 series times y, 2^t,
// then the special lanes and the sign.
struct pow_stages_s {
    alignas(32) double a[8];
    alignas(32) double b[8];
};

TORVU_AVX2_INLINE void pow_stage1(const float *x, pow_stages_s &st) {
    using namespace float_math_detail;
    const __m128 sign = _mm_set1_ps(-0.0f);
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const log_s4_s sp = split_div4(_mm256_cvtps_pd(_mm_andnot_ps(sign, _mm_load_ps(x + 4 * h))));
        _mm256_store_pd(st.a + 4 * h, sp.e);
        _mm256_store_pd(st.b + 4 * h, sp.s);
    }
}

TORVU_AVX2_INLINE void pow_stage2(const float *y, pow_stages_s &st) {
    using namespace float_math_detail;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
        const hi_lo4_s t = pow_log2_4({_mm256_load_pd(st.a + 4 * h), _mm256_load_pd(st.b + 4 * h)},
                                      _mm256_cvtps_pd(_mm_load_ps(y + 4 * h)));
        _mm256_store_pd(st.a + 4 * h, t.hi);
        _mm256_store_pd(st.b + 4 * h, t.lo);
    }
}

TORVU_AVX2_INLINE void pow_stage3(pow_stages_s &st) {
    using namespace float_math_detail;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
        _mm256_store_pd(st.a + 4 * h, exp2_core4(_mm256_load_pd(st.a + 4 * h), _mm256_load_pd(st.b + 4 * h)));
}

TORVU_AVX2_INLINE __m256 pow_stage4(const float *x, const float *y, const pow_stages_s &st) {
    using namespace float_math_detail;
    const __m256 xv = _mm256_load_ps(x), yv = _mm256_load_ps(y);
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps(), inf = _mm256_set1_ps(f_inf);
    const __m256 r = to_ps(_mm256_load_pd(st.a), _mm256_load_pd(st.a + 4));
    // A group whose lanes all have 0 < x < inf, x != 1 and a finite y other
    // than 0 and 1 has no special lane and no sign to flip: the core's
    // value stands (the blend below would leave it as it is).
    const __m256 ordinary = _mm256_and_ps(
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(xv, zero, _CMP_GT_OQ), _mm256_cmp_ps(xv, inf, _CMP_LT_OQ)),
                      _mm256_cmp_ps(xv, one, _CMP_NEQ_OQ)),
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), yv), inf, _CMP_LT_OQ),
                                    _mm256_cmp_ps(yv, zero, _CMP_NEQ_OQ)),
                      _mm256_cmp_ps(yv, one, _CMP_NEQ_OQ)));
    if (_mm256_movemask_ps(ordinary) == 0xff) return r;
    const pow_special8_s sp = pow_special8(xv, yv);
    return _mm256_blendv_ps(_mm256_xor_ps(r, sp.flip), sp.value, sp.mask);
}

// The n-group forms: each stage over all n groups (n <= max_groups) before
// the next. out may be x or y.
inline constexpr uint32_t max_groups = 16;

TORVU_AVX2_INLINE void exp_f8_n(const float *x, float *out, uint32_t n) {
    exp_stages_s st[max_groups];
    for (uint32_t g = 0; g < n; ++g) exp_stage1(x + 8 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) _mm256_store_ps(out + 8 * g, exp_stage2(x + 8 * g, st[g]));
}

TORVU_AVX2_INLINE void log_f8_n(const float *x, float *out, uint32_t n) {
    log_stages_s st[max_groups];
    for (uint32_t g = 0; g < n; ++g) log_stage1(x + 8 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) log_stage2(st[g]);
    for (uint32_t g = 0; g < n; ++g) _mm256_store_ps(out + 8 * g, log_stage3(x + 8 * g, st[g]));
}

TORVU_AVX2_INLINE void pow_f8_n(const float *x, const float *y, float *out, uint32_t n) {
    pow_stages_s st[max_groups];
    for (uint32_t g = 0; g < n; ++g) pow_stage1(x + 8 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) pow_stage2(y + 8 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) pow_stage3(st[g]);
    for (uint32_t g = 0; g < n; ++g) _mm256_store_ps(out + 8 * g, pow_stage4(x + 8 * g, y + 8 * g, st[g]));
}

}  // namespace torvu::support

#undef TORVU_AVX2_INLINE
