// exp_f, log_f and pow_f: the C library's special values and identities,
// scalar, SSE2 and AVX2 forms bit for bit, and a sample of the accuracy
// against long double references.
#include <support/float_math.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <random>
#include <vector>

#include "float_math_reference.h"

namespace {

using float_math_reference::bits;
using float_math_reference::error_stats_s;
using float_math_reference::from_bits;
using float_math_reference::same_bits;
using torvu::support::exp_f;
using torvu::support::log_f;
using torvu::support::pow_f;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float fmax = std::numeric_limits<float>::max();
constexpr float tiny = std::numeric_limits<float>::denorm_min();  // 2^-149
constexpr float two24 = 16777216.0f;

// Equal bits, or both NaN.
::testing::AssertionResult same_value(float got, float want) {
    if (same_bits(got, want) || (std::isnan(got) && std::isnan(want))) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " (" << std::hexfloat << got << ", 0x" << std::hex
                                         << bits(got) << "), want " << std::hexfloat << want;
}

struct unary_case_s {
    float x;
    float want;
};

struct binary_case_s {
    float x;
    float y;
    float want;
};

// Results that C99 Annex F fixes exactly. On glibc the table is also checked
// against libm itself.
TEST(FloatMath, ExpSpecialValues) {
    const unary_case_s cases[] = {
        {0.0f, 1.0f},    {-0.0f, 1.0f},   {inf, inf},       {-inf, 0.0f},     {nan, nan},
        {-nan, nan},     {fmax, inf},     {-fmax, 0.0f},    {89.0f, inf},     {-104.0f, 0.0f},
        {tiny, 1.0f},    {-tiny, 1.0f},   {1000.0f, inf},   {-1000.0f, 0.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_TRUE(same_value(exp_f(c.x), c.want));
#ifdef __GLIBC__
        EXPECT_TRUE(same_value(std::exp(c.x), c.want)) << "table entry disagrees with libm";
#endif
    }
}

TEST(FloatMath, LogSpecialValues) {
    const unary_case_s cases[] = {
        {0.0f, -inf}, {-0.0f, -inf}, {1.0f, 0.0f},  {inf, inf},   {-inf, nan},
        {-1.0f, nan}, {-tiny, nan},  {-fmax, nan},  {nan, nan},   {-nan, nan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_TRUE(same_value(log_f(c.x), c.want));
#ifdef __GLIBC__
        EXPECT_TRUE(same_value(std::log(c.x), c.want)) << "table entry disagrees with libm";
#endif
    }
}

TEST(FloatMath, PowSpecialValues) {
    const float odd = 16777215.0f;  // 2^24 - 1, the largest odd float
    const binary_case_s cases[] = {
        // y = ±0 and x = 1 give 1, even with NaN.
        {nan, 0.0f, 1.0f}, {nan, -0.0f, 1.0f}, {inf, 0.0f, 1.0f}, {-inf, -0.0f, 1.0f}, {0.0f, 0.0f, 1.0f},
        {1.0f, nan, 1.0f}, {1.0f, inf, 1.0f}, {1.0f, -inf, 1.0f}, {1.0f, -3.0f, 1.0f},
        {-1.0f, inf, 1.0f}, {-1.0f, -inf, 1.0f},
        // NaN otherwise.
        {nan, 2.0f, nan}, {2.0f, nan, nan}, {-1.0f, nan, nan}, {0.0f, nan, nan}, {inf, nan, nan},
        // Zero bases: sign only for odd integer y.
        {0.0f, -3.0f, inf}, {-0.0f, -3.0f, -inf}, {0.0f, -2.0f, inf}, {-0.0f, -2.0f, inf},
        {-0.0f, -0.5f, inf}, {0.0f, -inf, inf}, {-0.0f, -inf, inf}, {-0.0f, -tiny, inf},
        {0.0f, 3.0f, 0.0f}, {-0.0f, 3.0f, -0.0f}, {-0.0f, 2.0f, 0.0f}, {-0.0f, 0.5f, 0.0f},
        {-0.0f, inf, 0.0f}, {0.0f, tiny, 0.0f}, {-0.0f, odd, -0.0f}, {-0.0f, two24, 0.0f},
        // Infinite exponents.
        {0.5f, inf, 0.0f}, {-0.5f, inf, 0.0f}, {0.5f, -inf, inf}, {-0.5f, -inf, inf},
        {2.0f, inf, inf}, {-2.0f, inf, inf}, {2.0f, -inf, 0.0f}, {-2.0f, -inf, 0.0f},
        {1.25f, inf, inf}, {0.875f, inf, 0.0f}, {1.25f, -inf, 0.0f}, {tiny, inf, 0.0f}, {fmax, -inf, 0.0f},
        // Infinite bases.
        {-inf, -3.0f, -0.0f}, {-inf, -2.0f, 0.0f}, {-inf, -0.5f, 0.0f}, {-inf, 3.0f, -inf},
        {-inf, 2.0f, inf}, {-inf, 0.5f, inf}, {inf, -0.5f, 0.0f}, {inf, 0.5f, inf},
        {inf, tiny, inf}, {inf, -tiny, 0.0f}, {-inf, inf, inf}, {inf, -inf, 0.0f},
        // Negative finite bases.
        {-2.0f, 0.5f, nan}, {-1.0f, 0.5f, nan}, {-fmax, 1.5f, nan}, {-tiny, -0.5f, nan},
        {-2.0f, 3.0f, -8.0f}, {-2.0f, 2.0f, 4.0f}, {-2.0f, -1.0f, -0.5f}, {-1.0f, odd, -1.0f},
        {-1.0f, two24, 1.0f}, {-1.0f, fmax, 1.0f}, {-1.0f, -fmax, 1.0f}, {-2.0f, fmax, inf},
        {-0.5f, fmax, 0.0f}, {-2.0f, -fmax, 0.0f}, {-3.0f, 5.0f, -243.0f},
        // Overflow, underflow and exact powers of two.
        {2.0f, 128.0f, inf}, {-2.0f, 129.0f, -inf}, {10.0f, 39.0f, inf}, {2.0f, 127.0f, 0x1p127f},
        {2.0f, -149.0f, tiny}, {-2.0f, -149.0f, -tiny}, {2.0f, -150.0f, 0.0f}, {-2.0f, -151.0f, -0.0f},
        {0.5f, 149.0f, tiny}, {0.5f, 150.0f, 0.0f}, {tiny, -1.0f, inf}, {tiny, 2.0f, 0.0f},
        {4.0f, 0.5f, 2.0f}, {0x1p-126f, 0.5f, 0x1p-63f}, {fmax, 1.0f, fmax}, {fmax, 2.0f, inf},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "pow(" << c.x << ", " << c.y << ")");
        EXPECT_TRUE(same_value(pow_f(c.x, c.y), c.want));
#ifdef __GLIBC__
        EXPECT_TRUE(same_value(std::pow(c.x, c.y), c.want)) << "table entry disagrees with libm";
#endif
    }
}

// A NaN input comes back quieted with its sign and payload (x + x); NaNs
// made from numbers are the fixed quiet NaN.
TEST(FloatMath, NaNResultsAreDeterministic) {
    const float snan = from_bits(0x7fa00001u);
    const float payload = from_bits(0xffc12345u);
    const uint32_t quiet_nan = 0x7fc00000u;
    struct case_s {
        float got;
        uint32_t want;
    };
    const case_s cases[] = {
        {exp_f(snan), 0x7fe00001u},    {exp_f(payload), 0xffc12345u}, {log_f(snan), 0x7fe00001u},
        {log_f(payload), 0xffc12345u}, {log_f(-1.0f), quiet_nan},      {log_f(-inf), quiet_nan},
        {pow_f(payload, 2.0f), 0xffc12345u}, {pow_f(2.0f, payload), 0xffc12345u},
        {pow_f(snan, payload), 0x7fe00001u}, {pow_f(-2.0f, 0.5f), quiet_nan},
        {pow_f(snan, 1.0f), 0x7fa00001u},  // x^1 is x itself
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(bits(cases[i].got), cases[i].want) << "case " << i;
}

// The identities callers rely on, over many inputs each.
TEST(FloatMath, Identities) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
        const float x = from_bits(static_cast<uint32_t>(rng()));
        ASSERT_EQ(bits(pow_f(x, 1.0f)), bits(x)) << std::hexfloat << x;
        ASSERT_EQ(bits(pow_f(x, 0.0f)), bits(1.0f)) << std::hexfloat << x;
        ASSERT_EQ(bits(pow_f(x, -0.0f)), bits(1.0f)) << std::hexfloat << x;
        ASSERT_EQ(bits(pow_f(1.0f, x)), bits(1.0f)) << std::hexfloat << x;
        // Every positive exponent, integer or not, tiny or huge.
        const float e = from_bits(1u + static_cast<uint32_t>(rng()) % 0x7f800000u);
        ASSERT_EQ(bits(pow_f(0.0f, e)), 0u) << std::hexfloat << e;
    }
    EXPECT_EQ(bits(exp_f(0.0f)), bits(1.0f));
    EXPECT_EQ(bits(exp_f(-0.0f)), bits(1.0f));
    EXPECT_EQ(bits(log_f(1.0f)), 0u);
    EXPECT_EQ(bits(pow_f(2.0f, 0.0f)), bits(1.0f));
    // 2^k: exact, down to the subnormals and 0, up to inf.
    for (int k = -200; k <= 200; ++k) {
        const float want = k > 127 ? inf : std::ldexp(1.0f, k);
        ASSERT_EQ(bits(pow_f(2.0f, static_cast<float>(k))), bits(want)) << k;
        ASSERT_EQ(bits(pow_f(0.5f, static_cast<float>(-k))), bits(want)) << k;
        ASSERT_EQ(bits(pow_f(-2.0f, static_cast<float>(k))), bits((k & 1) ? -want : want)) << k;
    }
}

// Around the edges of the exp range and the subnormal results, and for
// every subnormal and boundary input of log, against long double.
TEST(FloatMath, RangeEdgesAreRounded) {
    const auto check_exp = [](float x) {
        const float want = static_cast<float>(std::exp(static_cast<long double>(x)));
        ASSERT_TRUE(same_value(exp_f(x), want)) << "exp " << std::hexfloat << x;
    };
    const float edges[] = {88.72283935546875f, -87.33654022216797f, -103.27892303466797f, -103.97207641601562f};
    for (float edge : edges)
        for (int d = -3000; d <= 3000; ++d) check_exp(from_bits(bits(edge) + static_cast<uint32_t>(d)));
    for (uint32_t u = 1; u < 0x00800000u; u += 97) {
        const float x = from_bits(u);
        const float want = static_cast<float>(std::log(static_cast<long double>(x)));
        ASSERT_TRUE(same_value(log_f(x), want)) << "log " << std::hexfloat << x;
    }
}

// ---- scalar == SSE2 == AVX2 -------------------------------------------

// A lane form over arrays of `lanes` floats, beside the scalar function it
// must match bit for bit.
struct unary_form_s {
    const char *name;
    int lanes;
    void (*lanes_f)(const float *, float *);
    float (*scalar)(float);
};

struct pow_form_s {
    const char *name;
    int lanes;
    void (*lanes_f)(const float *, const float *, float *);
};

void expect_unary_same(const unary_form_s &form, const std::vector<float> &xs) {
    float out[16], in[16];
    const size_t w = static_cast<size_t>(form.lanes);
    for (size_t i = 0; i + w <= xs.size(); i += w) {
        std::copy(xs.begin() + i, xs.begin() + i + w, in);
        form.lanes_f(in, out);
        for (size_t l = 0; l < w; ++l)
            ASSERT_EQ(bits(out[l]), bits(form.scalar(in[l]))) << form.name << " lane " << l << " " << std::hexfloat << in[l];
    }
}

void expect_pow_same(const pow_form_s &form, const std::vector<float> &xs, const std::vector<float> &ys) {
    float out[16], x[16], y[16];
    const size_t w = static_cast<size_t>(form.lanes);
    for (size_t i = 0; i + w <= xs.size(); i += w) {
        std::copy(xs.begin() + i, xs.begin() + i + w, x);
        std::copy(ys.begin() + i, ys.begin() + i + w, y);
        form.lanes_f(x, y, out);
        for (size_t l = 0; l < w; ++l)
            ASSERT_EQ(bits(out[l]), bits(pow_f(x[l], y[l])))
                << form.name << " lane " << l << " " << std::hexfloat << x[l] << " " << y[l];
    }
}

class FloatMathAvx2 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!torvu::support::cpu_has_avx2()) GTEST_SKIP() << "no AVX2 on this machine";
    }

    static void expect_unary_same(const std::vector<float> &xs) {
        ::expect_unary_same({"exp8", 8, float_math_reference::exp8, exp_f}, xs);
        ::expect_unary_same({"log8", 8, float_math_reference::log8, log_f}, xs);
    }

    static void expect_pow_same(const std::vector<float> &xs, const std::vector<float> &ys) {
        ::expect_pow_same({"pow8", 8, float_math_reference::pow8}, xs, ys);
    }
};

// Values where the special cases and the parity rules change.
std::vector<float> pow_edge_values() {
    std::vector<float> v = {0.0f, tiny, 0x1p-126f, 0.5f, 0.875f, 1.0f, 1.25f, 2.0f, 3.0f, 0.1f, 1.5f,
                            127.0f, 128.0f, 149.0f, 150.0f, 151.0f, 2.5f, two24 - 1.0f, two24,
                            two24 + 2.0f, 0x1p31f, 0x1p40f, fmax, inf, nan, from_bits(0x7fa00001u),
                            std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f)};
    const size_t n = v.size();
    for (size_t i = 0; i < n; ++i) v.push_back(-v[i]);
    return v;
}

// Inputs of exp and log: every 4096th bit pattern (all exponents, both
// signs, inf and NaNs), every float near the range edges and near 1, and
// random bits.
std::vector<float> exp_log_inputs() {
    std::vector<float> xs;
    for (uint64_t u = 0; u <= 0xffffffffu; u += 4096) xs.push_back(from_bits(static_cast<uint32_t>(u)));
    for (float c : {88.72283935546875f, -103.97207641601562f, -87.33654022216797f, 1.0f, 0.0f})
        for (int d = -20000; d < 20000; ++d) xs.push_back(from_bits(bits(c) + static_cast<uint32_t>(d)));
    std::mt19937 rng(11);
    for (int i = 0; i < 2000000; ++i) xs.push_back(from_bits(static_cast<uint32_t>(rng())));
    return xs;
}

// Inputs of pow (a multiple of 8 pairs): pow_edge_values() x
// pow_edge_values(), then random bits with special lanes mixed into
// ordinary ones, the oscillator's ranges, any base with small integer and
// half-integer powers, and a random base in [1/4, 4) with any power.
struct pow_inputs_s {
    std::vector<float> xs, ys;
};

pow_inputs_s pow_inputs() {
    pow_inputs_s in;
    std::vector<float> &xs = in.xs, &ys = in.ys;
    const std::vector<float> edges = pow_edge_values();
    for (float x : edges)
        for (float y : edges) {
            xs.push_back(x);
            ys.push_back(y);
        }
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), shape(0.01f, 16.0f);
    for (int i = 0; i < 1000000; ++i) {
        xs.push_back(from_bits(static_cast<uint32_t>(rng())));
        ys.push_back(from_bits(static_cast<uint32_t>(rng())));
        xs.push_back(unit(rng));
        ys.push_back(shape(rng));
        xs.push_back(from_bits(static_cast<uint32_t>(rng())));
        ys.push_back(static_cast<float>(static_cast<int>(rng() % 64) - 32) * (rng() % 2 ? 1.0f : 0.5f));
        xs.push_back(std::ldexp(1.0f + unit(rng) * 0.5f + 0.5f, static_cast<int>(rng() % 4) - 2));
        ys.push_back(from_bits(static_cast<uint32_t>(rng())));
    }
    while (xs.size() % 8 != 0) {
        xs.push_back(2.0f);
        ys.push_back(0.5f);
    }
    return in;
}

// count pairs for the group forms: with `ordinary`, only ordinary lanes
// (positive finite bases, finite exponents), which the group forms may
// take a shorter way through, with now and then one special lane among
// them; else random bits, edge values and the oscillator's ranges.
void fill_group_inputs(std::mt19937 &rng, bool ordinary, const std::vector<float> &edges, float *x, float *y,
                       uint32_t count) {
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), shape(0.01f, 16.0f);
    for (uint32_t i = 0; i < count; ++i) {
        if (ordinary) {
            x[i] = std::fabs(unit(rng)) + 1e-30f;
            y[i] = shape(rng);
            if (rng() % 64 == 0) x[i] = edges[rng() % edges.size()];
            if (rng() % 64 == 0) y[i] = edges[rng() % edges.size()];
            continue;
        }
        switch (rng() % 4) {
            case 0: x[i] = from_bits(static_cast<uint32_t>(rng())); y[i] = from_bits(static_cast<uint32_t>(rng())); break;
            case 1: x[i] = edges[rng() % edges.size()]; y[i] = edges[rng() % edges.size()]; break;
            default: x[i] = unit(rng); y[i] = shape(rng); break;
        }
    }
}

TEST_F(FloatMathAvx2, ExpLogSameBits) { expect_unary_same(exp_log_inputs()); }

TEST_F(FloatMathAvx2, PowSameBits) {
    const pow_inputs_s in = pow_inputs();
    expect_pow_same(in.xs, in.ys);
}

// The n-group forms against the 8-lane forms, for every group count and
// with special lanes anywhere in the groups.
TEST_F(FloatMathAvx2, GroupFormsSameBits) {
    using namespace float_math_reference;
    constexpr uint32_t most = torvu::support::max_groups * 8;
    const std::vector<float> edges = pow_edge_values();
    std::mt19937 rng(17);
    float x[most], y[most], got[most], want[most];
    for (int round = 0; round < 4000; ++round) {
        fill_group_inputs(rng, round % 2 == 0, edges, x, y, most);
        const uint32_t n = 1 + static_cast<uint32_t>(round / 2) % torvu::support::max_groups;  // each count gets both kinds of round
        exp8_n(x, got, n);
        for (uint32_t g = 0; g < n; ++g) exp8(x + 8 * g, want + 8 * g);
        for (uint32_t i = 0; i < 8 * n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "exp lane " << i << " of " << n << " groups";
        log8_n(x, got, n);
        for (uint32_t g = 0; g < n; ++g) log8(x + 8 * g, want + 8 * g);
        for (uint32_t i = 0; i < 8 * n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "log lane " << i << " of " << n << " groups";
        pow8_n(x, y, got, n);
        for (uint32_t g = 0; g < n; ++g) pow8(x + 8 * g, y + 8 * g, want + 8 * g);
        for (uint32_t i = 0; i < 8 * n; ++i)
            ASSERT_EQ(bits(got[i]), bits(want[i])) << "pow lane " << i << " of " << n << " groups, " << std::hexfloat << x[i] << " " << y[i];
    }
}

// The AVX-512 forms against the scalar ones, on the inputs of the AVX2
// forms' tests. Pow runs twice, the second time 8 pairs further on, so that
// every pair is seen in both halves of the 16 lanes (and a last group
// shorter than 16, which a pass leaves out, is taken by the other).
class FloatMathAvx512 : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!torvu::support::cpu_has_avx512()) GTEST_SKIP() << "no AVX-512 on this machine";
    }
};

TEST_F(FloatMathAvx512, ExpLogSameBits) {
    const std::vector<float> xs = exp_log_inputs();
    ::expect_unary_same({"exp16", 16, float_math_reference::exp16, exp_f}, xs);
    ::expect_unary_same({"log16", 16, float_math_reference::log16, log_f}, xs);
}

TEST_F(FloatMathAvx512, PowSameBits) {
    const pow_inputs_s in = pow_inputs();
    ::expect_pow_same({"pow16", 16, float_math_reference::pow16}, in.xs, in.ys);
    // the same pairs a lane further on, so that each meets the other half
    std::vector<float> xs(in.xs.begin() + 8, in.xs.end()), ys(in.ys.begin() + 8, in.ys.end());
    ::expect_pow_same({"pow16", 16, float_math_reference::pow16}, xs, ys);
}

// The SSE2 forms are the baseline's: these run on every x86-64 machine.
TEST(FloatMathSse2, ExpLogSameBits) {
    const std::vector<float> xs = exp_log_inputs();
    expect_unary_same({"exp4", 4, float_math_reference::exp4, exp_f}, xs);
    expect_unary_same({"log4", 4, float_math_reference::log4, log_f}, xs);
}

TEST(FloatMathSse2, PowSameBits) {
    const pow_inputs_s in = pow_inputs();
    expect_pow_same({"pow4", 4, float_math_reference::pow4}, in.xs, in.ys);
}

// The n-group forms against the scalar form, for every group count 1..32
// with both kinds of input (ordinary groups with an occasional special
// lane, and special lanes anywhere), pow's output in place of x or of y.
TEST(FloatMathSse2, GroupFormsSameBits) {
    using namespace float_math_reference;
    constexpr uint32_t groups = torvu::support::max_groups4;
    constexpr uint32_t most = groups * 4;
    const std::vector<float> edges = pow_edge_values();
    std::mt19937 rng(19);
    float x[most], y[most], got[most];
    for (int round = 0; round < 8000; ++round) {
        fill_group_inputs(rng, round % 2 == 0, edges, x, y, most);
        const uint32_t n = 1 + static_cast<uint32_t>(round / 2) % groups;
        exp4_n(x, got, n);
        for (uint32_t i = 0; i < 4 * n; ++i)
            ASSERT_EQ(bits(got[i]), bits(exp_f(x[i]))) << "exp lane " << i << " of " << n << " groups, " << std::hexfloat << x[i];
        log4_n(x, got, n);
        for (uint32_t i = 0; i < 4 * n; ++i)
            ASSERT_EQ(bits(got[i]), bits(log_f(x[i]))) << "log lane " << i << " of " << n << " groups, " << std::hexfloat << x[i];
        const bool out_is_y = round % 4 >= 2;
        pow4_n(x, y, got, n, out_is_y);
        for (uint32_t i = 0; i < 4 * n; ++i)
            ASSERT_EQ(bits(got[i]), bits(pow_f(x[i], y[i])))
                << "pow lane " << i << " of " << n << " groups (out " << (out_is_y ? "y" : "x") << "), " << std::hexfloat
                << x[i] << " " << y[i];
    }
}

// ---- the double cores ---------------------------------------------------

// The lane forms' double cores give the scalar cores' double bits. Most
// differences in the order of the roundings vanish in the last rounding to
// float, so the float tests above rarely see them; here they show at once.
struct core_form_s {
    const char *name;
    int lanes;
    void (*exp_f)(const double *, double *);
    void (*log_f)(const double *, double *);
    void (*pow_f)(const double *, const double *, double *);
};

void expect_cores_same(const core_form_s &form) {
    namespace d = torvu::support::float_math_detail;
    const auto double_bits = [](double v) { return std::bit_cast<uint64_t>(v); };
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> range(-104.0f, 89.0f), unit(0.0f, 1.0f), shape(0.01f, 16.0f);
    const auto finite_bits = [&] {
        const uint32_t magnitude = static_cast<uint32_t>(rng()) % 0x7f800000u;
        return from_bits(magnitude | (rng() % 2 ? 0x80000000u : 0u));
    };
    const auto positive_bits = [&] { return from_bits(1u + static_cast<uint32_t>(rng()) % 0x7f7fffffu); };
    const size_t w = static_cast<size_t>(form.lanes);
    double x[4], y[4], got[4];
    for (int i = 0; i < 60000; ++i) {
        // exp: the clamped range, uniform and by bits (tiny |x| included).
        for (size_t l = 0; l < w; ++l)
            x[l] = (i + l) % 2 ? range(rng) : std::clamp(finite_bits(), -104.0f, 89.0f);
        form.exp_f(x, got);
        for (size_t l = 0; l < w; ++l)
            ASSERT_EQ(double_bits(got[l]), double_bits(d::exp_core(x[l]))) << form.name << " exp " << std::hexfloat << x[l];
        // log: every positive finite float, subnormals included.
        for (size_t l = 0; l < w; ++l) x[l] = positive_bits();
        form.log_f(x, got);
        for (size_t l = 0; l < w; ++l)
            ASSERT_EQ(double_bits(got[l]), double_bits(d::ln_core(x[l]))) << form.name << " log " << std::hexfloat << x[l];
        // pow: any base and power, the oscillator's ranges, small integers.
        for (size_t l = 0; l < w; ++l) {
            switch ((i + l) % 3) {
                case 0: x[l] = positive_bits(); y[l] = finite_bits(); break;
                case 1: x[l] = unit(rng) + 1e-30f; y[l] = shape(rng); break;
                default: x[l] = positive_bits(); y[l] = static_cast<float>(static_cast<int>(rng() % 64) - 32); break;
            }
        }
        form.pow_f(x, y, got);
        for (size_t l = 0; l < w; ++l)
            ASSERT_EQ(double_bits(got[l]), double_bits(d::pow_core(x[l], y[l])))
                << form.name << " pow " << std::hexfloat << x[l] << " " << y[l];
    }
}

TEST(FloatMathSse2, CoresSameDoubleBits) {
    using namespace float_math_reference;
    expect_cores_same({"2 doubles", 2, exp_core2, ln_core2, pow_core2});
}

TEST_F(FloatMathAvx2, CoresSameDoubleBits) {
    using namespace float_math_reference;
    expect_cores_same({"4 doubles", 4, exp_core4, ln_core4, pow_core4});
}

// The SSE2 stand-in for _CMP_NEQ_OQ is false where either operand is NaN.
// (In the ordinary-group test of pow4_stage4 an ordered comparison of the
// same operand already excludes NaN, so the float results cannot show it.)
TEST(FloatMathSse2, OrderedNotEqual) {
    const std::vector<float> v = pow_edge_values();
    for (float a : v)
        for (float b : v) {
            alignas(16) float m[4];
            _mm_store_ps(m, torvu::support::float_math_detail::cmpneq_oq4(_mm_set1_ps(a), _mm_set1_ps(b)));
            const bool want = !std::isnan(a) && !std::isnan(b) && a != b;
            for (float lane : m) ASSERT_EQ(bits(lane), want ? 0xffffffffu : 0u) << std::hexfloat << a << " " << b;
        }
}

// ---- accuracy sample --------------------------------------------------

TEST(FloatMath, AccuracySample) {
    std::mt19937 rng(17);
    error_stats_s e_exp, e_log, e_pow;
    const auto ref_exp = [](float x) { return std::exp(static_cast<long double>(x)); };
    const auto ref_log = [](float x) { return std::log(static_cast<long double>(x)); };
    const auto ref_pow = [](float x, float y) {
        return std::pow(static_cast<long double>(x), static_cast<long double>(y));
    };
    std::uniform_real_distribution<float> range(-104.0f, 89.0f), unit(-1.0f, 1.0f), shape(0.01f, 16.0f),
        wide(-40.0f, 40.0f);
    for (int i = 0; i < 200000; ++i) {
        const float xe = i % 4 == 0 ? unit(rng) * 0.01f : range(rng);
        const long double re = ref_exp(xe);
        e_exp.add_exact(exp_f(xe), re, xe);

        const float xl = from_bits(1u + static_cast<uint32_t>(rng()) % 0x7f7fffffu);
        const long double rl = ref_log(xl);
        e_log.add_exact(log_f(xl), rl, xl);

        const float xp = i % 2 ? std::fabs(unit(rng)) : from_bits(1u + static_cast<uint32_t>(rng()) % 0x7f7fffffu);
        const float yp = i % 2 ? shape(rng) : wide(rng) / std::max(1.0f, std::fabs(std::log2(xp)));
        const long double rp = ref_pow(xp, yp);
        e_pow.add_exact(pow_f(xp, yp), rp, xp, yp);
    }
    for (const auto &[name, s] : {std::pair{"exp_f", &e_exp}, std::pair{"log_f", &e_log}, std::pair{"pow_f", &e_pow}}) {
        s->print(name);
        RecordProperty(std::string(name) + "_max_ulp", std::to_string(s->max_ulps));
        EXPECT_LE(s->max_ulps, 1.0) << name << " at " << std::hexfloat << s->worst_x << ", " << s->worst_y;
        // The double core's error (about 1e-15 relative, up to 1e-14 for
        // pow with |y log2 x| near 40) shows only far below 1e-6 ULP.
        EXPECT_LE(s->max_ulps, 0.5 + 1e-6) << name << ": " << std::setprecision(12) << s->max_ulps;
        EXPECT_EQ(s->special_wrong, 0u) << name;
        EXPECT_GT(s->count, 150000u) << name;
        // Correctly rounded but for rare near-halfway cases.
        EXPECT_LE(s->not_rounded * 10000, s->count) << name;
    }
}

}  // namespace
