// The phase helpers: truncating conversion, phase wrap and table lookup,
// including the values a render loop should never pass.
#include <support/sine_table.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using torvu::support::sine_lookup;
using torvu::support::torvu_sine_tbl_f;
using torvu::support::trunc_to_i32;
using torvu::support::wrap_phase;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

const float inf = std::numeric_limits<float>::infinity();
const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float below_one = std::nextafter(1.0f, 0.0f);  // 1 - 2^-24

struct TruncCase {
    float x;
    int32_t expected;
};

TEST(SupportTruncToI32, TowardZeroAndIntMinOutOfRange) {
    const TruncCase cases[] = {
        {1.9f, 1},        {-1.9f, -1},          {-0.0f, 0},         {0.5f, 0},
        {2147483520.0f, 2147483520},            {-2147483648.0f, INT32_MIN},
        {2147483648.0f, INT32_MIN},             {inf, INT32_MIN},   {-inf, INT32_MIN},
        {nan_f, INT32_MIN},
    };
    for (const auto &c : cases) EXPECT_EQ(trunc_to_i32(c.x), c.expected) << c.x;
}

struct WrapCase {
    float x;
    float expected;
};

TEST(WrapPhase, Cases) {
    const WrapCase cases[] = {
        {0.25f, 0.25f},
        {1.0f, 0.0f},
        {2.75f, 0.75f},
        {-0.25f, 0.75f},
        {-2.5f, 0.5f},
        {-1.0f, 1.0f},                   // negative wholes give 1, not 0
        {-3.0f, 1.0f},
        {std::ldexp(-1.0f, -25), 1.0f},  // 1 - 2^-25 rounds (to even) to 1
        {std::ldexp(-1.0f, -26), 1.0f},
        {std::ldexp(-1.0f, -24), below_one},
        {below_one, below_one},
        {0.0f, 0.0f},
        {-0.0f, -0.0f},                  // ordered compare: -0 takes the first branch
        {8388609.0f, 0.0f},              // above 2^23 every float is whole
        {-8388608.0f, 1.0f},             // 2^23
        {2147483520.0f, 0.0f},           // largest float below 2^31
        {-2147483520.0f, 1.0f},
    };
    for (const auto &c : cases) EXPECT_EQ(bits(wrap_phase(c.x)), bits(c.expected)) << c.x;
    EXPECT_TRUE(std::isnan(wrap_phase(nan_f)));
}

TEST(WrapPhase, ResultsStayInUnitIntervalOverASweep) {
    for (float x = -5.0f; x < 5.0f; x += 0.0078125f * 0.37f) {
        const float w = wrap_phase(x);
        ASSERT_GE(w, 0.0f) << x;
        ASSERT_LE(w, 1.0f) << x;
        ASSERT_TRUE(x < 0.0f || w < 1.0f) << x;  // 1 only from negative arguments
    }
}

struct LookupCase {
    float p;
    int index;
};

TEST(SineLookup, ReadsTruncatedMaskedIndex) {
    const LookupCase cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {0.25f, 4096},
        {0.5f, 8192},
        {0.75f, 12288},
        {1.0f, 0},  // 16384 wraps to entry 0
        {below_one, 16383},
        {1.0f / 16384.0f, 1},
        {std::nextafter(2.0f / 16384.0f, 0.0f), 1},
        {-1.0f / 16384.0f, 16383},  // two's complement low bits
        {nan_f, 0},
        {inf, 0},
        {-inf, 0},
        {131072.0f, 0},  // product 2^31: out of range
    };
    for (const auto &c : cases)
        EXPECT_EQ(bits(sine_lookup(c.p)), bits(torvu_sine_tbl_f.v[c.index])) << c.p;
}

TEST(SineLookup, HugeAndInfinitePhasesStayInsideTheTable) {
    // wrap_phase leaves such values unwrapped; the lookup still reads entry 0.
    const float cases[] = {2147483648.0f, -2147483648.0f, 3.0e38f, -3.0e38f, inf, -inf, nan_f};
    for (const float x : cases) EXPECT_EQ(bits(sine_lookup(wrap_phase(x))), bits(torvu_sine_tbl_f.v[0])) << x;
}

}  // namespace
