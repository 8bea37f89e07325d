// One period of sine in 16384 single-precision entries, built from a
// parabolic approximation in 32-bit fixed point (unit 2^-16), and the two
// phase helpers through which the render loops read it.
//
// The table is computed by the compiler from the same integer recipe that
// `build_sine_table` runs, so every library holds it complete and read-only
// in its own constant data from the moment it is loaded: voices on any
// thread may read it while other threads request descriptors, and nothing
// ever writes it again.
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace torvu::support {

inline constexpr int sine_table_size = 16384;
inline constexpr int sine_table_mask = sine_table_size - 1;

struct sine_table_s {
    float v[sine_table_size];
};

// Quarter-wave value C[k] for k in [0, 4096): approximates cos(2*pi*k/16384)
// as z * 2^-16 with z an integer in [13, 65536]. All shifts are arithmetic
// (floor division), which C++20 guarantees for negative operands.
constexpr float sine_quarter_value(int32_t k) {
    const int32_t x = 4 * k - 16384;             // phase, 1/65536 period, in [-16384, -4]
    int32_t y = ((-x - 32768) * x) >> 12;        // parabola, |x| = -x here
    y &= ~15;                                    // 16 * floor(product / 65536)
    const int32_t t = (y * 14746) >> 16;         // 0.225006... * y
    const int32_t z = (((y - 65536) * t) >> 16) + y;  // |y| = y here
    return static_cast<float>(z) * (1.0f / 65536.0f);  // both steps exact
}

// Fills all 16384 entries: the second quarter from C, the first quarter as
// its mirror about the point between entries 4095 and 4096, the second half
// as the first with the sign bit flipped.
constexpr void build_sine_table(sine_table_s &t) {
    for (int32_t k = 0; k < 4096; ++k) t.v[4096 + k] = sine_quarter_value(k);
    for (int32_t j = 0; j < 4096; ++j) t.v[j] = t.v[8191 - j];
    for (int32_t j = 0; j < 8192; ++j) t.v[8192 + j] = -t.v[j];
}

constexpr sine_table_s make_sine_table() {
    sine_table_s t{};
    build_sine_table(t);
    return t;
}

// The library's table, constant-initialised (see above).
extern const sine_table_s torvu_sine_tbl_f;

// x86 truncating conversion: toward zero, INT_MIN for NaN, infinities and
// values out of range, on every platform and without undefined behaviour.
inline int32_t trunc_to_i32(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

// Folds a phase in periods into [0, 1]. Non-negative x (and -0.0) gives
// x - trunc(x), exact, in [0, 1). Negative x gives 1 - (n - trunc(n)) with
// n = -x, in (0, 1]: whole negative numbers give 1.0. NaN stays NaN.
inline float wrap_phase(float x) {
    if (x >= 0.0f) return x - static_cast<float>(trunc_to_i32(x));
    const float n = -x;
    return 1.0f - (n - static_cast<float>(trunc_to_i32(n)));
}

// Reads the table at trunc(p * 16384) masked to 14 bits, no interpolation.
// p = 1.0 reads entry 0; NaN, infinities and huge values read entry 0.
inline float sine_lookup(float p) {
    const int32_t i = trunc_to_i32(p * 16384.0f) & sine_table_mask;
    return torvu_sine_tbl_f.v[i];
}

}  // namespace torvu::support
