// Helpers for the float_math tests: bits, ULP distances against a reference
// value, 8-lane wrappers that run the AVX2 forms from plain test code,
// 16-lane wrappers of the AVX-512 forms and 4-lane wrappers of the SSE2
// forms.
#pragma once

#include <support/float_math.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace float_math_reference {

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float from_bits(uint32_t u) { return std::bit_cast<float>(u); }

// Same result, bit for bit; two NaNs count as equal only with equal bits.
inline bool same_bits(float a, float b) { return bits(a) == bits(b); }

// Spacing of the floats in the binade that holds |v| (2^-149 below 2^-126):
// the ULP of the exact value v, also when v rounds up to the next power of 2.
inline long double ulp_of_exact(long double v) {
    int e = 0;
    std::frexp(std::fabs(v), &e);  // |v| = f 2^e, f in [0.5, 1)
    return std::ldexp(1.0L, std::max(e - 24, -149));
}

// |r - exact| in ULPs of the exact value (fractional).
inline double ulp_error(float r, long double exact) {
    return static_cast<double>(std::fabs(static_cast<long double>(r) - exact) / ulp_of_exact(exact));
}

// The 8-lane forms over arrays of 8.
TORVU_AVX2 inline void exp8(const float *x, float *out) {
    _mm256_storeu_ps(out, torvu::support::exp_f8(_mm256_loadu_ps(x)));
}
TORVU_AVX2 inline void log8(const float *x, float *out) {
    _mm256_storeu_ps(out, torvu::support::log_f8(_mm256_loadu_ps(x)));
}
TORVU_AVX2 inline void pow8(const float *x, const float *y, float *out) {
    _mm256_storeu_ps(out, torvu::support::pow_f8(_mm256_loadu_ps(x), _mm256_loadu_ps(y)));
}

// The n-group forms over arrays of 8 n floats (n <= max_groups), through
// aligned copies.
TORVU_AVX2 inline void exp8_n(const float *x, float *out, uint32_t n) {
    alignas(32) float a[8 * torvu::support::max_groups];
    std::copy(x, x + 8 * n, a);
    torvu::support::exp_f8_n(a, a, n);
    std::copy(a, a + 8 * n, out);
}
TORVU_AVX2 inline void log8_n(const float *x, float *out, uint32_t n) {
    alignas(32) float a[8 * torvu::support::max_groups];
    std::copy(x, x + 8 * n, a);
    torvu::support::log_f8_n(a, a, n);
    std::copy(a, a + 8 * n, out);
}
TORVU_AVX2 inline void pow8_n(const float *x, const float *y, float *out, uint32_t n) {
    alignas(32) float a[8 * torvu::support::max_groups], b[8 * torvu::support::max_groups];
    std::copy(x, x + 8 * n, a);
    std::copy(y, y + 8 * n, b);
    torvu::support::pow_f8_n(a, b, a, n);
    std::copy(a, a + 8 * n, out);
}

// The 16-lane (AVX-512) forms over arrays of 16.
TORVU_AVX512 inline void exp16(const float *x, float *out) {
    _mm512_storeu_ps(out, torvu::support::exp_f16(_mm512_loadu_ps(x)));
}
TORVU_AVX512 inline void log16(const float *x, float *out) {
    _mm512_storeu_ps(out, torvu::support::log_f16(_mm512_loadu_ps(x)));
}
TORVU_AVX512 inline void pow16(const float *x, const float *y, float *out) {
    _mm512_storeu_ps(out, torvu::support::pow_f16(_mm512_loadu_ps(x), _mm512_loadu_ps(y)));
}

// The 4-lane (SSE2) forms over arrays of 4.
inline void exp4(const float *x, float *out) { _mm_storeu_ps(out, torvu::support::exp_f4(_mm_loadu_ps(x))); }
inline void log4(const float *x, float *out) { _mm_storeu_ps(out, torvu::support::log_f4(_mm_loadu_ps(x))); }
inline void pow4(const float *x, const float *y, float *out) {
    _mm_storeu_ps(out, torvu::support::pow_f4(_mm_loadu_ps(x), _mm_loadu_ps(y)));
}

// Their n-group forms over arrays of 4 n floats (n <= max_groups4), through
// aligned copies; out is x (or, with out_is_y, y) in the call.
inline void exp4_n(const float *x, float *out, uint32_t n) {
    alignas(16) float a[4 * torvu::support::max_groups4];
    std::copy(x, x + 4 * n, a);
    torvu::support::exp_f4_n(a, a, n);
    std::copy(a, a + 4 * n, out);
}
inline void log4_n(const float *x, float *out, uint32_t n) {
    alignas(16) float a[4 * torvu::support::max_groups4];
    std::copy(x, x + 4 * n, a);
    torvu::support::log_f4_n(a, a, n);
    std::copy(a, a + 4 * n, out);
}
inline void pow4_n(const float *x, const float *y, float *out, uint32_t n, bool out_is_y = false) {
    alignas(16) float a[4 * torvu::support::max_groups4], b[4 * torvu::support::max_groups4];
    std::copy(x, x + 4 * n, a);
    std::copy(y, y + 4 * n, b);
    float *o = out_is_y ? b : a;
    torvu::support::pow_f4_n(a, b, o, n);
    std::copy(o, o + 4 * n, out);
}

// The double cores of the lane forms over arrays of doubles: 2 lanes (SSE2)
// and 4 lanes (AVX2). exp takes x in [-104, 89], log a positive finite d,
// pow a positive finite |x| and a finite y.
inline void exp_core2(const double *x, double *out) {
    _mm_storeu_pd(out, torvu::support::float_math_detail::exp_core2(_mm_loadu_pd(x)));
}
inline void ln_core2(const double *x, double *out) {
    _mm_storeu_pd(out, torvu::support::float_math_detail::ln_core2(_mm_loadu_pd(x)));
}
inline void pow_core2(const double *ax, const double *y, double *out) {
    _mm_storeu_pd(out, torvu::support::float_math_detail::pow_core2(_mm_loadu_pd(ax), _mm_loadu_pd(y)));
}
TORVU_AVX2 inline void exp_core4(const double *x, double *out) {
    _mm256_storeu_pd(out, torvu::support::float_math_detail::exp_core4(_mm256_loadu_pd(x)));
}
TORVU_AVX2 inline void ln_core4(const double *x, double *out) {
    _mm256_storeu_pd(out, torvu::support::float_math_detail::ln_core4(_mm256_loadu_pd(x)));
}
TORVU_AVX2 inline void pow_core4(const double *ax, const double *y, double *out) {
    _mm256_storeu_pd(out, torvu::support::float_math_detail::pow_core4(_mm256_loadu_pd(ax), _mm256_loadu_pd(y)));
}

// Running statistics of one function against its reference.
struct error_stats_s {
    uint64_t samples = 0;          // every graded input
    uint64_t count = 0;            // of which finite, nonzero reference results
    uint64_t not_rounded = 0;      // results other than the correctly rounded float
    uint64_t special_wrong = 0;    // wrong 0, inf or NaN (where the reference is one)
    double max_ulps = 0.0;
    double sum_ulps = 0.0;
    float worst_x = 0.0f, worst_y = 0.0f;

    // r against its correctly rounded float `rounded`, `ulps` its distance
    // to the exact value (ulp_error); 0, inf and NaN must match exactly.
    void add(float r, float rounded, double ulps, float x, float y = 0.0f) {
        ++samples;
        if (std::isnan(rounded) || std::isinf(rounded) || rounded == 0.0f || std::isnan(r) ||
            std::isinf(r)) {
            if (!same_bits(r, rounded) && !(std::isnan(r) && std::isnan(rounded))) {
                ++special_wrong;
                worst_x = x;
                worst_y = y;
                max_ulps = std::numeric_limits<double>::infinity();
            }
            return;
        }
        ++count;
        sum_ulps += ulps;
        if (!same_bits(r, rounded)) ++not_rounded;
        if (ulps > max_ulps) {
            max_ulps = ulps;
            worst_x = x;
            worst_y = y;
        }
    }

    // Against a long double reference.
    void add_exact(float r, long double exact, float x, float y = 0.0f) {
        const float rounded = static_cast<float>(exact);
        add(r, rounded, std::isfinite(rounded) && rounded != 0.0f ? ulp_error(r, exact) : 0.0, x, y);
    }

    void merge(const error_stats_s &o) {
        samples += o.samples;
        count += o.count;
        not_rounded += o.not_rounded;
        special_wrong += o.special_wrong;
        sum_ulps += o.sum_ulps;
        if (o.max_ulps > max_ulps) {
            max_ulps = o.max_ulps;
            worst_x = o.worst_x;
            worst_y = o.worst_y;
        }
    }

    double mean_ulps() const { return count ? sum_ulps / static_cast<double>(count) : 0.0; }

    void print(const char *name) const {
        std::printf("%-28s samples=%llu finite-nonzero=%llu max=%.9f ulp (x=%a y=%a) mean=%.9f ulp not-correctly-rounded=%llu "
                    "wrong-special=%llu\n",
                    name, static_cast<unsigned long long>(samples), static_cast<unsigned long long>(count), max_ulps, worst_x, worst_y, mean_ulps(),
                    static_cast<unsigned long long>(not_rounded),
                    static_cast<unsigned long long>(special_wrong));
        std::fflush(stdout);
    }
};

}  // namespace float_math_reference
