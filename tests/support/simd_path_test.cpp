// The render path a plugin library takes from TORVU_SIMD and what the
// machine runs: the widest by default, a forced one where it runs, and a
// refusal (no descriptor) where it does not or where the value names none.
#include <support/simd_path.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace torvu::support;

TEST(SimdPath, ChoiceFromTheVariableAndTheMachine) {
    struct Case {
        const char *forced;  // null: TORVU_SIMD unset
        bool avx2, avx512;
        simd_path_e want;
    };
    const Case cases[] = {
        // unset or empty: the widest the machine runs
        {nullptr, false, false, simd_sse2},
        {nullptr, true, false, simd_avx2},
        {nullptr, true, true, simd_avx512},
        {"", true, true, simd_avx512},
        {"", false, false, simd_sse2},
        // forced: taken where it runs, refused where not
        {"sse2", false, false, simd_sse2},
        {"sse2", true, true, simd_sse2},
        {"avx2", true, true, simd_avx2},
        {"avx2", true, false, simd_avx2},
        {"avx2", false, false, simd_refused},
        {"avx512", true, true, simd_avx512},
        {"avx512", true, false, simd_refused},
        {"avx512", false, false, simd_refused},
        // names of no path, as written exactly: refused everywhere
        {"AVX2", true, true, simd_refused},
        {"avx", true, true, simd_refused},
        {"avx512f", true, true, simd_refused},
        {"sse2 ", true, true, simd_refused},
        {"neon", false, false, simd_refused},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("TORVU_SIMD=") + (c.forced ? "\"" + std::string(c.forced) + "\"" : "unset") +
                     (c.avx2 ? ", avx2" : "") + (c.avx512 ? ", avx512" : ""));
        EXPECT_EQ(choose_simd_path(c.forced, c.avx2, c.avx512), c.want);
    }
}

TEST(SimdPath, NamesAreTheVariablesValues) {
    for (simd_path_e p : {simd_sse2, simd_avx2, simd_avx512})
        EXPECT_EQ(choose_simd_path(simd_path_name(p), true, true), p) << simd_path_name(p);
    EXPECT_EQ(choose_simd_path(simd_path_name(simd_refused), true, true), simd_refused);
}

}  // namespace
