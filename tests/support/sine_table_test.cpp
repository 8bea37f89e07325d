// The library's sine table: its recipe, its symmetries, its accuracy, and
// that the compile-time table equals a run-time build and the closed form.
#include <support/sine_table.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

#include "sine_reference.h"

namespace {

using torvu::support::build_sine_table;
using torvu::support::sine_quarter_value;
using torvu::support::sine_table_s;
using torvu::support::torvu_sine_tbl_f;

// A power of two, so an integer z up to 65536 times it is exact in float, and the tests can
// compare with equality instead of a tolerance.
constexpr float q16 = 1.0f / 65536.0f;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

struct QuarterCase {
    int32_t k;
    int32_t z;  // C[k] in units of 2^-16
};

TEST(SineTable, QuarterRecipeKnownValues) {
    // For k = 1, x is -16380 and the first floor division gives 4095, so y = 65520. The correction
    // term floors to -4, leaving 65516.
    const QuarterCase cases[] = {{0, 65536}, {1, 65516}, {64, 65516}, {4094, 38}, {4095, 13}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k);
        EXPECT_EQ(sine_reference::quarter_z(c.k), c.z);
        EXPECT_EQ(sine_quarter_value(c.k), static_cast<float>(c.z) * q16);
    }
    // The plateau at the peak ends at k = 64, and C never rises.
    EXPECT_LT(sine_quarter_value(65), sine_quarter_value(64));
    // That first division yields 4096 - k*k/4096 rounded down, which is 4095 for k = 1 to 64 and
    // 4094 at 65. Neighbours may therefore be equal, hence LE and not LT.
    for (int32_t k = 1; k < 4096; ++k) ASSERT_LE(sine_quarter_value(k), sine_quarter_value(k - 1)) << k;
}

struct EntryCase {
    int index;
    float value;
};

TEST(SineTable, EdgeEntries) {
    // Entries 4095 and 4096 both read C[0], so the peak is two entries wide. Likewise 8191 and
    // 8192 both read C[4095], so the table steps from 13 to -13 units without a zero.
    const EntryCase cases[] = {
        {0, 13 * q16},      {1, 38 * q16},     {2, 62 * q16},      {4095, 1.0f},
        {4096, 1.0f},       {8191, 13 * q16},  {8192, -13 * q16},  {12287, -1.0f},
        {12288, -1.0f},     {16383, -13 * q16},
    };
    EXPECT_EQ(13 * q16, 0.0001983642578125f);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(bits(torvu_sine_tbl_f.v[c.index]), bits(c.value));
    }
}

TEST(SineTable, PlateausAroundThePeak) {
    // 65516 / 65536, the value of C[1] to C[64], read forwards after the peak and backwards before
    // it.
    for (int i = 4097; i <= 4160; ++i) EXPECT_EQ(torvu_sine_tbl_f.v[i], 0.99969482421875f) << i;
    for (int i = 4031; i <= 4094; ++i) EXPECT_EQ(torvu_sine_tbl_f.v[i], 0.99969482421875f) << i;
    EXPECT_LT(torvu_sine_tbl_f.v[4161], 0.99969482421875f);
    EXPECT_LT(torvu_sine_tbl_f.v[4030], 0.99969482421875f);
}

TEST(SineTable, SecondHalfIsFirstWithSignBitFlipped) {
    for (int j = 0; j < 8192; ++j)
        ASSERT_EQ(bits(torvu_sine_tbl_f.v[8192 + j]), bits(torvu_sine_tbl_f.v[j]) ^ 0x80000000u) << j;
}

TEST(SineTable, EntriesAreWholeUnitsOfTwoToTheMinus16) {
    std::set<float> magnitudes;
    for (int i = 0; i < 16384; ++i) {
        const float v = torvu_sine_tbl_f.v[i];
        const float z = std::fabs(v) * 65536.0f;
        // Scaling by 2^16 only moves the exponent, so a fractional part here would come from the
        // entry itself.
        ASSERT_EQ(z, std::trunc(z)) << i;
        ASSERT_GE(z, 13.0f) << i;
        ASSERT_LE(z, 65536.0f) << i;
        ASSERT_EQ(i < 8192, v > 0.0f) << i;
        magnitudes.insert(std::fabs(v));
    }
    // Up to k = 2048 the floored quotient falls by at most 1 a step, giving 1025 values (4096 to
    // 3072). The other 2047 k each give a new one.
    EXPECT_EQ(magnitudes.size(), 3072u);
}

TEST(SineTable, EqualsClosedForm) {
    const auto &ref = sine_reference::table();
    for (int i = 0; i < 16384; ++i) ASSERT_EQ(bits(torvu_sine_tbl_f.v[i]), bits(ref[i])) << i;
}

TEST(SineTable, RunTimeBuildEqualsConstantTable) {
    // Two builds over garbage, at run time.
    auto t = std::make_unique<sine_table_s>();
    for (int pass = 0; pass < 2; ++pass) {
        // The fill differs per pass, so an entry the build skipped or derived from old contents
        // would show up in the compare.
        std::memset(t->v, 0xA5 + pass, sizeof t->v);
        build_sine_table(*t);
        ASSERT_EQ(std::memcmp(t->v, torvu_sine_tbl_f.v, sizeof t->v), 0) << "pass " << pass;
    }
}

TEST(SineTable, AccuracyAgainstSine) {
    const double two_pi = 6.283185307179586;
    double max_all = 0, max_odd_quarters = 0, sum_sq = 0;
    int arg_all = -1, arg_odd = -1;
    for (int i = 0; i < 16384; ++i) {
        const double e = std::fabs(torvu_sine_tbl_f.v[i] - std::sin(two_pi * i / 16384.0));
        sum_sq += e * e;
        if (e > max_all) max_all = e, arg_all = i;
        const bool first_or_third = (i / 4096) % 2 == 0;
        if (first_or_third && e > max_odd_quarters) max_odd_quarters = e, arg_odd = i;
    }
    EXPECT_NEAR(max_all, 0.0013150, 5e-7);
    // The halves mirror each other 8192 entries apart, so rounding in std::sin decides which of
    // the two indices wins the strict compare.
    EXPECT_TRUE(arg_all == 7688 || arg_all == 15880) << arg_all;
    EXPECT_NEAR(max_odd_quarters, 0.0010068, 5e-7);
    EXPECT_TRUE(arg_odd == 2239 || arg_odd == 10431) << arg_odd;
    EXPECT_NEAR(std::sqrt(sum_sq / 16384), 0.000575, 5e-7);
}

}  // namespace
