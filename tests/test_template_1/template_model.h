// A straightforward reference voice for the template plugin, written from
// the description of its arithmetic and independent of the plugin and of
// the support library: the tests' own sine table, phase wrap and table read
// (sine_reference.h), and the render steps one by one in single precision.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "../support/sine_reference.h"

namespace tpl_model {

using sine_reference::lookup;
using sine_reference::table;
using sine_reference::wrap;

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
