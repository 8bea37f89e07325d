// A straightforward reference voice for the template plugin, written from
// the description of its arithmetic and independent of the plugin and of
// the support library: its own sine table (from the closed form of the
// quarter-wave recipe), its own phase wrap and table read, and the render
// steps one by one in single precision.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tpl_model {

// Quarter-wave value C[k], as an integer number of 2^-16 units.
inline int32_t quarter_units(int32_t k) {
    const int32_t x = 4 * k - 16384;
    const int32_t ax = x < 0 ? -x : x;
    const int32_t prod = (ax - 32768) * x;
    // floor division by 2^12, written out rather than relying on >>
    int32_t y = prod >= 0 ? prod / 4096 : -((-prod + 4095) / 4096);
    y -= ((y % 16) + 16) % 16;  // clear the low four bits (y is >= 0 here)
    const int32_t ty = y * 14746;
    const int32_t t = ty >= 0 ? ty / 65536 : -((-ty + 65535) / 65536);
    const int32_t ay = y < 0 ? -y : y;
    const int32_t zz = (ay - 65536) * t;
    const int32_t z = (zz >= 0 ? zz / 65536 : -((-zz + 65535) / 65536)) + y;
    return z;
}

// T[i] from the closed form: q = i mod 8192, m = 4095 - q or q - 4096,
// positive in the first half, negative in the second.
inline const std::array<float, 16384> &table() {
    static const std::array<float, 16384> t = [] {
        std::array<float, 16384> r{};
        for (int32_t i = 0; i < 16384; ++i) {
            const int32_t q = i % 8192;
            const int32_t m = q < 4096 ? 4095 - q : q - 4096;
            const float c = static_cast<float>(quarter_units(m)) / 65536.0f;
            r[i] = i < 8192 ? c : -c;
        }
        return r;
    }();
    return t;
}

// Toward zero; only called with |x| well below 2^31.
inline float trunc_f(float x) { return static_cast<float>(static_cast<int32_t>(x)); }

inline float wrap(float x) {
    if (x >= 0.0f) return x - trunc_f(x);
    const float n = -x;
    return 1.0f - (n - trunc_f(n));
}

inline float lookup(float p) {
    const float s = p * 16384.0f;
    const int32_t i = static_cast<int32_t>(s) & 16383;
    return table()[i];
}

// Same field order as the plugin's voice record.
struct Voice {
    float sample_rate = 0;
    float phase_inc = 0;
    float phase_inc_step = 0;
    float mod_amp = 0;
    float amp_level = 0;
    float amp_step = 0;
    float partial_phase[8] = {};
};

inline void prepare_block(Voice &v, float amp_param, uint32_t n, float freq_hz) {
    const float inc_target = freq_hz / v.sample_rate;
    const float amp_target = amp_param + v.mod_amp;
    if (n == 0) {
        v.phase_inc = inc_target;
        v.amp_level = amp_target;
        v.phase_inc_step = 0;
        v.amp_step = 0;
        return;
    }
    const float r = 1.0f / static_cast<float>(n);
    v.phase_inc_step = (inc_target - v.phase_inc) * r;
    v.amp_step = (amp_target - v.amp_level) * r;
}

inline void note_on(Voice &v, int32_t flag) {
    if (flag) return;
    for (float &p : v.partial_phase) p = 0;
    v.mod_amp = 0;
}

// Mono output, one value per frame.
inline std::vector<float> process(Voice &v, int32_t in_mono, const float *input, uint32_t n) {
    static const float ratio[8] = {1, 2, 3, 4, 1.5f, 2.5f, 3.5f, 4.5f};
    const float hi = 0.999f;
    std::vector<float> out(n);
    for (uint32_t k = 0; k < n; ++k) {
        const float x = in_mono ? input[k] : input[2 * k];
        const float inc = v.phase_inc;
        float s[8];
        for (int j = 0; j < 8; ++j) {
            const float p = v.partial_phase[j];
            s[j] = lookup(wrap(p));
            const float d = ratio[j] * inc;
            v.partial_phase[j] = wrap(p + d);
        }
        float a = s[0];
        a = a + s[1] * 0.5f;
        a = a + s[2] * 0.25f;
        a = a + s[3] * 0.0625f;
        const float t = a + x;
        float b = s[4];
        b = b + s[5] * 0.5f;
        b = b + s[6] * 0.25f;
        b = b + s[7] * 0.0625f;
        const float m = (b + t) * 0.25f;
        const float g = v.amp_level + v.amp_level;
        float y = g * m;
        if (y > hi) y = hi;
        if (y < -hi) y = -hi;
        const float up = y + 10.0f;
        out[k] = up - 10.0f;
        v.phase_inc = v.phase_inc + v.phase_inc_step;
        v.amp_level = v.amp_level + v.amp_step;
    }
    return out;
}

}  // namespace tpl_model
