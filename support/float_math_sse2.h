// The 4-lane SSE2 form of float_math.h, for the x86-64 baseline: exp_f4,
// log_f4 and pow_f4, their stages and n-group forms, and the cores on two
// doubles they round from. Each function mirrors the scalar form
// (float_math_scalar.h) operation by operation, in the same order, on two
// halves of two doubles, with and/andnot/or blends where the scalar form
// returns early; every lane gets the scalar form's bits. What the
// functions promise and the rules they keep are at the head of
// float_math.h.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include <support/float_math_constants.h>

namespace torvu::support {

namespace float_math_detail {

// ---- e^u and 2^k --------------------------------------------------------

// one_plus_poly10 on two doubles.
inline __m128d one_plus_poly10_2(__m128d u, const poly10_s &p) {
    const __m128d u2 = _mm_mul_pd(u, u);
    const __m128d u4 = _mm_mul_pd(u2, u2);
    const __m128d u8 = _mm_mul_pd(u4, u4);
    const __m128d p01 = _mm_add_pd(_mm_set1_pd(p.c[0]), _mm_mul_pd(_mm_set1_pd(p.c[1]), u));
    const __m128d p23 = _mm_add_pd(_mm_set1_pd(p.c[2]), _mm_mul_pd(_mm_set1_pd(p.c[3]), u));
    const __m128d p45 = _mm_add_pd(_mm_set1_pd(p.c[4]), _mm_mul_pd(_mm_set1_pd(p.c[5]), u));
    const __m128d p67 = _mm_add_pd(_mm_set1_pd(p.c[6]), _mm_mul_pd(_mm_set1_pd(p.c[7]), u));
    const __m128d p89 = _mm_add_pd(_mm_set1_pd(p.c[8]), _mm_mul_pd(_mm_set1_pd(p.c[9]), u));
    const __m128d p03 = _mm_add_pd(p01, _mm_mul_pd(p23, u2));
    const __m128d p47 = _mm_add_pd(p45, _mm_mul_pd(p67, u2));
    const __m128d p810 = _mm_add_pd(p89, _mm_mul_pd(_mm_set1_pd(p.c[10]), u2));
    const __m128d p07 = _mm_add_pd(p03, _mm_mul_pd(p47, u4));
    const __m128d g = _mm_add_pd(p07, _mm_mul_pd(p810, u8));
    return _mm_add_pd(_mm_set1_pd(1.0), _mm_mul_pd(u, g));
}

// scale_pow2 on two doubles.
inline __m128d scale_pow2_2(__m128d p, __m128d shifted) {
    const __m128i k = _mm_sub_epi64(_mm_castpd_si128(shifted), _mm_set1_epi64x(static_cast<int64_t>(round_magic_bits)));
    const __m128i e = _mm_slli_epi64(_mm_add_epi64(k, _mm_set1_epi64x(1023)), 52);
    return _mm_mul_pd(p, _mm_castsi128_pd(e));
}

// exp_core on two doubles, in two halves for the n-group forms: the
// reduction, then the series and the scaling.
struct exp_reduced2_s {
    __m128d r;
    __m128d shifted;
};

inline exp_reduced2_s exp_reduce2(__m128d x) {
    const __m128d magic = _mm_set1_pd(round_magic);
    const __m128d shifted = _mm_add_pd(_mm_mul_pd(x, _mm_set1_pd(log2e)), magic);
    const __m128d k = _mm_sub_pd(shifted, magic);
    const __m128d r = _mm_sub_pd(_mm_sub_pd(x, _mm_mul_pd(k, _mm_set1_pd(ln2_hi))), _mm_mul_pd(k, _mm_set1_pd(ln2_lo)));
    return {r, shifted};
}

inline __m128d exp_finish2(exp_reduced2_s red) { return scale_pow2_2(one_plus_poly10_2(red.r, exp_g), red.shifted); }

inline __m128d exp_core2(__m128d x) { return exp_finish2(exp_reduce2(x)); }

// exp2_core on two doubles: the clamp and the out-of-range lanes by
// min/max and a mask instead of branches.
inline __m128d exp2_core2(__m128d hi, __m128d lo) {
    const __m128d tmax = _mm_set1_pd(pow_t_max);
    const __m128d tmin = _mm_set1_pd(pow_t_min);
    const __m128d magic = _mm_set1_pd(round_magic);
    const __m128d t = _mm_add_pd(hi, lo);
    const __m128d tc = _mm_min_pd(_mm_max_pd(t, tmin), tmax);
    const __m128d shifted = _mm_add_pd(tc, magic);
    const __m128d k = _mm_sub_pd(shifted, magic);
    __m128d r = _mm_add_pd(_mm_sub_pd(hi, k), lo);
    const __m128d out = _mm_or_pd(_mm_cmpgt_pd(t, tmax), _mm_cmplt_pd(t, tmin));
    r = _mm_andnot_pd(out, r);
    return scale_pow2_2(one_plus_poly10_2(r, exp2_h), shifted);
}

// ---- splitting and the log series ------------------------------------

// split_log on two doubles.
struct log_split2_s {
    __m128d e;
    __m128d m;
};

inline log_split2_s split_log2(__m128d d) {
    const __m128i b = _mm_castpd_si128(d);
    const __m128i t = _mm_add_epi64(b, _mm_set1_epi64x(static_cast<int64_t>(split_offset)));
    const __m128i top = _mm_and_si128(t, _mm_set1_epi64x(static_cast<int64_t>(exponent_mask)));
    const __m128d m =
        _mm_castsi128_pd(_mm_add_epi64(_mm_sub_epi64(b, top), _mm_set1_epi64x(static_cast<int64_t>(one_bits))));
    const __m128d e = _mm_sub_pd(
        _mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(t, 52), _mm_set1_epi64x(static_cast<int64_t>(exp_int_bits)))),
        _mm_set1_pd(exp_int_bias));
    return {e, m};
}

// odd_tail on two doubles.
inline __m128d odd_tail2(__m128d s, __m128d z, const poly6_s &p) {
    const __m128d z2 = _mm_mul_pd(z, z);
    const __m128d z4 = _mm_mul_pd(z2, z2);
    const __m128d s3 = _mm_mul_pd(s, z);
    const __m128d q01 = _mm_add_pd(_mm_set1_pd(p.c[0]), _mm_mul_pd(_mm_set1_pd(p.c[1]), z));
    const __m128d q23 = _mm_add_pd(_mm_set1_pd(p.c[2]), _mm_mul_pd(_mm_set1_pd(p.c[3]), z));
    const __m128d q45 = _mm_add_pd(_mm_set1_pd(p.c[4]), _mm_mul_pd(_mm_set1_pd(p.c[5]), z));
    const __m128d q03 = _mm_add_pd(q01, _mm_mul_pd(q23, z2));
    const __m128d q46 = _mm_add_pd(q45, _mm_mul_pd(_mm_set1_pd(p.c[6]), z2));
    return _mm_add_pd(_mm_mul_pd(s3, q03), _mm_mul_pd(_mm_mul_pd(s3, z4), q46));
}

// ln_core on two doubles, in two halves so that the n-group forms can run
// them as separate passes: the split of d with s = (m-1)/(m+1) (the
// division is the longest step), then the series.
struct log_s2_s {
    __m128d e;
    __m128d s;
};

inline log_s2_s split_div2(__m128d d) {
    const log_split2_s sp = split_log2(d);
    const __m128d one = _mm_set1_pd(1.0);
    return {sp.e, _mm_div_pd(_mm_sub_pd(sp.m, one), _mm_add_pd(sp.m, one))};
}

inline __m128d ln_series2(log_s2_s sp) {
    const __m128d s = sp.s;
    const __m128d z = _mm_mul_pd(s, s);
    const __m128d tail = odd_tail2(s, z, ln_q);
    const __m128d small = _mm_add_pd(tail, _mm_mul_pd(sp.e, _mm_set1_pd(ln2_lo)));
    return _mm_add_pd(_mm_mul_pd(sp.e, _mm_set1_pd(ln2_hi)), _mm_add_pd(_mm_mul_pd(_mm_set1_pd(2.0), s), small));
}

inline __m128d ln_core2(__m128d d) { return ln_series2(split_div2(d)); }

// pow_core on two doubles: y log2 ax as hi = y e and lo = y log2 m, from
// split_div2(ax), then 2^(hi + lo).
struct hi_lo2_s {
    __m128d hi;
    __m128d lo;
};

inline hi_lo2_s pow_log2_2(log_s2_s sp, __m128d y) {
    const __m128d s = sp.s;
    const __m128d z = _mm_mul_pd(s, s);
    const __m128d l = _mm_add_pd(_mm_mul_pd(s, _mm_set1_pd(log2_c1)), odd_tail2(s, z, log2_q));
    return {_mm_mul_pd(y, sp.e), _mm_mul_pd(y, l)};
}

inline __m128d pow_core2(__m128d ax, __m128d y) {
    const hi_lo2_s t = pow_log2_2(split_div2(ax), y);
    return exp2_core2(t.hi, t.lo);
}

// ---- 4 floats <-> two halves of 2 doubles, and the SSE2 blend ----------

inline __m128d low2_pd(__m128 v) { return _mm_cvtps_pd(v); }
inline __m128d high2_pd(__m128 v) { return _mm_cvtps_pd(_mm_movehl_ps(v, v)); }
inline __m128 to_ps4(__m128d low, __m128d high) { return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)); }

// b where mask is set, else a: blendv for masks whose lanes are all ones
// or all zeros (comparison results), the same bits.
inline __m128 blend4(__m128 a, __m128 b, __m128 mask) { return _mm_or_ps(_mm_and_ps(mask, b), _mm_andnot_ps(mask, a)); }

// a != b, ordered (false for NaN) like _CMP_NEQ_OQ; _mm_cmpneq_ps is the
// unordered one.
inline __m128 cmpneq_oq4(__m128 a, __m128 b) { return _mm_and_ps(_mm_cmpneq_ps(a, b), _mm_cmpord_ps(a, b)); }

}  // namespace float_math_detail

// ---- exp ---------------------------------------------------------------

// exp_f on 4 lanes (SSE2), the same bits as exp_f in every lane.
inline __m128 exp_f4(__m128 x) {
    using namespace float_math_detail;
    const __m128 xc = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(exp_x_min)), _mm_set1_ps(exp_x_max));
    const __m128 r = to_ps4(exp_core2(low2_pd(xc)), exp_core2(high2_pd(xc)));
    return blend4(r, _mm_add_ps(x, x), _mm_cmpunord_ps(x, x));
}

// ---- log ---------------------------------------------------------------

namespace float_math_detail {

// The lanes of log_f4 that do not take the core's value, and their values.
struct special4_s {
    __m128 mask;
    __m128 value;
};

inline special4_s log_special4(__m128 x) {
    const __m128 zero = _mm_setzero_ps();
    const __m128 inf = _mm_set1_ps(f_inf);
    const __m128 is_inf = _mm_cmpeq_ps(x, inf);
    const __m128 special = _mm_or_ps(_mm_cmpngt_ps(x, zero), is_inf);
    __m128 sv = _mm_set1_ps(f_nan);
    sv = blend4(sv, _mm_set1_ps(-f_inf), _mm_cmpeq_ps(x, zero));
    sv = blend4(sv, inf, is_inf);
    sv = blend4(sv, _mm_add_ps(x, x), _mm_cmpunord_ps(x, x));
    return {special, sv};
}

}  // namespace float_math_detail

// log_f on 4 lanes (SSE2), the same bits as log_f in every lane.
inline __m128 log_f4(__m128 x) {
    using namespace float_math_detail;
    const special4_s sp = log_special4(x);
    const __m128 r = to_ps4(ln_core2(low2_pd(x)), ln_core2(high2_pd(x)));
    return blend4(r, sp.value, sp.mask);
}

// ---- pow ---------------------------------------------------------------

namespace float_math_detail {

// The lanes of pow_f4 that do not take the core's value, their values, and
// the sign flip of the core's value.
struct pow_special4_s {
    __m128 mask;
    __m128 value;
    __m128 flip;
};

inline pow_special4_s pow_special4(__m128 x, __m128 y) {
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 inf = _mm_set1_ps(f_inf);
    const __m128 zero = _mm_setzero_ps();
    const __m128 ax = _mm_andnot_ps(sign, x);
    const __m128 ay = _mm_andnot_ps(sign, y);
    const __m128 y_inf = _mm_cmpeq_ps(ay, inf);
    const __m128 x_nan = _mm_cmpunord_ps(x, x);
    const __m128 y_nan = _mm_cmpunord_ps(y, y);
    const __m128 y_one = _mm_cmpeq_ps(y, one);
    const __m128 is_one = _mm_or_ps(_mm_cmpeq_ps(x, one), _mm_cmpeq_ps(y, zero));

    const __m128i yi = _mm_cvttps_epi32(y);
    const __m128 y_is_yi = _mm_cmpeq_ps(_mm_cvtepi32_ps(yi), y);
    const __m128 odd_bit = _mm_castsi128_ps(_mm_slli_epi32(yi, 31));
    const __m128 flip = _mm_and_ps(_mm_and_ps(x, sign), _mm_and_ps(odd_bit, y_is_yi));
    const __m128 y_int = _mm_or_ps(y_is_yi, _mm_cmpge_ps(ay, _mm_set1_ps(f_two24)));
    const __m128 neg_finite = _mm_and_ps(_mm_cmplt_ps(x, zero), _mm_cmplt_ps(ax, inf));
    const __m128 neg_non_int = _mm_andnot_ps(y_int, neg_finite);

    const __m128 edge = _mm_or_ps(_mm_or_ps(_mm_cmpeq_ps(ax, zero), _mm_cmpeq_ps(ax, inf)), y_inf);
    const __m128 differ = _mm_xor_ps(_mm_cmpgt_ps(ax, one), _mm_cmpgt_ps(y, zero));
    __m128 sv = blend4(inf, zero, differ);
    sv = blend4(sv, one, _mm_and_ps(_mm_cmpeq_ps(ax, one), y_inf));
    sv = _mm_xor_ps(sv, flip);
    sv = blend4(sv, _mm_set1_ps(f_nan), neg_non_int);
    sv = blend4(sv, _mm_add_ps(y, y), y_nan);
    sv = blend4(sv, _mm_add_ps(x, x), x_nan);
    sv = blend4(sv, one, is_one);
    sv = blend4(sv, x, y_one);
    const __m128 special =
        _mm_or_ps(_mm_or_ps(_mm_or_ps(edge, neg_non_int), _mm_or_ps(x_nan, y_nan)), _mm_or_ps(is_one, y_one));
    return {special, sv, flip};
}

}  // namespace float_math_detail

// pow_f on 4 lanes (SSE2), the same bits as pow_f in every lane.
inline __m128 pow_f4(__m128 x, __m128 y) {
    using namespace float_math_detail;
    const pow_special4_s sp = pow_special4(x, y);
    const __m128 ax = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
    const __m128 r = to_ps4(pow_core2(low2_pd(ax), low2_pd(y)), pow_core2(high2_pd(ax), high2_pd(y)));
    return blend4(_mm_xor_ps(r, sp.flip), sp.value, sp.mask);
}

// ---- stages, and n groups of 4 lanes (SSE2) -------------------------------

// exp_f4, log_f4 and pow_f4 cut into stages on groups of 4 lanes, as the
// AVX2 form does on groups of 8 (see float_math_avx2.h for why), the same
// bits in every lane. x, y and out point to 4 floats, 16-byte aligned.

struct exp_stages4_s {
    alignas(16) double r[4];
    alignas(16) double shifted[4];
};

inline void exp4_stage1(const float *x, exp_stages4_s &st) {
    using namespace float_math_detail;
    const __m128 xc = _mm_min_ps(_mm_max_ps(_mm_load_ps(x), _mm_set1_ps(exp_x_min)), _mm_set1_ps(exp_x_max));
    const exp_reduced2_s a = exp_reduce2(low2_pd(xc));
    const exp_reduced2_s b = exp_reduce2(high2_pd(xc));
    _mm_store_pd(st.r, a.r);
    _mm_store_pd(st.r + 2, b.r);
    _mm_store_pd(st.shifted, a.shifted);
    _mm_store_pd(st.shifted + 2, b.shifted);
}

inline __m128 exp4_stage2(const float *x, const exp_stages4_s &st) {
    using namespace float_math_detail;
    const __m128 xv = _mm_load_ps(x);
    const __m128d a = exp_finish2({_mm_load_pd(st.r), _mm_load_pd(st.shifted)});
    const __m128d b = exp_finish2({_mm_load_pd(st.r + 2), _mm_load_pd(st.shifted + 2)});
    return blend4(to_ps4(a, b), _mm_add_ps(xv, xv), _mm_cmpunord_ps(xv, xv));
}

struct log_stages4_s {
    alignas(16) double e[4];
    alignas(16) double s[4];
};

inline void log4_stage1(const float *x, log_stages4_s &st) {
    using namespace float_math_detail;
    const __m128 xv = _mm_load_ps(x);
    const log_s2_s a = split_div2(low2_pd(xv));
    const log_s2_s b = split_div2(high2_pd(xv));
    _mm_store_pd(st.e, a.e);
    _mm_store_pd(st.e + 2, b.e);
    _mm_store_pd(st.s, a.s);
    _mm_store_pd(st.s + 2, b.s);
}

inline void log4_stage2(log_stages4_s &st) {
    using namespace float_math_detail;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
        _mm_store_pd(st.e + 2 * h, ln_series2({_mm_load_pd(st.e + 2 * h), _mm_load_pd(st.s + 2 * h)}));
}

inline __m128 log4_stage3(const float *x, const log_stages4_s &st) {
    using namespace float_math_detail;
    const __m128 xv = _mm_load_ps(x);
    const __m128 r = to_ps4(_mm_load_pd(st.e), _mm_load_pd(st.e + 2));
    // 0 < x < inf in every lane: no special lane.
    const __m128 ordinary = _mm_and_ps(_mm_cmpgt_ps(xv, _mm_setzero_ps()), _mm_cmplt_ps(xv, _mm_set1_ps(f_inf)));
    if (_mm_movemask_ps(ordinary) == 0xf) return r;
    const special4_s sp = log_special4(xv);
    return blend4(r, sp.value, sp.mask);
}

struct pow_stages4_s {
    alignas(16) double a[4];
    alignas(16) double b[4];
};

inline void pow4_stage1(const float *x, pow_stages4_s &st) {
    using namespace float_math_detail;
    const __m128 ax = _mm_andnot_ps(_mm_set1_ps(-0.0f), _mm_load_ps(x));
    const log_s2_s lo = split_div2(low2_pd(ax));
    const log_s2_s hi = split_div2(high2_pd(ax));
    _mm_store_pd(st.a, lo.e);
    _mm_store_pd(st.a + 2, hi.e);
    _mm_store_pd(st.b, lo.s);
    _mm_store_pd(st.b + 2, hi.s);
}

inline void pow4_stage2(const float *y, pow_stages4_s &st) {
    using namespace float_math_detail;
    const __m128 yv = _mm_load_ps(y);
    const hi_lo2_s lo = pow_log2_2({_mm_load_pd(st.a), _mm_load_pd(st.b)}, low2_pd(yv));
    const hi_lo2_s hi = pow_log2_2({_mm_load_pd(st.a + 2), _mm_load_pd(st.b + 2)}, high2_pd(yv));
    _mm_store_pd(st.a, lo.hi);
    _mm_store_pd(st.a + 2, hi.hi);
    _mm_store_pd(st.b, lo.lo);
    _mm_store_pd(st.b + 2, hi.lo);
}

inline void pow4_stage3(pow_stages4_s &st) {
    using namespace float_math_detail;
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h)
        _mm_store_pd(st.a + 2 * h, exp2_core2(_mm_load_pd(st.a + 2 * h), _mm_load_pd(st.b + 2 * h)));
}

inline __m128 pow4_stage4(const float *x, const float *y, const pow_stages4_s &st) {
    using namespace float_math_detail;
    const __m128 xv = _mm_load_ps(x), yv = _mm_load_ps(y);
    const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps(), inf = _mm_set1_ps(f_inf);
    const __m128 r = to_ps4(_mm_load_pd(st.a), _mm_load_pd(st.a + 2));
    // A group whose lanes all have 0 < x < inf, x != 1 and a finite y other
    // than 0 and 1 has no special lane and no sign to flip (as in pow_stage4).
    const __m128 ordinary = _mm_and_ps(
        _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(xv, zero), _mm_cmplt_ps(xv, inf)), cmpneq_oq4(xv, one)),
        _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), yv), inf), cmpneq_oq4(yv, zero)),
                   cmpneq_oq4(yv, one)));
    if (_mm_movemask_ps(ordinary) == 0xf) return r;
    const pow_special4_s sp = pow_special4(xv, yv);
    return blend4(_mm_xor_ps(r, sp.flip), sp.value, sp.mask);
}

// The n-group forms: each stage over all n groups (n <= max_groups4)
// before the next. out may be x or y.
inline constexpr uint32_t max_groups4 = 32;

inline void exp_f4_n(const float *x, float *out, uint32_t n) {
    exp_stages4_s st[max_groups4];
    for (uint32_t g = 0; g < n; ++g) exp4_stage1(x + 4 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) _mm_store_ps(out + 4 * g, exp4_stage2(x + 4 * g, st[g]));
}

inline void log_f4_n(const float *x, float *out, uint32_t n) {
    log_stages4_s st[max_groups4];
    for (uint32_t g = 0; g < n; ++g) log4_stage1(x + 4 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) log4_stage2(st[g]);
    for (uint32_t g = 0; g < n; ++g) _mm_store_ps(out + 4 * g, log4_stage3(x + 4 * g, st[g]));
}

inline void pow_f4_n(const float *x, const float *y, float *out, uint32_t n) {
    pow_stages4_s st[max_groups4];
    for (uint32_t g = 0; g < n; ++g) pow4_stage1(x + 4 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) pow4_stage2(y + 4 * g, st[g]);
    for (uint32_t g = 0; g < n; ++g) pow4_stage3(st[g]);
    for (uint32_t g = 0; g < n; ++g) _mm_store_ps(out + 4 * g, pow4_stage4(x + 4 * g, y + 4 * g, st[g]));
}

}  // namespace torvu::support
