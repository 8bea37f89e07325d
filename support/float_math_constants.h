// The constants and polynomial coefficients of float_math.h, shared by its
// scalar, SSE2 and AVX2 forms (float_math_scalar.h, float_math_sse2.h,
// float_math_avx2.h), so that every form reads the same doubles. What the
// functions promise and the rules they keep are at the head of
// float_math.h.
#pragma once

#include <cstdint>
#include <limits>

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

// The coefficients c0 ... c10 of the degree-10 polynomials of e^u and 2^r
// (one_plus_poly10 and its vector forms).
struct poly10_s {
    double c[11];
};
inline constexpr poly10_s exp_g{{exp_g0, exp_g1, exp_g2, exp_g3, exp_g4, exp_g5, exp_g6, exp_g7,
                                  exp_g8, exp_g9, exp_g10}};
inline constexpr poly10_s exp2_h{{exp2_h0, exp2_h1, exp2_h2, exp2_h3, exp2_h4, exp2_h5, exp2_h6,
                                   exp2_h7, exp2_h8, exp2_h9, exp2_h10}};

// The coefficients q0 ... q6 of the degree-6 polynomials of ln m and
// log2 m (odd_tail and its vector forms).
struct poly6_s {
    double c[7];
};
inline constexpr poly6_s ln_q{{ln_q0, ln_q1, ln_q2, ln_q3, ln_q4, ln_q5, ln_q6}};
inline constexpr poly6_s log2_q{{log2_q0, log2_q1, log2_q2, log2_q3, log2_q4, log2_q5, log2_q6}};

}  // namespace float_math_detail

}  // namespace torvu::support
