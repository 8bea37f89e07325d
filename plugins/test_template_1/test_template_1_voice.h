// Records of the template plugin: the shared record (one "amp" value per
// instance) and the voice record (ramps, modulation and eight partial
// phases). The layout is read by hosts and tests byte by byte, so every
// offset is pinned below.
#pragma once

#include <zq_plugin.h>

#include <cstddef>

namespace torvu::plugins::test_template_1 {

inline constexpr uint32_t num_params = 1;
inline constexpr uint32_t num_mods = 1;
inline constexpr int num_partials = 8;

// Shared record: the interface head, then the parameter values.
struct tpl_shared_s {
    zq_plugin_shared_s head;
    float param_values[num_params];  // [0] "amp", amplitude level, reset 0.5
};

// Voice record: the interface head, then the voice's own state. Every field
// is zero when the voice is created.
struct tpl_voice_s {
    zq_plugin_voice_s head;
    float sample_rate;                   // frames per second, > 0 once bound
    float phase_inc;                     // fundamental, periods per frame; ramped
    float phase_inc_step;                // added to phase_inc after each frame
    float mod_values[num_mods];          // [0] "amp" modulation, added to the parameter
    float amp_level;                     // amplitude level (gain is twice this); ramped
    float amp_step;                      // added to amp_level after each frame
    float partial_phase[num_partials];   // periods, in [0, 1]; [0..3] first bank, [4..7] second
};

static_assert(sizeof(tpl_shared_s) == 136, "shared record: head, one float, padding to 8");
static_assert(offsetof(tpl_shared_s, head) == 0, "shared head at 0");
static_assert(offsetof(tpl_shared_s, param_values) == ZQ_SHARED_HEAD_SIZE, "param_values at 128");

static_assert(offsetof(tpl_voice_s, head) == 0, "voice head at 0");
static_assert(offsetof(tpl_voice_s, sample_rate) == 112, "sample_rate at 112");
static_assert(offsetof(tpl_voice_s, phase_inc) == 116, "phase_inc at 116");
static_assert(offsetof(tpl_voice_s, phase_inc_step) == 120, "phase_inc_step at 120");
static_assert(offsetof(tpl_voice_s, mod_values) == 124, "mod_values at 124");
static_assert(offsetof(tpl_voice_s, amp_level) == 128, "amp_level at 128");
static_assert(offsetof(tpl_voice_s, amp_step) == 132, "amp_step at 132");
static_assert(offsetof(tpl_voice_s, partial_phase) == 136, "partial_phase at 136");
static_assert(sizeof(tpl_voice_s) == 168, "voice record ends after the eighth phase");

}  // namespace torvu::plugins::test_template_1
