// Records of the oscillator voice: the shared record (the instance's eight
// parameter values) and the voice record (sample rate, modulation values,
// ten block ramps, two noise generators, phases, two four-pole band-pass
// filters and the per-block constants).
//
// The byte layout is pinned below; tests read the private fields through it.
// Every phase increment and filter coefficient is per oversampled step, that
// is relative to sample_rate * 16.
#pragma once

#include <zq_plugin.h>

#include <stddef.h>
#include <stdint.h>

namespace torvu::plugins::osc_voice_1b {

inline constexpr uint32_t num_params = 8;
inline constexpr uint32_t num_mods = 8;

// Parameter indices ("phase_rand" is read by note_on only).
enum osc_param_e : uint32_t {
    param_freq_2 = 0,
    param_fm = 1,
    param_phase_rand = 2,
    param_cutoff = 3,
    param_res = 4,
    param_vsync_off = 5,
    param_flt_off = 6,
    param_color = 7,
};

// Modulation indices: from 2 on they are one below the parameter of the
// same name, and "detune" has no parameter.
enum osc_mod_e : uint32_t {
    mod_freq_2 = 0,
    mod_fm = 1,
    mod_cutoff = 2,
    mod_res = 3,
    mod_vsync_off = 4,
    mod_flt_off = 5,
    mod_color = 6,
    mod_detune = 7,
};

// Noise generator seeds of a new voice.
inline constexpr uint16_t noise_seed_a = 0x4489;
inline constexpr uint16_t noise_seed_b = 0xDCB9;

// A block-rate value moved linearly from frame to frame.
struct osc_ramp_s {
    float current;  // value used for the current frame, unit of the ramped quantity
    float step;     // added to current once per rendered frame
};

// Two cascaded state-variable stages forming a four-pole band-pass.
struct osc_filter_s {
    float low1;   // low-pass state of the first stage
    float band1;  // band-pass state of the first stage
    float low2;   // low-pass state of the second stage
    float band2;  // band-pass state of the second stage; the filter's output
};

// Shared record: the common head and the parameter values.
struct osc_shared_s {
    zq_plugin_shared_s head;
    float param_values[num_params];  // parameter values in parameter-index order, unlimited
};

// Voice record: the common head and the oscillator's private state.
struct osc_voice_s {
    zq_plugin_voice_s head;
    float sample_rate;          // host sample rate, Hz, > 0 once set
    osc_ramp_s phase_inc;       // master phase increment, periods per oversampled step
    osc_ramp_s note;            // note number, fractional; 69 is 440 Hz
    float mod_values[num_mods]; // modulation values in modulation-index order, unlimited
    osc_ramp_s freq_2;          // sync multiplier base and sine ratio base, 0.125 .. 8
    osc_ramp_s fm;              // phase modulation depth of the carrier, periods, 0 .. 8
    osc_ramp_s cutoff;          // filter1 cutoff, fraction of 127 note numbers, 0 .. 1
    osc_ramp_s res;             // damping source, 0 .. 1 (limited to 0.04 .. 1 when used)
    osc_ramp_s vsync_off;       // offset of the sync multiplier from freq_2, -4 .. 4
    osc_ramp_s flt_off;         // filter2 cutoff offset, fraction of 127 notes, -0.5 .. 0.5
    osc_ramp_s color;           // shaper exponent control, 0.01 .. 4
    osc_ramp_s detune;          // added to the quantised freq_2 in the sine ratio, unlimited
    uint16_t noise_state_a;     // xorshift state of generator A, never 0
    uint16_t noise_state_b;     // xorshift state of generator B, never 0
    float master_phase;         // note-frequency phase, periods, [0, 1]
    float sine_phase;           // carrier phase, periods, [0, 1]
    osc_filter_s filter1;       // band-pass on the carrier
    osc_filter_s filter2;       // band-pass on the second shaper's output
    float sine_phase_offset;    // random carrier start phase, periods, [-1, 1)
    float master_phase_offset;  // random master start phase, periods, [-1, 1)
    float filter1_coef;         // filter1 frequency coefficient, [0, 1]
    float filter2_coef;         // filter2 frequency coefficient, [0, 1]
    float damping;              // first-stage damping of both filters, [0.04, 1]
    float damping2;             // second-stage damping of both filters, [0.27, 0.75]
    float sine_ratio;           // carrier increment as a multiple of phase_inc.current
};

static_assert(sizeof(osc_ramp_s) == 8);
static_assert(offsetof(osc_ramp_s, current) == 0);
static_assert(offsetof(osc_ramp_s, step) == 4);

static_assert(sizeof(osc_filter_s) == 16);
static_assert(offsetof(osc_filter_s, low1) == 0);
static_assert(offsetof(osc_filter_s, band1) == 4);
static_assert(offsetof(osc_filter_s, low2) == 8);
static_assert(offsetof(osc_filter_s, band2) == 12);

static_assert(sizeof(osc_shared_s) == 160);
static_assert(offsetof(osc_shared_s, head) == 0);
static_assert(offsetof(osc_shared_s, param_values) == ZQ_SHARED_HEAD_SIZE);

static_assert(offsetof(osc_voice_s, head) == 0);
static_assert(offsetof(osc_voice_s, sample_rate) == ZQ_VOICE_HEAD_SIZE);
static_assert(offsetof(osc_voice_s, sample_rate) == 112);
static_assert(offsetof(osc_voice_s, phase_inc) == 116);
static_assert(offsetof(osc_voice_s, note) == 124);
static_assert(offsetof(osc_voice_s, mod_values) == 132);
static_assert(offsetof(osc_voice_s, freq_2) == 164);
static_assert(offsetof(osc_voice_s, fm) == 172);
static_assert(offsetof(osc_voice_s, cutoff) == 180);
static_assert(offsetof(osc_voice_s, res) == 188);
static_assert(offsetof(osc_voice_s, vsync_off) == 196);
static_assert(offsetof(osc_voice_s, flt_off) == 204);
static_assert(offsetof(osc_voice_s, color) == 212);
static_assert(offsetof(osc_voice_s, detune) == 220);
static_assert(offsetof(osc_voice_s, noise_state_a) == 228);
static_assert(offsetof(osc_voice_s, noise_state_b) == 230);
static_assert(offsetof(osc_voice_s, master_phase) == 232);
static_assert(offsetof(osc_voice_s, sine_phase) == 236);
static_assert(offsetof(osc_voice_s, filter1) == 240);
static_assert(offsetof(osc_voice_s, filter2) == 256);
static_assert(offsetof(osc_voice_s, sine_phase_offset) == 272);
static_assert(offsetof(osc_voice_s, master_phase_offset) == 276);
static_assert(offsetof(osc_voice_s, filter1_coef) == 280);
static_assert(offsetof(osc_voice_s, filter2_coef) == 284);
static_assert(offsetof(osc_voice_s, damping) == 288);
static_assert(offsetof(osc_voice_s, damping2) == 292);
static_assert(offsetof(osc_voice_s, sine_ratio) == 296);
static_assert(sizeof(osc_voice_s) == 304);

}  // namespace torvu::plugins::osc_voice_1b
