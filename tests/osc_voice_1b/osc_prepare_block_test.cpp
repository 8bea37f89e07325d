// Block preparation: mapping parameters and modulation onto the ten ramps,
// and the block constants cooked from the ramps as they stand.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "osc_harness.h"

namespace {

using namespace osc_test;

using Params = std::array<float, 8>;
// Indexed like the plugin's parameters. Through the ramp mapping these give freq_2 8.0, fm 0,
// cutoff 0.5, res 0.5, vsync_off -4.0, flt_off -0.5 and color 0.01; index 2 feeds no ramp, only
// the note-on phase offsets.
constexpr Params reset_params = {1.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f};

// Filter coefficient of a note number, in double precision.
double coef_of_note(double pitch, double sample_rate) {
    // Pitch 69 gives 13.75 * 2^5 = 440 Hz. There is no limiting here, so callers pass pitches
    // already inside 0..127 whose coefficient stays below 1.
    return 13.75 * std::pow(2.0, (pitch - 9.0) / 12.0) / (sample_rate * 16.0) * 4.0;
}

// The order matters: note-on zeroes the modulation inputs, so modulation set before it would be
// lost. Parameters survive note-on and can go first.
void setup(Rig &rig, const Params &p, const Params &m) {
    for (uint32_t i = 0; i < 8; ++i) rig.set_param(i, p[i]);
    rig.note_on();
    for (uint32_t i = 0; i < 8; ++i) rig.set_mod(i, m[i]);
}

TEST(OscPrepareBlock, ResetValuesAtZeroFrames) {
    Rig rig;
    setup(rig, reset_params, {});
    // Zero frames make each ramp jump to its target with step 0, so the block constants checked
    // below already see the new values.
    rig.prepare(0, 440.0f, 69.0f);
    const auto v = rig.state();

    // 768000 is 48000 * 16, the oversampled rate the phase increment is taken against.
    EXPECT_EQ(bits(v.phase_inc.current), bits(440.0f / 768000.0f));
    EXPECT_NEAR(v.phase_inc.current, 0.00057291664f, 1e-11);
    struct RampCase {
        const char *name;
        osc_ramp_s osc_voice_s::*ramp;
        float target;
    };
    const RampCase ramps[] = {
        {"note", &osc_voice_s::note, 69.0f},        {"freq_2", &osc_voice_s::freq_2, 8.0f},
        {"fm", &osc_voice_s::fm, 0.0f},             {"cutoff", &osc_voice_s::cutoff, 0.5f},
        {"res", &osc_voice_s::res, 0.5f},           {"vsync_off", &osc_voice_s::vsync_off, -4.0f},
        {"flt_off", &osc_voice_s::flt_off, -0.5f},  {"color", &osc_voice_s::color, 0.01f},
        {"detune", &osc_voice_s::detune, 0.0f},     {"phase_inc", &osc_voice_s::phase_inc,
                                                     440.0f / 768000.0f},
    };
    for (const auto &r : ramps) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(bits((v.*r.ramp).current), bits(r.target));
        EXPECT_EQ(bits((v.*r.ramp).step), bits(0.0f));
    }

    // pitch1 68.5 (427.474 Hz), pitch2 5 (10.913 Hz).
    EXPECT_NEAR(v.filter1_coef, coef_of_note(68.5, 48000), 2e-6 * v.filter1_coef);
    // The plain literals next to the formula checks keep a mistake in coef_of_note from passing
    // unnoticed.
    EXPECT_NEAR(v.filter1_coef, 0.0022264f, 1e-7);
    EXPECT_NEAR(v.filter2_coef, coef_of_note(5.0, 48000), 2e-6 * v.filter2_coef);
    EXPECT_NEAR(v.filter2_coef, 0.0000568f, 1e-7);
    EXPECT_EQ(v.damping, 0.5f);
    EXPECT_EQ(v.damping2, 0.5f);
    // freq_2 is 8, so trunc(8 * 128) / 128 stays 8; with detune 0, 8 * 0.01 gives 0.08.
    EXPECT_EQ(bits(v.sine_ratio), bits(0.08f));
}

TEST(OscPrepareBlock, FramesSetStepsFromTheCurrentValues) {
    Rig rig;
    setup(rig, reset_params, {});
    rig.prepare(0, 440.0f, 69.0f);
    const auto before = rig.state();
    // A non-zero frame count leaves the currents alone and sets step = (target - current) * (1 /
    // n), here with 1 / 4 = 0.25.
    rig.prepare(4, 880.0f, 69.0f);
    const auto v = rig.state();

    EXPECT_EQ(bits(v.phase_inc.current), bits(before.phase_inc.current));
    EXPECT_EQ(bits(v.phase_inc.step), bits((880.0f / 768000.0f - 440.0f / 768000.0f) * 0.25f));
    EXPECT_NEAR(v.phase_inc.step, 0.00014323f, 1e-9);
    // These targets did not change, so target - current is exactly +0 and the bit comparison
    // holds.
    for (auto r : {&osc_voice_s::note, &osc_voice_s::freq_2, &osc_voice_s::fm,
                   &osc_voice_s::cutoff, &osc_voice_s::res, &osc_voice_s::vsync_off,
                   &osc_voice_s::flt_off, &osc_voice_s::color, &osc_voice_s::detune})
        EXPECT_EQ(bits((v.*r).step), bits(0.0f));
    // Block constants come from the unchanged currents.
    EXPECT_EQ(bits(v.filter1_coef), bits(before.filter1_coef));
    EXPECT_EQ(bits(v.sine_ratio), bits(before.sine_ratio));
}

// Targets of every ramp, written from the mapping of each parameter and its
// modulation input.
struct Targets {
    // targets_of fills this by position and every field is a float, so reordering the fields
    // without reordering that list would compile and mix up the targets.
    float phase_inc, note, freq_2, fm, cutoff, res, vsync_off, flt_off, color, detune;
};

// Written in single precision with the same grouping as the mapping under test, because results
// are compared bit for bit. Modulation indices run one behind the parameters from cutoff on (P[3]
// pairs with M[2]), since P[2] has no ramp; detune comes from M[7] alone.
Targets targets_of(const Params &P, const Params &M, float rate, float hz, float note) {
    return {hz / (rate * 16.0f),
            note,
            (P[0] * 7.875f + 0.125f) + M[0],
            P[1] * 8.0f + M[1],
            P[3] + M[2],
            P[4] + M[3],
            (P[5] * 8.0f - 4.0f) + M[4],
            (P[6] - 0.5f) + M[5],
            (P[7] * 3.99f + 0.01f) + M[6],
            M[7]};
}

// Pairs a ramp in the voice record with its expected target, so one loop can check every ramp and
// name the one that fails.
struct RampField {
    const char *name;
    osc_ramp_s osc_voice_s::*ramp;
    float Targets::*target;
};

const RampField ramp_fields[] = {
    {"phase_inc", &osc_voice_s::phase_inc, &Targets::phase_inc},
    {"note", &osc_voice_s::note, &Targets::note},
    {"freq_2", &osc_voice_s::freq_2, &Targets::freq_2},
    {"fm", &osc_voice_s::fm, &Targets::fm},
    {"cutoff", &osc_voice_s::cutoff, &Targets::cutoff},
    {"res", &osc_voice_s::res, &Targets::res},
    {"vsync_off", &osc_voice_s::vsync_off, &Targets::vsync_off},
    {"flt_off", &osc_voice_s::flt_off, &Targets::flt_off},
    {"color", &osc_voice_s::color, &Targets::color},
    {"detune", &osc_voice_s::detune, &Targets::detune},
};

// All values differ within each array, so a swapped index changes a target. For example, cutoff
// becomes 0.2 + 0.125 = 0.325.
const Params params_b = {0.3f, 0.6f, 0.9f, 0.2f, 0.8f, 0.7f, 0.1f, 0.45f};
const Params mods_b = {0.05f, -0.25f, 0.125f, -0.1f, 0.3f, 0.2f, -0.005f, 0.0625f};

TEST(OscPrepareBlock, ZeroFramesJumpToMappedTargets) {
    Rig rig(44100.0f);
    setup(rig, params_b, mods_b);
    rig.prepare(0, 261.5f, 60.25f);
    const auto v = rig.state();
    const Targets t = targets_of(params_b, mods_b, 44100.0f, 261.5f, 60.25f);
    for (const auto &f : ramp_fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(bits((v.*f.ramp).current), bits(t.*f.target));
        EXPECT_EQ(bits((v.*f.ramp).step), bits(0.0f));
    }
}

// The ramps get new steps but their currents stay put until rendering advances them, so constants
// computed from the currents must equal those of the previous block.
TEST(OscPrepareBlock, StepsTowardsMappedTargetsKeepBlockConstantsOneBehind) {
    Rig rig(44100.0f);
    setup(rig, reset_params, {});
    rig.prepare(0, 440.0f, 69.0f);
    const auto a = rig.state();
    for (uint32_t i = 0; i < 8; ++i) rig.set_param(i, params_b[i]);
    for (uint32_t i = 0; i < 8; ++i) rig.set_mod(i, mods_b[i]);
    rig.prepare(10, 261.5f, 60.25f);
    const auto v = rig.state();
    const Targets t = targets_of(params_b, mods_b, 44100.0f, 261.5f, 60.25f);
    for (const auto &f : ramp_fields) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(bits((v.*f.ramp).current), bits((a.*f.ramp).current));
        // The step is multiplied by the rounded reciprocal 0.1f, not divided by 10, which could
        // differ in the last bit. For cutoff it is about (0.325 - 0.5) * 0.1 = -0.0175.
        EXPECT_EQ(bits((v.*f.ramp).step), bits((t.*f.target - (a.*f.ramp).current) * 0.1f));
    }
    for (auto c : {&osc_voice_s::filter1_coef, &osc_voice_s::filter2_coef, &osc_voice_s::damping,
                   &osc_voice_s::damping2, &osc_voice_s::sine_ratio})
        EXPECT_EQ(bits(v.*c), bits(a.*c));
}

TEST(OscPrepareBlock, AuxArgumentsAreNotRead) {
    Rig a, b;
    setup(a, params_b, mods_b);
    setup(b, params_b, mods_b);
    a.info->prepare_block(a.voice.get(), 7, 300.0f, 62.0f, 0.0f, 0.0f);
    // A huge value and a NaN would show up in the record if either argument entered the
    // arithmetic.
    b.info->prepare_block(b.voice.get(), 7, 300.0f, 62.0f, -1.0e30f, from_bits(0x7FC00001u));
    auto va = a.state(), vb = b.state();
    // The head differs between two rigs, so it is blanked before the byte comparison. The noise
    // states agree because both voices have had one note-on.
    va.head = vb.head = zq_plugin_voice_s{};
    EXPECT_EQ(std::memcmp(&va, &vb, sizeof va), 0);
}

// Block constants for ramp values set through a zero-frame block.
struct CookExpect {
    float osc_voice_s::*field;
    double value;
    double rel_tol;  // 0: bit for bit
};

struct CookCase {
    const char *what;
    float sample_rate;
    float note;
    Params params;
    Params mods;
    std::vector<CookExpect> expect;
};

// Must stay above cook_cases: both are initialised at run time in order of definition, and the
// table copies this value.
const double hz127_coef_48k = coef_of_note(127.0, 48000);

// With k = note - 64, pitch1 is cutoff * 127 + k, so cutoff 1 at note 69 gives 132, limited to
// 127, and cutoff 0 at note 60 gives -4, raised to 0. At 1000 Hz, note 127 would give a
// coefficient near 3.14, hence the limit of 1. In the freq_2 cases parameter 0 contributes 0.125,
// so modulation 0.87890625 makes 128.5 / 128; -0.503 * 128 is about -64.4, which truncates to -64,
// where rounding down would give -65.
const CookCase cook_cases[] = {
    {"cutoff 1 at note 69 limits pitch1 to 127",
     48000, 69, {1, 0, 0, 1.0f, 0.5f, 0, 0.5f, 0}, {},
     {{&osc_voice_s::filter1_coef, hz127_coef_48k, 2e-6},
      {&osc_voice_s::filter1_coef, 0.065333, 1e-5}}},
    {"at 1000 Hz the coefficient is limited to 1",
     1000, 69, {1, 0, 0, 1.0f, 0.5f, 0, 0.5f, 0}, {},
     {{&osc_voice_s::filter1_coef, 1.0, 0}}},
    {"negative pitch1 is raised to note 0",
     48000, 60, {1, 0, 0, 0.0f, 0.5f, 0, 0.5f, 0}, {},
     {{&osc_voice_s::filter1_coef, coef_of_note(0.0, 48000), 2e-6},
      {&osc_voice_s::filter1_coef, 8.1758 * 4 / 768000, 1e-4}}},
    {"pitch2 above 127 is lowered to 127",
     48000, 69, {1, 0, 0, 0.75f, 0.5f, 0, 1.0f, 0}, {},
     {{&osc_voice_s::filter2_coef, hz127_coef_48k, 2e-6}}},
    {"pitch2 follows cutoff plus offset",
     48000, 64, {1, 0, 0, 0.5f, 0.5f, 0, 0.25f, 0}, {},
     {{&osc_voice_s::filter2_coef, coef_of_note((0.5 - 0.25) * 127, 48000), 2e-6},
      {&osc_voice_s::filter1_coef, coef_of_note(0.5 * 127, 48000), 2e-6}}},
    {"res 0.01 raises damping to 0.04",
     48000, 69, {1, 0, 0, 0.5f, 0.01f, 0, 0, 0}, {},
     {{&osc_voice_s::damping, 0.04f, 0}, {&osc_voice_s::damping2, (0.04f + 0.5f) * 0.5f, 0},
      {&osc_voice_s::damping2, 0.27, 2e-7}}},
    {"res 2 lowers damping to 1",
     48000, 69, {1, 0, 0, 0.5f, 2.0f, 0, 0, 0}, {},
     {{&osc_voice_s::damping, 1.0, 0}, {&osc_voice_s::damping2, 0.75, 0}}},
    {"freq_2 128.5/128 quantises to 1",
     48000, 69, {0, 0, 0, 0.5f, 0.5f, 0, 0, 0}, {0.87890625f},
     {{&osc_voice_s::sine_ratio, 0.01f, 0}}},
    {"freq_2 -0.503 quantises toward zero to -0.5",
     48000, 69, {0, 0, 0, 0.5f, 0.5f, 0, 0, 0}, {-0.628f},
     {{&osc_voice_s::sine_ratio, -0.005f, 0}}},
    {"detune is added unquantised",
     48000, 69, {0, 0, 0, 0.5f, 0.5f, 0, 0, 0}, {0.87890625f, 0, 0, 0, 0, 0, 0, 0.2501f},
     {{&osc_voice_s::sine_ratio, (1.0f + 0.2501f) * 0.01f, 0}}},
};

TEST(OscPrepareBlock, CookBlockCases) {
    for (const auto &c : cook_cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.sample_rate);
        setup(rig, c.params, c.mods);
        rig.prepare(0, 440.0f, c.note);
        const auto v = rig.state();
        for (const auto &e : c.expect) {
            // Exact cases narrow the expected double to float first, which returns a float literal
            // unchanged. Otherwise the tolerance scales with the magnitude of the expected value.
            if (e.rel_tol == 0)
                EXPECT_EQ(bits(v.*e.field), bits(static_cast<float>(e.value)));
            else
                EXPECT_NEAR(v.*e.field, e.value, e.rel_tol * std::fabs(e.value));
        }
    }
}

}  // namespace
