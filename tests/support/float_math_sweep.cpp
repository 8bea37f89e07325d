// Long sweeps of exp_f, log_f and pow_f against references: log_f on every
// positive float, exp_f on every float whose result is neither 0 nor inf
// (and the floats just beyond), pow_f on 1.7e8 samples of the ranges the
// oscillator uses. Each prints max and mean ULP error and how many results
// are not correctly rounded, asserts max <= 1 ULP and no wrong 0/inf/NaN,
// and, where AVX2 exists, that the 8-lane forms give the same bits on every
// swept input; and that results off the correctly rounded float are rare
// (fewer than 1 in 10^7).
//
// The reference is the C library's double function (error < 1 ULP of
// double, about 2^-28 ULP of float), replaced by the long double function
// wherever the double result lies within 1e-6 ULP of a halfway point
// between two floats, so that "correctly rounded" is decided right.
#include <support/float_math.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "float_math_reference.h"

namespace {

using float_math_reference::bits;
using float_math_reference::error_stats_s;
using float_math_reference::from_bits;
using torvu::support::exp_f;
using torvu::support::log_f;
using torvu::support::pow_f;

constexpr float fmax = std::numeric_limits<float>::max();

// Float ULP of the binade that holds |v| (v a finite nonzero double).
double ulp_of(double v) {
    const int e = static_cast<int>((std::bit_cast<uint64_t>(v) >> 52) & 0x7ff) - 1023;
    return std::bit_cast<double>(static_cast<uint64_t>(std::max(e - 23, -149) + 1023) << 52);
}

// Grades r against the reference: ref from the double function, precise()
// the long double one, called only near halfway points.
template <class Precise>
void grade(error_stats_s &s, float r, double ref, Precise precise, float x, float y = 0.0f) {
    if (std::isnan(ref) || std::isinf(ref) || ref == 0.0) {
        s.add(r, static_cast<float>(ref), 0.0, x, y);
        return;
    }
    const float f = static_cast<float>(ref);
    const double u = ulp_of(ref);
    const double nearest = std::isinf(f) ? std::copysign(static_cast<double>(fmax), ref) : static_cast<double>(f);
    const double d = std::fabs(ref - nearest) / u;  // 0 ... 0.5 (a little more beyond FLT_MAX)
    if (std::fabs(d - 0.5) < 1e-6) {
        s.add_exact(r, precise(), x, y);
        return;
    }
    s.add(r, f, std::isinf(f) || f == 0.0f ? 0.0 : std::fabs(static_cast<double>(r) - ref) / u, x, y);
}

// One thread's (and then the merged) results: the error statistics and
// the scalar == AVX2 comparisons.
struct sweep_state_s {
    error_stats_s stats;
    uint64_t simd_checked = 0;
    uint64_t simd_mismatch = 0;
    std::string first_mismatch;

    void mismatch(const char *what, float x, float y, float scalar, float lane) {
        if (simd_mismatch++ == 0) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "%s(%a, %a): scalar %a, AVX2 %a", what, x, y, scalar, lane);
            first_mismatch = buf;
        }
    }

    void merge(const sweep_state_s &o) {
        stats.merge(o.stats);
        simd_checked += o.simd_checked;
        simd_mismatch += o.simd_mismatch;
        if (first_mismatch.empty()) first_mismatch = o.first_mismatch;
    }
};

// Runs body(first, last, state) over [begin, end) in chunks on every
// hardware thread and merges the states.
template <class Body>
sweep_state_s sweep(uint64_t begin, uint64_t end, uint64_t chunk, Body body) {
    std::atomic<uint64_t> next{begin};
    std::mutex m;
    sweep_state_s total;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
            sweep_state_s st;
            for (;;) {
                const uint64_t first = next.fetch_add(chunk);
                if (first >= end) break;
                body(first, std::min(end, first + chunk), st);
            }
            std::lock_guard<std::mutex> lock(m);
            total.merge(st);
        });
    for (auto &t : threads) t.join();
    return total;
}

const bool have_avx2 = torvu::support::cpu_has_avx2();

void report(const char *name, const sweep_state_s &r, double seconds) {
    r.stats.print(name);
    std::printf("%-28s scalar == AVX2 on %llu inputs, %llu differ%s  (%.1f s)\n", "",
                static_cast<unsigned long long>(r.simd_checked), static_cast<unsigned long long>(r.simd_mismatch),
                have_avx2 ? "" : " (no AVX2 here)", seconds);
    std::fflush(stdout);
    const std::string n(name);
    ::testing::Test::RecordProperty(n + "_samples", std::to_string(r.stats.samples));
    ::testing::Test::RecordProperty(n + "_count", std::to_string(r.stats.count));
    ::testing::Test::RecordProperty(n + "_max_ulp", std::to_string(r.stats.max_ulps));
    ::testing::Test::RecordProperty(n + "_mean_ulp", std::to_string(r.stats.mean_ulps()));
    ::testing::Test::RecordProperty(n + "_not_correctly_rounded", std::to_string(r.stats.not_rounded));
    EXPECT_LE(r.stats.max_ulps, 1.0) << name << " worst at " << std::hexfloat << r.stats.worst_x << ", "
                                     << r.stats.worst_y;
    // A double core with a relative error near 1e-15 stays within 1e-7 ULP
    // of 0.5 ULP here (|y log2 m| <= 8 for pow).
    EXPECT_LE(r.stats.max_ulps, 0.5 + 1e-7) << name << ": " << std::setprecision(12) << r.stats.max_ulps;
    EXPECT_EQ(r.stats.special_wrong, 0u) << name << " e.g. at " << std::hexfloat << r.stats.worst_x << ", "
                                         << r.stats.worst_y;
    // Correctly rounded nearly everywhere: a result off the correctly rounded
    // float needs the exact value within about 1e-15 of a halfway point.
    EXPECT_LE(r.stats.not_rounded, r.stats.count / 10000000u + 10u) << name;
    EXPECT_EQ(r.simd_mismatch, 0u) << r.first_mismatch;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Unary sweep over the float bit patterns [first, last).
template <class Scalar, class Lanes, class RefD, class RefL>
void unary_chunk(uint64_t first, uint64_t last, sweep_state_s &st, const char *name, Scalar scalar, Lanes lanes,
                 RefD ref_d, RefL ref_l) {
    float in[8], out[8];
    int n = 0;
    const auto flush = [&] {
        if (have_avx2 && n == 8) {
            lanes(in, out);
            for (int l = 0; l < 8; ++l) {
                const float s = scalar(in[l]);
                if (bits(s) != bits(out[l])) st.mismatch(name, in[l], 0.0f, s, out[l]);
            }
            st.simd_checked += 8;
        }
        n = 0;
    };
    for (uint64_t u = first; u < last; ++u) {
        const float x = from_bits(static_cast<uint32_t>(u));
        grade(st.stats, scalar(x), ref_d(x), [&] { return ref_l(x); }, x);
        in[n++] = x;
        if (n == 8) flush();
    }
    // A short tail: pad with the chunk's first input.
    if (n > 0) {
        const int used = n;
        while (n < 8) in[n++] = from_bits(static_cast<uint32_t>(first));
        if (have_avx2) {
            lanes(in, out);
            for (int l = 0; l < used; ++l) {
                const float s = scalar(in[l]);
                if (bits(s) != bits(out[l])) st.mismatch(name, in[l], 0.0f, s, out[l]);
            }
            st.simd_checked += static_cast<uint64_t>(used);
        }
    }
}

TEST(FloatMathSweep, LogEveryPositiveFloat) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = sweep(0x00000001u, 0x7f800001u, 1u << 20, [](uint64_t a, uint64_t b, sweep_state_s &st) {
        unary_chunk(
            a, b, st, "log_f", [](float x) { return log_f(x); }, float_math_reference::log8,
            [](float x) { return std::log(static_cast<double>(x)); },
            [](float x) { return std::log(static_cast<long double>(x)); });
    });
    report("log_f every positive float", r, seconds_since(t0));
    EXPECT_EQ(r.stats.count, 0x7f7fffffu - 1u);  // all but log(1) = 0 and log(inf)
}

// Every float from -104 (e^x rounds to 0 below -103.972) to 89 (e^x
// overflows above 88.7228), both ends a little beyond the boundaries.
TEST(FloatMathSweep, ExpWholeFiniteRange) {
    const uint64_t neg_end = bits(-104.0f) + 1;  // -0 ... -104 as bit patterns 0x80000000 ...
    const uint64_t pos_end = bits(89.0f) + 1;    // +0 ... 89
    const auto t0 = std::chrono::steady_clock::now();
    const auto body = [](uint64_t a, uint64_t b, sweep_state_s &st) {
        unary_chunk(
            a, b, st, "exp_f", [](float x) { return exp_f(x); }, float_math_reference::exp8,
            [](float x) { return std::exp(static_cast<double>(x)); },
            [](float x) { return std::exp(static_cast<long double>(x)); });
    };
    auto r = sweep(0, pos_end, 1u << 20, body);
    const auto rn = sweep(0x80000000u, neg_end, 1u << 20, body);
    r.merge(rn);
    report("exp_f -104 ... 89", r, seconds_since(t0));
    EXPECT_GT(r.stats.count, 2200000000u);
}

// pow_f on chunks of 2^16 samples, each from its own seed (the same samples
// whatever the number of threads).
template <class Sample>
sweep_state_s pow_sweep(uint64_t samples, Sample sample) {
    constexpr uint64_t chunk = 1u << 16;
    return sweep(0, samples / chunk, 1, [&](uint64_t c, uint64_t, sweep_state_s &st) {
        std::mt19937_64 rng(0x5eed0000u + c);
        float x[8], y[8], out[8];
        for (uint64_t i = 0; i < chunk; i += 8) {
            for (int l = 0; l < 8; ++l) {
                sample(rng, x[l], y[l]);
                const float r = pow_f(x[l], y[l]);
                const double ref = std::pow(static_cast<double>(x[l]), static_cast<double>(y[l]));
                grade(
                    st.stats, r, ref,
                    [&] { return std::pow(static_cast<long double>(x[l]), static_cast<long double>(y[l])); }, x[l],
                    y[l]);
            }
            if (have_avx2) {
                float_math_reference::pow8(x, y, out);
                for (int l = 0; l < 8; ++l) {
                    const float s = pow_f(x[l], y[l]);
                    if (bits(s) != bits(out[l])) st.mismatch("pow_f", x[l], y[l], s, out[l]);
                }
                st.simd_checked += 8;
            }
        }
    });
}

// A base with |x| <= 1: uniform in value for half the samples, uniform in
// bits (so tiny and subnormal bases are as common as any binade) for the
// other half; one in eight negative.
float oscillator_base(std::mt19937_64 &rng) {
    const uint64_t r = rng();
    float x;
    if (r & 1)
        x = static_cast<float>(static_cast<double>(r >> 40) * 0x1p-24);  // [0, 1)
    else
        x = from_bits(static_cast<uint32_t>((r >> 8) % (bits(1.0f) + 1u)));  // [0, 1]
    return (r & 14) == 0 ? -x : x;
}

float uniform(std::mt19937_64 &rng, float lo, float hi) {
    const double u = static_cast<double>(rng() >> 11) * 0x1p-53;
    return static_cast<float>(lo + (hi - lo) * u);
}

TEST(FloatMathSweep, PowOscillatorRanges) {
    const auto t0 = std::chrono::steady_clock::now();
    // Exponents 2^0.01 ... 2^4 (the shaper's 2^c), then 0.01 ... 4.
    const auto r1 = pow_sweep(80u << 20, [](std::mt19937_64 &rng, float &x, float &y) {
        x = oscillator_base(rng);
        y = static_cast<float>(std::exp2(static_cast<double>(uniform(rng, 0.01f, 4.0f))));
    });
    report("pow_f |x|<=1, y in 2^0.01..2^4", r1, seconds_since(t0));
    const auto t1 = std::chrono::steady_clock::now();
    const auto r2 = pow_sweep(80u << 20, [](std::mt19937_64 &rng, float &x, float &y) {
        x = oscillator_base(rng);
        y = uniform(rng, 0.01f, 4.0f);
    });
    report("pow_f |x|<=1, y in 0.01..4", r2, seconds_since(t1));
    EXPECT_GE(r1.stats.samples + r2.stats.samples, 160u << 20);
    EXPECT_GE(r1.stats.count + r2.stats.count, 100000000u);  // results neither 0 nor NaN
}

TEST(FloatMathSweep, PowTwoToC) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = pow_sweep(16u << 20, [](std::mt19937_64 &rng, float &x, float &y) {
        x = 2.0f;
        // Uniform in value, and every binade of small |c| as often.
        const uint64_t b = rng();
        y = (b & 1) ? uniform(rng, -8.0f, 8.0f)
                    : from_bits(static_cast<uint32_t>((b >> 8) % (bits(8.0f) + 1u)) | ((b & 2) ? 0x80000000u : 0u));
    });
    report("pow_f 2^c, c in -8..8", r, seconds_since(t0));
}

}  // namespace
