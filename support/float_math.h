// Single-precision e^x, ln x and x^y for the render loops: a scalar form
// and a 4-lane SSE2 form for the x86-64 baseline, and an 8-lane AVX2 form
// beside them.
//
// Every function converts its float input to double (exactly), runs a
// double-precision core with a relative error of a few 1e-16, and rounds
// once to float. The result is within 1 ULP of the correctly rounded value
// everywhere and correctly rounded except where the exact value lies within
// about 1e-15 (relative) of a halfway point between two floats. Overflow,
// underflow and subnormal results come out of that last double -> float
// rounding, so they are rounded correctly too.
//
// The AVX2 form of each function does the same IEEE operations in the same
// order as the scalar form, two halves of four doubles at a time, and
// replaces the special cases by blends where the scalar form returns early;
// the SSE2 form does the AVX2 form's operations on two halves of two
// doubles, with and/andnot/or for the blends. All give the same bits for
// every input, NaN results included: an
// input NaN comes back quieted (x + x), a NaN made from numbers (ln of a
// negative number, a negative number to a non-integer power) is the fixed
// quiet NaN 0x7fc00000.
//
// Rules for all forms: no FMA (the products and sums below must round
// separately), no libm, no tables, no state; rounding to an integer is the
// 1.5 * 2^52 addition, which depends only on the (default, to-nearest)
// rounding mode. Built with -ffp-contract=off -fno-fast-math.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <limits>

#include <support/simd_path.h>

// The AVX2 functions are always inlined into their (TORVU_AVX2) callers:
// no __m256 crosses a call, and a call from baseline code fails to compile.
#define TORVU_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace torvu::support {

namespace float_math_detail {

// x + round_magic - round_magic is x rounded to an integer (ties to even)
// for |x| < 2^51, and the low bits of x + round_magic hold that integer.
inline constexpr double round_magic = 6755399441055744.0;  // 1.5 * 2^52
inline constexpr uint64_t round_magic_bits = 0x4338000000000000;

inline constexpr double ln2 = 0.6931471805599453;
inline constexpr double log2e = 1.4426950408889634;
// ln 2 = ln2_hi + ln2_lo; ln2_hi has 44 significant bits, so k * ln2_hi is
// exact for every |k| < 2^9.
inline constexpr double ln2_hi = 0x1.62e42fefa38p-1;
inline constexpr double ln2_lo = 5.497923018708371e-14;

// e^u = 1 + u * g(u) for |u| <= 0.35: g of degree 10, the Chebyshev
// interpolant of (e^u - 1) / u on [-0.35, 0.35] (60-digit arithmetic,
// coefficients rounded to double). |error of g| < 2.1e-17.
inline constexpr double exp_g0 = 1.0;
inline constexpr double exp_g1 = 0.5000000000000007;
inline constexpr double exp_g2 = 0.1666666666666667;
inline constexpr double exp_g3 = 0.04166666666656548;
inline constexpr double exp_g4 = 0.008333333333325551;
inline constexpr double exp_g5 = 0.001388888893514123;
inline constexpr double exp_g6 = 0.00019841269876840357;
inline constexpr double exp_g7 = 2.4801501014878055e-05;
inline constexpr double exp_g8 = 2.755725286336732e-06;
inline constexpr double exp_g9 = 2.762773069846965e-07;
inline constexpr double exp_g10 = 2.5106262550879078e-08;

// 2^r = 1 + r * h(r) for |r| <= 0.5001: h of degree 10, the Chebyshev
// interpolant of (2^r - 1) / r on that interval (60-digit arithmetic).
// |error of h| < 1.3e-17.
inline constexpr double exp2_h0 = 0.6931471805599453;
inline constexpr double exp2_h1 = 0.24022650695910097;
inline constexpr double exp2_h2 = 0.0555041086648216;
inline constexpr double exp2_h3 = 0.009618129107606854;
inline constexpr double exp2_h4 = 0.0013333558146416916;
inline constexpr double exp2_h5 = 0.00015403530441794136;
inline constexpr double exp2_h6 = 1.525273382986708e-05;
inline constexpr double exp2_h7 = 1.3215442552522291e-06;
inline constexpr double exp2_h8 = 1.0178062426976924e-07;
inline constexpr double exp2_h9 = 7.072593027878997e-09;
inline constexpr double exp2_h10 = 4.4549643712692967e-10;

// ln m = 2 atanh(s) = 2s + s^3 * q(s^2) with s = (m - 1) / (m + 1), and
// m in [sqrt(1/2), sqrt(2)) gives z = s^2 <= 0.029437. q of degree 6 is the
// Chebyshev interpolant of (2 atanh(s) / s - 2) / z on [0, 0.02944]
// (60-digit arithmetic); |error of q| < 3.2e-16, which moves ln m by less
// than 5e-18 relative. log2 m = s * (2 / ln 2) + s^3 * q2(z) with q2 = q / ln 2.
inline constexpr double ln_q0 = 0.666666666666667;
inline constexpr double ln_q1 = 0.3999999999989945;
inline constexpr double ln_q2 = 0.28571428626001427;
inline constexpr double ln_q3 = 0.22222211130560726;
inline constexpr double ln_q4 = 0.18182889433757515;
inline constexpr double ln_q5 = 0.15331711346672997;
inline constexpr double ln_q6 = 0.14616576421644387;

inline constexpr double log2_c1 = 2.8853900817779268;  // 2 / ln 2
inline constexpr double log2_q0 = 0.961796693925976;
inline constexpr double log2_q1 = 0.5770780163541347;
inline constexpr double log2_q2 = 0.41219858389845226;
inline constexpr double log2_q3 = 0.32059873795647487;
inline constexpr double log2_q4 = 0.262323644151143;
inline constexpr double log2_q5 = 0.2211898392818618;
inline constexpr double log2_q6 = 0.21087262318280905;

// Splitting d = 2^e * m: adding this to the bits of d carries into the
// exponent field exactly when the significand of d is >= sqrt(2) (it is
// 1.0's bits minus sqrt(1/2)'s bits).
inline constexpr uint64_t split_offset = 0x00095f619980c433;
inline constexpr uint64_t exponent_mask = 0xfff0000000000000;
inline constexpr uint64_t one_bits = 0x3ff0000000000000;
// (t >> 52) | exp_int_bits is the double 2^52 + (t >> 52); subtracting
// exp_int_bias leaves the unbiased exponent, exactly.
inline constexpr uint64_t exp_int_bits = 0x4330000000000000;
inline constexpr double exp_int_bias = 4503599627371519.0;  // 2^52 + 1023

// x^y: log2|x| * y beyond these bounds gives +inf / 0 after rounding to
// float (2^129 overflows, 2^-151 is below half the smallest subnormal).
inline constexpr double pow_t_max = 129.0;
inline constexpr double pow_t_min = -151.0;
// e^x: below exp_x_min the result rounds to +0 (e^-104 < 2^-150), above
// exp_x_max to +inf (e^89 > FLT_MAX).
inline constexpr float exp_x_min = -104.0f;
inline constexpr float exp_x_max = 89.0f;

inline constexpr float f_inf = std::numeric_limits<float>::infinity();
inline constexpr float f_nan = std::numeric_limits<float>::quiet_NaN();  // 0x7fc00000
inline constexpr float f_two24 = 16777216.0f;  // floats at or above this are even integers

// ---- e^u and 2^k --------------------------------------------------------

// 1 + u * (c0 + c1 u + ... + c10 u^10) by Estrin's scheme (depth 6).
struct poly10_s {
    double c[11];
};
inline constexpr poly10_s exp_g{{exp_g0, exp_g1, exp_g2, exp_g3, exp_g4, exp_g5, exp_g6, exp_g7,
                                  exp_g8, exp_g9, exp_g10}};
inline constexpr poly10_s exp2_h{{exp2_h0, exp2_h1, exp2_h2, exp2_h3, exp2_h4, exp2_h5, exp2_h6,
                                   exp2_h7, exp2_h8, exp2_h9, exp2_h10}};

inline double one_plus_poly10(double u, const poly10_s &p) {
    const double u2 = u * u;
    const double u4 = u2 * u2;
    const double u8 = u4 * u4;
    const double p01 = p.c[0] + p.c[1] * u;
    const double p23 = p.c[2] + p.c[3] * u;
    const double p45 = p.c[4] + p.c[5] * u;
    const double p67 = p.c[6] + p.c[7] * u;
    const double p89 = p.c[8] + p.c[9] * u;
    const double p03 = p01 + p23 * u2;
    const double p47 = p45 + p67 * u2;
    const double p810 = p89 + p.c[10] * u2;
    const double p07 = p03 + p47 * u4;
    const double g = p07 + p810 * u8;
    return 1.0 + u * g;
}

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

// p * 2^k, where shifted = k + round_magic for an integer k in
// [-1022, 1023]; exact as long as the product is a normal double.
inline double scale_pow2(double p, double shifted) {
    const uint64_t k = std::bit_cast<uint64_t>(shifted) - round_magic_bits;
    return p * std::bit_cast<double>((k + 1023) << 52);
}

TORVU_AVX2_INLINE __m256d scale_pow2_4(__m256d p, __m256d shifted) {
    const __m256i k = _mm256_sub_epi64(_mm256_castpd_si256(shifted),
                                       _mm256_set1_epi64x(static_cast<int64_t>(round_magic_bits)));
    const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(k, _mm256_set1_epi64x(1023)), 52);
    return _mm256_mul_pd(p, _mm256_castsi256_pd(e));
}

inline __m128d scale_pow2_2(__m128d p, __m128d shifted) {
    const __m128i k = _mm_sub_epi64(_mm_castpd_si128(shifted), _mm_set1_epi64x(static_cast<int64_t>(round_magic_bits)));
    const __m128i e = _mm_slli_epi64(_mm_add_epi64(k, _mm_set1_epi64x(1023)), 52);
    return _mm_mul_pd(p, _mm_castsi128_pd(e));
}

// e^x for x in [-104, 89]: k = round(x / ln 2), r = x - k ln 2 with
// |r| <= 0.3466 (x - k * ln2_hi is exact), e^x = 2^k e^r.
inline double exp_core(double x) {
    const double shifted = x * log2e + round_magic;
    const double k = shifted - round_magic;
    const double r = (x - k * ln2_hi) - k * ln2_lo;
    return scale_pow2(one_plus_poly10(r, exp_g), shifted);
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

// The same on two doubles.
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

// 2^(hi + lo), clamped: t = hi + lo is limited to [-151, 129] (outside,
// the float result is 0 or +inf either way), k = round(t), and
// 2^t = 2^k 2^r with r = (hi - k) + lo in [-0.5, 0.5]. hi - k is exact for
// the hi that pow_core passes (an integer times a float), so the integer
// part of log2|x| * y costs no accuracy. t is never NaN here.
inline double exp2_core(double hi, double lo) {
    const double t = hi + lo;
    const double tc = t > pow_t_max ? pow_t_max : (t < pow_t_min ? pow_t_min : t);
    const double shifted = tc + round_magic;
    const double k = shifted - round_magic;
    double r = (hi - k) + lo;
    r = (t > pow_t_max || t < pow_t_min) ? 0.0 : r;
    return scale_pow2(one_plus_poly10(r, exp2_h), shifted);
}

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

// d = 2^e * m with m in [sqrt(1/2), sqrt(2)) for a positive finite double
// d. Float subnormals are normal doubles, so they need no extra scaling
// here. For other d the results are meaningless (but harmless).
struct log_split_s {
    double e;  // an integer
    double m;
};

inline log_split_s split_log(double d) {
    const uint64_t b = std::bit_cast<uint64_t>(d);
    const uint64_t t = b + split_offset;
    const double m = std::bit_cast<double>(b - (t & exponent_mask) + one_bits);
    const double e = std::bit_cast<double>((t >> 52) | exp_int_bits) - exp_int_bias;
    return {e, m};
}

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

// s^3 q(s^2) for a degree-6 q, as s^3 (q0 + q1 z + (q2 + q3 z) z^2) +
// s^3 z^4 (q4 + q5 z + q6 z^2), z = s^2 (two products in parallel).
struct poly6_s {
    double c[7];
};
inline constexpr poly6_s ln_q{{ln_q0, ln_q1, ln_q2, ln_q3, ln_q4, ln_q5, ln_q6}};
inline constexpr poly6_s log2_q{{log2_q0, log2_q1, log2_q2, log2_q3, log2_q4, log2_q5, log2_q6}};

inline double odd_tail(double s, double z, const poly6_s &p) {
    const double z2 = z * z;
    const double z4 = z2 * z2;
    const double s3 = s * z;
    const double q01 = p.c[0] + p.c[1] * z;
    const double q23 = p.c[2] + p.c[3] * z;
    const double q45 = p.c[4] + p.c[5] * z;
    const double q03 = q01 + q23 * z2;
    const double q46 = q45 + p.c[6] * z2;
    return s3 * q03 + (s3 * z4) * q46;
}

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

// ln d for a positive finite double d holding a float: m - 1 and m + 1 are
// exact (m has 24 significant bits), so s carries one rounding; the sum
// puts the exact e * ln2_hi last. Relative error < 3e-16.
inline double ln_core(double d) {
    const log_split_s sp = split_log(d);
    const double s = (sp.m - 1.0) / (sp.m + 1.0);
    const double z = s * s;
    const double tail = odd_tail(s, z, ln_q);
    return sp.e * ln2_hi + (2.0 * s + (tail + sp.e * ln2_lo));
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

// The same on two doubles.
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


// |x|^y for finite nonzero ax = |x| and finite y (both floats as doubles):
// log2 ax = e + l, y * e exact (hi), y * l (lo), then 2^(hi + lo). Values
// of hi + lo outside [-151, 129] give 2^-151 / 2^129, which turn into
// 0 / +inf when the caller rounds to float.
inline double pow_core(double ax, double y) {
    const log_split_s sp = split_log(ax);
    const double s = (sp.m - 1.0) / (sp.m + 1.0);
    const double z = s * s;
    const double l = s * log2_c1 + odd_tail(s, z, log2_q);
    return exp2_core(y * sp.e, y * l);
}

// y log2 ax as hi = y e and lo = y log2 m, from split_div4(ax).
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

// The same on two doubles.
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

// ---- 8 floats <-> two halves of 4 doubles -----------------------------

TORVU_AVX2_INLINE __m256d low_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_castps256_ps128(v)); }
TORVU_AVX2_INLINE __m256d high_pd(__m256 v) { return _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)); }
TORVU_AVX2_INLINE __m256 to_ps(__m256d low, __m256d high) {
    return _mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low));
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

// double -> float rounded to nearest by cvtsd2ss, the instruction that
// _mm256_cvtpd_ps runs per lane; values beyond FLT_MAX become inf
// (a plain cast leaves that undefined in C++).
inline float to_float(double d) { return _mm_cvtss_f32(_mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(d))); }

inline float abs_bits(float x) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7fffffffu);
}

}  // namespace float_math_detail

// ---- exp ---------------------------------------------------------------

// e^x for every float x (C99 expf): +0 for x < -103.98 (and -inf), +inf
// for x > 88.723 (and +inf), correctly rounded subnormals in between,
// exp_f(±0) = 1. Method: k = round(x log2 e), r = x - k ln 2 (two-part
// ln 2), e^r by a degree-11 polynomial, times 2^k, all in double; one
// rounding to float. Error <= 0.5 ULP + 2^-52 relative.
inline float exp_f(float x) {
    using namespace float_math_detail;
    if (x != x) return x + x;
    const float xc = x > exp_x_max ? exp_x_max : (x < exp_x_min ? exp_x_min : x);
    return to_float(exp_core(static_cast<double>(xc)));
}

// exp_f on 8 lanes, the same bits as exp_f in every lane.
TORVU_AVX2_INLINE __m256 exp_f8(__m256 x) {
    using namespace float_math_detail;
    // min/max differ from the scalar clamp only for NaN lanes, which are
    // replaced below.
    const __m256 xc = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(exp_x_min)), _mm256_set1_ps(exp_x_max));
    const __m256 r = to_ps(exp_core4(low_pd(xc)), exp_core4(high_pd(xc)));
    return _mm256_blendv_ps(r, _mm256_add_ps(x, x), _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

// exp_f on 4 lanes (SSE2), the same bits as exp_f in every lane.
inline __m128 exp_f4(__m128 x) {
    using namespace float_math_detail;
    const __m128 xc = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(exp_x_min)), _mm_set1_ps(exp_x_max));
    const __m128 r = to_ps4(exp_core2(low2_pd(xc)), exp_core2(high2_pd(xc)));
    return blend4(r, _mm_add_ps(x, x), _mm_cmpunord_ps(x, x));
}

// ---- log ---------------------------------------------------------------

// ln x for every float x (C99 logf): -inf for ±0, NaN for x < 0, +inf for
// +inf, log_f(1) = +0; subnormal x are exact doubles and need no special
// path. Method: x = 2^e m with m in [sqrt(1/2), sqrt(2)), s = (m-1)/(m+1),
// ln m = 2s + s^3 q(s^2) (degree-6 q), ln x = e ln 2 + ln m, all in double;
// one rounding to float. Error <= 0.5 ULP + 2^-51 relative.
inline float log_f(float x) {
    using namespace float_math_detail;
    if (x != x) return x + x;
    if (x < 0.0f) return f_nan;
    if (x == 0.0f) return -f_inf;
    if (x == f_inf) return f_inf;
    return to_float(ln_core(static_cast<double>(x)));
}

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

// log_f on 8 lanes, the same bits as log_f in every lane.
TORVU_AVX2_INLINE __m256 log_f8(__m256 x) {
    using namespace float_math_detail;
    const special8_s sp = log_special8(x);
    const __m256 r = to_ps(ln_core4(low_pd(x)), ln_core4(high_pd(x)));
    return _mm256_blendv_ps(r, sp.value, sp.mask);
}

// log_f on 4 lanes (SSE2), the same bits as log_f in every lane.
inline __m128 log_f4(__m128 x) {
    using namespace float_math_detail;
    const special4_s sp = log_special4(x);
    const __m128 r = to_ps4(ln_core2(low2_pd(x)), ln_core2(high2_pd(x)));
    return blend4(r, sp.value, sp.mask);
}

// ---- pow ---------------------------------------------------------------

// x^y for every pair of floats (C99 powf), in this order of precedence:
//   y == 1: x (the same bits, NaN included); x == 1 or y == ±0: 1;
//   x NaN: x + x; y NaN: y + y;
//   x < 0 finite and y not an integer: NaN;
//   |x| == 0 or inf, or y == ±inf: +inf or +0 (|x| == 1, y == ±inf: 1);
//   otherwise |x|^y; the result is negated when x has its sign bit set and
//   y is an odd integer (|y| >= 2^24 is always even).
// Method: |x|^y = 2^(y log2|x|) with log2|x| = e + log2 m as in log_f,
// y e kept exact apart from y log2 m, and 2^t = 2^k 2^r with k = round(t),
// |r| <= 1/2 and a degree-11 polynomial for 2^r, all in double; one
// rounding to float, so overflow, underflow and subnormal results are
// rounded correctly and 2^k, x^1, x^0 are exact. Error <= 0.5 ULP +
// |y log2 m| * 2^-51 relative (below 4e-15 for |y| <= 16): correctly
// rounded except in very rare near-halfway cases.
inline float pow_f(float x, float y) {
    using namespace float_math_detail;
    if (y == 1.0f) return x;
    if (x == 1.0f || y == 0.0f) return 1.0f;
    if (x != x) return x + x;
    if (y != y) return y + y;
    const float ax = abs_bits(x);
    const float ay = abs_bits(y);
    const int32_t yi = _mm_cvttss_si32(_mm_set_ss(y));  // INT_MIN when out of range
    const bool y_is_yi = static_cast<float>(yi) == y;
    const bool y_odd = y_is_yi && (yi & 1) != 0;
    const bool y_int = y_is_yi || ay >= f_two24;
    if (x < 0.0f && ax < f_inf && !y_int) return f_nan;
    float mag;
    if (ax == 1.0f && ay == f_inf)
        mag = 1.0f;
    else if (ax == 0.0f || ax == f_inf || ay == f_inf)
        mag = ((ax > 1.0f) == (y > 0.0f)) ? f_inf : 0.0f;
    else
        mag = to_float(pow_core(static_cast<double>(ax), static_cast<double>(y)));
    return (std::bit_cast<uint32_t>(x) >> 31 != 0 && y_odd) ? -mag : mag;
}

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

// pow_f on 8 lanes, the same bits as pow_f in every lane.
TORVU_AVX2_INLINE __m256 pow_f8(__m256 x, __m256 y) {
    using namespace float_math_detail;
    const pow_special8_s sp = pow_special8(x, y);
    const __m256 ax = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
    const __m256 r = to_ps(pow_core4(low_pd(ax), low_pd(y)), pow_core4(high_pd(ax), high_pd(y)));
    return _mm256_blendv_ps(_mm256_xor_ps(r, sp.flip), sp.value, sp.mask);
}

// pow_f on 4 lanes (SSE2), the same bits as pow_f in every lane.
inline __m128 pow_f4(__m128 x, __m128 y) {
    using namespace float_math_detail;
    const pow_special4_s sp = pow_special4(x, y);
    const __m128 ax = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
    const __m128 r = to_ps4(pow_core2(low2_pd(ax), low2_pd(y)), pow_core2(high2_pd(ax), high2_pd(y)));
    return blend4(_mm_xor_ps(r, sp.flip), sp.value, sp.mask);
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

// ---- stages, and n groups of 4 lanes (SSE2) -------------------------------

// The stages and n-group forms above for the baseline, on groups of 4
// lanes, the same bits in every lane. x, y and out point to 4 floats,
// 16-byte aligned.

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
    // The ordinary group of pow_stage4.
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

#undef TORVU_AVX2_INLINE
