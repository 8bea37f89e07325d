// The 16-lane AVX-512 form of float_math.h: exp_f16, log_f16 and pow_f16,
// and the cores on eight doubles they round from. Each function mirrors the
// AVX2 form (float_math_avx2.h) operation by operation, in the same order,
// on two halves of eight doubles, with mask registers where the AVX2 form
// blends by vector masks; every lane gets the scalar form's bits. What the
// functions promise and the rules they keep are at the head of
// float_math.h (no FMA: every product and sum rounds on its own).
#pragma once

#include <immintrin.h>

#include <cstdint>

#include <support/float_math_constants.h>

// Always inlined into their (TORVU_AVX512) callers: no __m512 crosses a
// call, and a call from code built for another target fails to compile.
#define TORVU_AVX512_INLINE \
    __attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl"), always_inline)) inline

// g++ 12 warns about the deliberately undefined pass-through operand in its
// own AVX-512 intrinsics (_mm512_undefined_*) wherever they inline.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace torvu::support {

namespace float_math_detail {

// ---- e^u and 2^k --------------------------------------------------------

// one_plus_poly10 on eight doubles.
TORVU_AVX512_INLINE __m512d one_plus_poly10_8(__m512d u, const poly10_s &p) {
    const __m512d u2 = _mm512_mul_pd(u, u);
    const __m512d u4 = _mm512_mul_pd(u2, u2);
    const __m512d u8 = _mm512_mul_pd(u4, u4);
    const __m512d p01 = _mm512_add_pd(_mm512_set1_pd(p.c[0]), _mm512_mul_pd(_mm512_set1_pd(p.c[1]), u));
    const __m512d p23 = _mm512_add_pd(_mm512_set1_pd(p.c[2]), _mm512_mul_pd(_mm512_set1_pd(p.c[3]), u));
    const __m512d p45 = _mm512_add_pd(_mm512_set1_pd(p.c[4]), _mm512_mul_pd(_mm512_set1_pd(p.c[5]), u));
    const __m512d p67 = _mm512_add_pd(_mm512_set1_pd(p.c[6]), _mm512_mul_pd(_mm512_set1_pd(p.c[7]), u));
    const __m512d p89 = _mm512_add_pd(_mm512_set1_pd(p.c[8]), _mm512_mul_pd(_mm512_set1_pd(p.c[9]), u));
    const __m512d p03 = _mm512_add_pd(p01, _mm512_mul_pd(p23, u2));
    const __m512d p47 = _mm512_add_pd(p45, _mm512_mul_pd(p67, u2));
    const __m512d p810 = _mm512_add_pd(p89, _mm512_mul_pd(_mm512_set1_pd(p.c[10]), u2));
    const __m512d p07 = _mm512_add_pd(p03, _mm512_mul_pd(p47, u4));
    const __m512d g = _mm512_add_pd(p07, _mm512_mul_pd(p810, u8));
    return _mm512_add_pd(_mm512_set1_pd(1.0), _mm512_mul_pd(u, g));
}

// scale_pow2 on eight doubles.
TORVU_AVX512_INLINE __m512d scale_pow2_8(__m512d p, __m512d shifted) {
    const __m512i k = _mm512_sub_epi64(_mm512_castpd_si512(shifted),
                                       _mm512_set1_epi64(static_cast<int64_t>(round_magic_bits)));
    const __m512i e = _mm512_slli_epi64(_mm512_add_epi64(k, _mm512_set1_epi64(1023)), 52);
    return _mm512_mul_pd(p, _mm512_castsi512_pd(e));
}

TORVU_AVX512_INLINE __m512d exp_core8(__m512d x) {
    const __m512d magic = _mm512_set1_pd(round_magic);
    const __m512d shifted = _mm512_add_pd(_mm512_mul_pd(x, _mm512_set1_pd(log2e)), magic);
    const __m512d k = _mm512_sub_pd(shifted, magic);
    const __m512d r = _mm512_sub_pd(_mm512_sub_pd(x, _mm512_mul_pd(k, _mm512_set1_pd(ln2_hi))),
                                    _mm512_mul_pd(k, _mm512_set1_pd(ln2_lo)));
    return scale_pow2_8(one_plus_poly10_8(r, exp_g), shifted);
}

// exp2_core on eight doubles: the clamp by min/max, the out-of-range lanes
// by a mask.
TORVU_AVX512_INLINE __m512d exp2_core8(__m512d hi, __m512d lo) {
    const __m512d tmax = _mm512_set1_pd(pow_t_max);
    const __m512d tmin = _mm512_set1_pd(pow_t_min);
    const __m512d magic = _mm512_set1_pd(round_magic);
    const __m512d t = _mm512_add_pd(hi, lo);
    const __m512d tc = _mm512_min_pd(_mm512_max_pd(t, tmin), tmax);
    const __m512d shifted = _mm512_add_pd(tc, magic);
    const __m512d k = _mm512_sub_pd(shifted, magic);
    __m512d r = _mm512_add_pd(_mm512_sub_pd(hi, k), lo);
    const __mmask8 out = _mm512_cmp_pd_mask(t, tmax, _CMP_GT_OQ) | _mm512_cmp_pd_mask(t, tmin, _CMP_LT_OQ);
    r = _mm512_maskz_mov_pd(static_cast<__mmask8>(~out), r);
    return scale_pow2_8(one_plus_poly10_8(r, exp2_h), shifted);
}

// ---- splitting and the log series ------------------------------------

struct log_s8_s {
    __m512d e;
    __m512d s;
};

// split_log on eight doubles, then s = (m - 1) / (m + 1).
TORVU_AVX512_INLINE log_s8_s split_div8(__m512d d) {
    const __m512i b = _mm512_castpd_si512(d);
    const __m512i t = _mm512_add_epi64(b, _mm512_set1_epi64(static_cast<int64_t>(split_offset)));
    const __m512i top = _mm512_and_si512(t, _mm512_set1_epi64(static_cast<int64_t>(exponent_mask)));
    const __m512d m = _mm512_castsi512_pd(
        _mm512_add_epi64(_mm512_sub_epi64(b, top), _mm512_set1_epi64(static_cast<int64_t>(one_bits))));
    const __m512d e = _mm512_sub_pd(
        _mm512_castsi512_pd(_mm512_or_si512(_mm512_srli_epi64(t, 52),
                                            _mm512_set1_epi64(static_cast<int64_t>(exp_int_bits)))),
        _mm512_set1_pd(exp_int_bias));
    const __m512d one = _mm512_set1_pd(1.0);
    return {e, _mm512_div_pd(_mm512_sub_pd(m, one), _mm512_add_pd(m, one))};
}

// odd_tail on eight doubles.
TORVU_AVX512_INLINE __m512d odd_tail8(__m512d s, __m512d z, const poly6_s &p) {
    const __m512d z2 = _mm512_mul_pd(z, z);
    const __m512d z4 = _mm512_mul_pd(z2, z2);
    const __m512d s3 = _mm512_mul_pd(s, z);
    const __m512d q01 = _mm512_add_pd(_mm512_set1_pd(p.c[0]), _mm512_mul_pd(_mm512_set1_pd(p.c[1]), z));
    const __m512d q23 = _mm512_add_pd(_mm512_set1_pd(p.c[2]), _mm512_mul_pd(_mm512_set1_pd(p.c[3]), z));
    const __m512d q45 = _mm512_add_pd(_mm512_set1_pd(p.c[4]), _mm512_mul_pd(_mm512_set1_pd(p.c[5]), z));
    const __m512d q03 = _mm512_add_pd(q01, _mm512_mul_pd(q23, z2));
    const __m512d q46 = _mm512_add_pd(q45, _mm512_mul_pd(_mm512_set1_pd(p.c[6]), z2));
    return _mm512_add_pd(_mm512_mul_pd(s3, q03), _mm512_mul_pd(_mm512_mul_pd(s3, z4), q46));
}

TORVU_AVX512_INLINE __m512d ln_core8(__m512d d) {
    const log_s8_s sp = split_div8(d);
    const __m512d s = sp.s;
    const __m512d z = _mm512_mul_pd(s, s);
    const __m512d tail = odd_tail8(s, z, ln_q);
    const __m512d small = _mm512_add_pd(tail, _mm512_mul_pd(sp.e, _mm512_set1_pd(ln2_lo)));
    return _mm512_add_pd(_mm512_mul_pd(sp.e, _mm512_set1_pd(ln2_hi)),
                         _mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(2.0), s), small));
}

// pow_core on eight doubles: y log2 ax as hi = y e and lo = y log2 m, then
// 2^(hi + lo).
TORVU_AVX512_INLINE __m512d pow_core8(__m512d ax, __m512d y) {
    const log_s8_s sp = split_div8(ax);
    const __m512d s = sp.s;
    const __m512d z = _mm512_mul_pd(s, s);
    const __m512d l = _mm512_add_pd(_mm512_mul_pd(s, _mm512_set1_pd(log2_c1)), odd_tail8(s, z, log2_q));
    return exp2_core8(_mm512_mul_pd(y, sp.e), _mm512_mul_pd(y, l));
}

// ---- 16 floats <-> two halves of 8 doubles ----------------------------

TORVU_AVX512_INLINE __m512d low_pd8(__m512 v) { return _mm512_cvtps_pd(_mm512_castps512_ps256(v)); }
TORVU_AVX512_INLINE __m512d high_pd8(__m512 v) { return _mm512_cvtps_pd(_mm512_extractf32x8_ps(v, 1)); }
TORVU_AVX512_INLINE __m512 to_ps16(__m512d low, __m512d high) {
    return _mm512_insertf32x8(_mm512_castps256_ps512(_mm512_cvtpd_ps(low)), _mm512_cvtpd_ps(high), 1);
}

}  // namespace float_math_detail

// exp_f on 16 lanes, the same bits as exp_f in every lane.
TORVU_AVX512_INLINE __m512 exp_f16(__m512 x) {
    using namespace float_math_detail;
    // min/max differ from the scalar clamp only for NaN lanes, which are
    // replaced below (min/max give their second operand for NaN, as in
    // the AVX2 form).
    const __m512 xc = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(exp_x_min)), _mm512_set1_ps(exp_x_max));
    const __m512 r = to_ps16(exp_core8(low_pd8(xc)), exp_core8(high_pd8(xc)));
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), r, _mm512_add_ps(x, x));
}

// log_f on 16 lanes, the same bits as log_f in every lane.
TORVU_AVX512_INLINE __m512 log_f16(__m512 x) {
    using namespace float_math_detail;
    const __m512 zero = _mm512_setzero_ps();
    const __m512 inf = _mm512_set1_ps(f_inf);
    // The special lanes (NaN, x <= 0, +inf) and their values, beside the core.
    const __mmask16 is_inf = _mm512_cmp_ps_mask(x, inf, _CMP_EQ_OQ);
    const __mmask16 special = _mm512_cmp_ps_mask(x, zero, _CMP_NGT_UQ) | is_inf;
    __m512 sv = _mm512_set1_ps(f_nan);
    sv = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, zero, _CMP_EQ_OQ), sv, _mm512_set1_ps(-f_inf));
    sv = _mm512_mask_blend_ps(is_inf, sv, inf);
    sv = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), sv, _mm512_add_ps(x, x));
    const __m512 r = to_ps16(ln_core8(low_pd8(x)), ln_core8(high_pd8(x)));
    return _mm512_mask_blend_ps(special, r, sv);
}

// pow_f on 16 lanes, the same bits as pow_f in every lane.
TORVU_AVX512_INLINE __m512 pow_f16(__m512 x, __m512 y) {
    using namespace float_math_detail;
    const __m512 sign = _mm512_set1_ps(-0.0f);
    const __m512 one = _mm512_set1_ps(1.0f);
    const __m512 inf = _mm512_set1_ps(f_inf);
    const __m512 zero = _mm512_setzero_ps();
    const __m512 ax = _mm512_andnot_ps(sign, x);
    const __m512 ay = _mm512_andnot_ps(sign, y);
    const __mmask16 y_inf = _mm512_cmp_ps_mask(ay, inf, _CMP_EQ_OQ);
    const __mmask16 x_nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
    const __mmask16 y_nan = _mm512_cmp_ps_mask(y, y, _CMP_UNORD_Q);
    const __mmask16 y_one = _mm512_cmp_ps_mask(y, one, _CMP_EQ_OQ);
    const __mmask16 is_one = _mm512_cmp_ps_mask(x, one, _CMP_EQ_OQ) | _mm512_cmp_ps_mask(y, zero, _CMP_EQ_OQ);

    // y as an integer: flip is the sign bit where x has its sign bit set
    // and y is odd; y_int also counts |y| >= 2^24 (and infinite y) in.
    const __m512i yi = _mm512_cvttps_epi32(y);
    const __mmask16 y_is_yi = _mm512_cmp_ps_mask(_mm512_cvtepi32_ps(yi), y, _CMP_EQ_OQ);
    const __m512 odd_bit = _mm512_castsi512_ps(_mm512_slli_epi32(yi, 31));
    const __m512 flip = _mm512_maskz_and_ps(y_is_yi, _mm512_and_ps(x, sign), odd_bit);
    const __mmask16 y_int = y_is_yi | _mm512_cmp_ps_mask(ay, _mm512_set1_ps(f_two24), _CMP_GE_OQ);
    const __mmask16 neg_finite = _mm512_cmp_ps_mask(x, zero, _CMP_LT_OQ) & _mm512_cmp_ps_mask(ax, inf, _CMP_LT_OQ);
    const __mmask16 neg_non_int = static_cast<__mmask16>(~y_int) & neg_finite;

    // The special lanes and their values, in the AVX2 form's precedence.
    const __mmask16 edge =
        _mm512_cmp_ps_mask(ax, zero, _CMP_EQ_OQ) | _mm512_cmp_ps_mask(ax, inf, _CMP_EQ_OQ) | y_inf;
    const __mmask16 differ = _mm512_cmp_ps_mask(ax, one, _CMP_GT_OQ) ^ _mm512_cmp_ps_mask(y, zero, _CMP_GT_OQ);
    __m512 sv = _mm512_mask_blend_ps(differ, inf, zero);
    sv = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(ax, one, _CMP_EQ_OQ) & y_inf, sv, one);
    sv = _mm512_xor_ps(sv, flip);
    sv = _mm512_mask_blend_ps(neg_non_int, sv, _mm512_set1_ps(f_nan));
    sv = _mm512_mask_blend_ps(y_nan, sv, _mm512_add_ps(y, y));
    sv = _mm512_mask_blend_ps(x_nan, sv, _mm512_add_ps(x, x));
    sv = _mm512_mask_blend_ps(is_one, sv, one);
    sv = _mm512_mask_blend_ps(y_one, sv, x);
    const __mmask16 special = edge | neg_non_int | x_nan | y_nan | is_one | y_one;

    const __m512 r = to_ps16(pow_core8(low_pd8(ax), low_pd8(y)), pow_core8(high_pd8(ax), high_pd8(y)));
    return _mm512_mask_blend_ps(special, _mm512_xor_ps(r, flip), sv);
}

}  // namespace torvu::support

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#undef TORVU_AVX512_INLINE
