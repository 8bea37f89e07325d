// An independent sine table for tests: the quarter-wave recipe evaluated in
// 64-bit integers with explicit floor divisions (no shifts), laid out by the
// closed form T[i] = +-C[m]. With it, the reference models' own phase wrap
// and table read, written plainly rather than through the support helpers.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>

namespace sine_reference {

inline constexpr int size = 16384;

// Division rounding toward minus infinity.
inline int64_t floor_div(int64_t a, int64_t d) {
    int64_t q = a / d;
    if (a % d != 0 && ((a < 0) != (d < 0))) --q;
    return q;
}

// Quarter value C[k], k in [0, 4096), as the integer z in units of 2^-16.
inline int32_t quarter_z(int32_t k) {
    const int64_t x = 4 * int64_t{k} - 16384;
    const int64_t y = 16 * floor_div((std::llabs(x) - 32768) * x, 65536);
    const int64_t t = floor_div(y * 14746, 65536);
    return static_cast<int32_t>(floor_div((std::llabs(y) - 65536) * t, 65536) + y);
}

inline float quarter(int32_t k) { return static_cast<float>(quarter_z(k)) / 65536.0f; }

// Table entry i by the closed form.
inline float entry(int32_t i) {
    const int32_t q = i % 8192;
    const int32_t m = q < 4096 ? 4095 - q : q - 4096;
    return i < 8192 ? quarter(m) : -quarter(m);
}

inline const std::array<float, size> &table() {
    static const std::array<float, size> t = [] {
        std::array<float, size> a{};
        for (int32_t i = 0; i < size; ++i) a[i] = entry(i);
        return a;
    }();
    return t;
}

// Toward zero; the models only convert values well inside the int32 range.
inline float trunc_f(float x) { return static_cast<float>(static_cast<int32_t>(x)); }

// A phase folded into [0, 1].
inline float wrap(float x) {
    if (x >= 0.0f) return x - trunc_f(x);
    const float n = -x;
    return 1.0f - (n - trunc_f(n));
}

// The table entry at a wrapped phase, truncated, without interpolation.
inline float lookup(float p) {
    const int32_t i = static_cast<int32_t>(p * 16384.0f) & 16383;
    return table()[i];
}

}  // namespace sine_reference
