// A plain scalar model of one oscillator voice, written step by step from
// the voice's arithmetic and independent of the plugin and of the support
// library: its own sine table (closed form of the quarter-wave recipe), its
// own phase wrap and table read, its own noise generators and ramps.
//
// Everything is single precision in the written order, except the three
// transcendental functions: they are evaluated in double precision and
// rounded once, so the model does not share the platform's powf, expf and
// logf with the plugin. Values that pass through them are compared with a
// tolerance; everything else (ramps, phases, generators, offsets, damping,
// carrier ratio) must agree bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "../support/sine_reference.h"

namespace osc_model {

using sine_reference::lookup;
using sine_reference::trunc_f;
using sine_reference::wrap;

inline float pow_f(float x, float e) {
    return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(e)));
}
inline float exp_f(float x) { return static_cast<float>(std::exp(static_cast<double>(x))); }
inline float log_f(float x) { return static_cast<float>(std::log(static_cast<double>(x))); }

struct Ramp {
    float current = 0.0f;
    float step = 0.0f;

    void aim(float target, uint32_t n) {
        if (n == 0) {
            current = target;
            step = 0.0f;
        } else {
            const float r = 1.0f / static_cast<float>(n);
            step = (target - current) * r;
        }
    }
    void advance() { current = current + step; }
};

struct Filter {
    float low1 = 0, band1 = 0, low2 = 0, band2 = 0;

    float run(float x, float g, float d1, float d2) {
        low1 = low1 + g * band1;
        const float high1 = (x - low1) - d1 * band1;
        low2 = low2 + g * band2;
        band1 = band1 + g * high1;
        const float high2 = (band1 - low2) - d2 * band2;
        band2 = band2 + g * high2;
        return band2;
    }
};

// 16-bit xorshift (7, 9, 13) on unsigned values.
inline uint16_t next_noise(uint16_t s) {
    uint32_t x = s;
    x ^= x >> 7;
    x ^= (x << 9) & 0xFFFFu;
    x ^= x >> 13;
    return static_cast<uint16_t>(x);
}

// Top 12 bits as a signed number, -2048 .. 2047.
inline int32_t noise_top12(uint16_t x) {
    const int32_t u = x >> 4;
    return u >= 2048 ? u - 4096 : u;
}

inline float limit(float x, float lo, float hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

// Note number to Hz: 13.75 * 2^((pitch - 9) / 12), through exp and log.
inline float note_hz(float pitch) { return exp_f(((pitch - 9.0f) / 12.0f) * log_f(2.0f)) * 13.75f; }

struct Voice {
    float params[8] = {1.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f};
    float mods[8] = {};
    float sample_rate = 0.0f;
    Ramp phase_inc, note, freq_2, fm, cutoff, res, vsync_off, flt_off, color, detune;
    uint16_t noise_a = 0x4489, noise_b = 0xDCB9;
    float master_phase = 0, sine_phase = 0;
    Filter filter1, filter2;
    float sine_phase_offset = 0, master_phase_offset = 0;
    float filter1_coef = 0, filter2_coef = 0, damping = 0, damping2 = 0, sine_ratio = 0;

    void note_on() {
        for (float &m : mods) m = 0.0f;
        master_phase = sine_phase = 0.0f;
        filter1 = filter2 = Filter{};
        filter1_coef = filter2_coef = damping = damping2 = sine_ratio = 0.0f;
        const float phase_rand = params[2];
        noise_a = next_noise(noise_a);
        sine_phase_offset = static_cast<float>(noise_top12(noise_a)) * 0.00048828125f * phase_rand;
        noise_b = next_noise(noise_b);
        master_phase_offset = static_cast<float>(noise_top12(noise_b)) * 0.00048828125f * phase_rand;
    }

    void prepare(uint32_t n, float freq_hz, float note_number) {
        const float *P = params;
        const float *M = mods;
        phase_inc.aim(freq_hz / (sample_rate * 16.0f), n);
        note.aim(note_number, n);
        freq_2.aim((P[0] * 7.875f + 0.125f) + M[0], n);
        fm.aim(P[1] * 8.0f + M[1], n);
        cutoff.aim(P[3] + M[2], n);
        res.aim(P[4] + M[3], n);
        vsync_off.aim((P[5] * 8.0f - 4.0f) + M[4], n);
        flt_off.aim((P[6] - 0.5f) + M[5], n);
        color.aim((P[7] * 3.99f + 0.01f) + M[6], n);
        detune.aim(M[7], n);

        // Block constants from the ramps as they stand now.
        const float k = note.current - 64.0f;
        const float pitch1 = limit(cutoff.current * 127.0f + k, 0.0f, 127.0f);
        const float pitch2 = limit((flt_off.current + cutoff.current) * 127.0f + k, 0.0f, 127.0f);
        const float os_rate = sample_rate * 16.0f;
        filter1_coef = limit((note_hz(pitch1) / os_rate) * 4.0f, 0.0f, 1.0f);
        filter2_coef = limit((note_hz(pitch2) / os_rate) * 4.0f, 0.0f, 1.0f);
        damping = limit(res.current, 0.04f, 1.0f);
        damping2 = (damping + 0.5f) * 0.5f;
        sine_ratio = (trunc_f(freq_2.current * 128.0f) * 0.0078125f + detune.current) * 0.01f;
    }

    // First shaper: |s|^e with the sign bit of s.
    static float shaper1(float s, float e) { return std::copysign(pow_f(std::fabs(s), e), s); }

    // Second shaper: exponent 0 gives 1 for every input; otherwise a
    // sign-preserving power through exp and log, 0 for 0.
    static float shaper2(float b, float c) {
        if (c == 0.0f) return 1.0f;
        if (b < 0.0f) return -exp_f(log_f(-b) * c);
        if (b > 0.0f) return exp_f(log_f(b) * c);
        return 0.0f;
    }

    // Appends n mono frames to `out`.
    void render(std::vector<float> &out, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            const float c = color.current;
            const float inc = phase_inc.current;
            const float sync_mult = vsync_off.current + freq_2.current;
            const float sine_inc = sine_ratio * phase_inc.current;
            const float shape_exp = pow_f(2.0f, c);
            float acc = 0.0f;
            for (int j = 0; j < 16; ++j) {
                const float w = wrap((master_phase + master_phase_offset) * sync_mult);
                master_phase = wrap(master_phase + inc);
                const float s = 1.0f - 2.0f * w;
                const float shaped = shaper1(s, shape_exp);
                const float p = wrap(sine_phase + (fm.current * shaped + sine_phase_offset));
                const float y = lookup(p);
                sine_phase = wrap(sine_phase + sine_inc);
                const float b = filter1.run(y, filter1_coef, damping, damping2);
                float z = shaper2(b, c);
                z = (z + 10.0f) - 10.0f;
                acc = acc + filter2.run(z, filter2_coef, damping, damping2);
            }
            out.push_back(acc * 0.0625f);
            for (Ramp *r : {&phase_inc, &note, &freq_2, &fm, &cutoff, &res, &vsync_off, &flt_off,
                            &color, &detune})
                r->advance();
        }
    }
};

}  // namespace osc_model
