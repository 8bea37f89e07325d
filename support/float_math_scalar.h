// The scalar form of float_math.h: e^x, ln x and x^y of one float
// (exp_f, log_f, pow_f) and the double-precision cores they round from.
// The SSE2 and AVX2 forms (float_math_sse2.h, float_math_avx2.h) mirror
// these functions operation by operation, in the same order. What the
// functions promise and the rules they keep are at the head of
// float_math.h.
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>

#include <support/float_math_constants.h>

namespace torvu::support {

namespace float_math_detail {

// ---- e^u and 2^k --------------------------------------------------------

// 1 + u * (c0 + c1 u + ... + c10 u^10) by Estrin's scheme (depth 6).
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

// p * 2^k, where shifted = k + round_magic for an integer k in
// [-1022, 1023]; exact as long as the product is a normal double.
inline double scale_pow2(double p, double shifted) {
    const uint64_t k = std::bit_cast<uint64_t>(shifted) - round_magic_bits;
    return p * std::bit_cast<double>((k + 1023) << 52);
}

// e^x for x in [-104, 89]: k = round(x / ln 2), r = x - k ln 2 with
// |r| <= 0.3466 (x - k * ln2_hi is exact), e^x = 2^k e^r.
inline double exp_core(double x) {
    const double shifted = x * log2e + round_magic;
    const double k = shifted - round_magic;
    const double r = (x - k * ln2_hi) - k * ln2_lo;
    return scale_pow2(one_plus_poly10(r, exp_g), shifted);
}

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

// s^3 q(s^2) for a degree-6 q, as s^3 (q0 + q1 z + (q2 + q3 z) z^2) +
// s^3 z^4 (q4 + q5 z + q6 z^2), z = s^2 (two products in parallel).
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

}  // namespace torvu::support
