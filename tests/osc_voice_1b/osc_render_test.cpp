// The render loop: silence without block constants, the ramps frame by
// frame, the worked example, and block sequences against the scalar model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "osc_harness.h"
#include "osc_model.h"

namespace {

using namespace osc_test;

using Values = std::array<float, 8>;

// Parameters of the worked example: freq_2 1, fm 0.5, phase_rand 0,
// cutoff 0.75, res 0.5, vsync_off 0.5, flt_off 0.5, color 0.25.
constexpr Values example_params = {1.0f, 0.5f, 0.0f, 0.75f, 0.5f, 0.5f, 0.5f, 0.25f};

void set_params(Rig &rig, const Values &p) {
    for (uint32_t i = 0; i < 8; ++i) rig.set_param(i, p[i]);
}

bool all_zero(const std::vector<float> &out) {
    return std::all_of(out.begin(), out.end(), [](float f) { return bits(f) == 0u; });
}

float peak(const std::vector<float> &out) {
    float m = 0.0f;
    for (const float f : out) m = std::max(m, std::fabs(f));
    return m;
}

// A voice playing the example settings for a few blocks.
void play_example(Rig &rig) {
    set_params(rig, example_params);
    rig.note_on();
    rig.prepare(0, 440.0f, 69.0f);
    ASSERT_GT(peak(rig.render(64)), 1e-4f);
    rig.prepare(32, 523.25f, 72.0f);
    rig.render(32);
}

TEST(OscRender, WorkedExample) {
    Rig rig(48000.0f);
    set_params(rig, example_params);
    rig.note_on();
    rig.prepare(0, 440.0f, 69.0f);

    const auto v = rig.state();
    EXPECT_EQ(v.vsync_off.current + v.freq_2.current, 8.0f);  // sync multiplier
    EXPECT_EQ(v.fm.current, 4.0f);
    EXPECT_NEAR(v.color.current, 1.0075f, 1e-6f);
    EXPECT_NEAR(v.filter1_coef, 0.013934f, 1e-6f);
    EXPECT_NEAR(v.filter2_coef, 0.013934f, 1e-6f);
    EXPECT_EQ(bits(v.filter1_coef), bits(v.filter2_coef));  // flt_off 0.5: the same pitch
    EXPECT_EQ(v.damping, 0.5f);
    EXPECT_EQ(v.damping2, 0.5f);
    EXPECT_EQ(bits(v.sine_ratio), bits(0.08f));

    const auto out = left(rig.render(4));
    const double expected[4] = {-1.4456e-5, -1.8473e-4, -6.5855e-4, -1.4557e-3};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(out[i], expected[i], 1e-4 * std::fabs(expected[i])) << "frame " << i;
}

TEST(OscRender, VoiceWithoutBlockConstantsIsSilent) {
    // A voice that never saw prepare_block: every block constant is 0.
    Rig fresh;
    set_params(fresh, example_params);
    EXPECT_TRUE(all_zero(fresh.render(48)));

    // Right after note_on, without a new prepare_block, the filters stand
    // still at 0 and the carrier does not move, although the ramps still
    // hold the last block's values.
    Rig rig;
    play_example(rig);
    rig.note_on();
    const auto before = rig.state();
    ASSERT_NE(before.phase_inc.current, 0.0f);
    EXPECT_TRUE(all_zero(rig.render(48)));
    const auto after = rig.state();
    EXPECT_EQ(std::memcmp(&after.filter1, &before.filter1, sizeof after.filter1), 0);
    EXPECT_EQ(std::memcmp(&after.filter2, &before.filter2, sizeof after.filter2), 0);
    EXPECT_EQ(bits(after.sine_phase), 0u);
    EXPECT_NE(after.master_phase, 0.0f);  // the master phase runs on

    // The next prepare_block brings the sound back.
    rig.prepare(0, 440.0f, 69.0f);
    EXPECT_GT(peak(rig.render(48)), 1e-4f);
}

TEST(OscRender, ZeroFramesWriteNothingAndChangeNothing) {
    Rig rig;
    play_example(rig);
    rig.prepare(16, 300.0f, 62.0f);  // steps that a rendered frame would add
    const auto before = voice_bytes(rig.voice.get());
    float out[4] = {from_bits(Rig::sentinel), from_bits(Rig::sentinel), from_bits(Rig::sentinel),
                    from_bits(Rig::sentinel)};
    rig.info->process_replace(rig.voice.get(), 1, nullptr, out, 0);
    for (const float f : out) EXPECT_EQ(bits(f), Rig::sentinel);
    EXPECT_EQ(voice_bytes(rig.voice.get()), before);
}

TEST(OscRender, InputAndInMonoAreNotRead) {
    Rig a, b;
    play_example(a);
    play_example(b);
    a.prepare(24, 330.0f, 64.0f);
    b.prepare(24, 330.0f, 64.0f);
    const auto want = a.render(24);
    std::vector<float> noise(2 * 24, from_bits(0x7FC00001u));
    for (size_t i = 0; i < noise.size(); i += 3) noise[i] = 1.0e30f;
    std::vector<float> got(2 * 24);
    b.info->process_replace(b.voice.get(), 0, noise.data(), got.data(), 24);
    EXPECT_EQ(got, want);
}

// The rounding step after the second shaper turns magnitudes up to 2^-21
// into 0. With the first filter at note 0 the carrier comes through it only
// faintly, and color 1 (exponent 4) makes the shaped values far smaller
// still: all of them must vanish, so nothing reaches the second filter,
// which sits 63.5 notes higher and would pass them on.
TEST(OscRender, TinyShaperOutputIsRoundedToZero) {
    Rig rig;
    set_params(rig, {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f});
    rig.note_on();
    rig.prepare(0, 440.0f, 64.0f);
    ASSERT_EQ(rig.state().color.current, 4.0f);
    EXPECT_TRUE(all_zero(rig.render(256)));
    const auto v = rig.state();
    EXPECT_NE(v.filter1.band2, 0.0f);
    EXPECT_LT(std::fabs(v.filter1.band2), 0.01f);  // b^4 < 2^-21
    EXPECT_EQ(bits(v.filter2.band2), 0u);
    EXPECT_EQ(bits(v.filter2.low2), 0u);
}

// Every ramp advances by one step per rendered frame, also when the host
// renders more frames than it announced: the ramps then run past their
// targets at the same rate until the next prepare_block.
TEST(OscRender, RampsAdvanceOncePerFrameAndOvershoot) {
    Rig rig(44100.0f);
    play_example(rig);
    set_params(rig, {0.2f, 0.9f, 0.0f, 0.3f, 0.9f, 0.1f, 0.8f, 0.6f});
    rig.set_mod(7, 0.25f);
    rig.prepare(10, 220.0f, 57.0f);
    const auto start = rig.state();
    for (const auto &r : ramp_members) ASSERT_NE((start.*r.ramp).step, 0.0f) << r.name;

    rig.render(10);
    const auto at_target = rig.state();
    rig.render(7);  // seven frames more than announced
    const auto past = rig.state();
    for (const auto &r : ramp_members) {
        SCOPED_TRACE(r.name);
        const osc_ramp_s s = start.*r.ramp;
        float expect = s.current;
        for (int i = 0; i < 10; ++i) expect = expect + s.step;
        EXPECT_EQ(bits((at_target.*r.ramp).current), bits(expect));
        EXPECT_EQ(bits((at_target.*r.ramp).step), bits(s.step));
        for (int i = 0; i < 7; ++i) expect = expect + s.step;
        EXPECT_EQ(bits((past.*r.ramp).current), bits(expect));
    }
    // Up to rounding the block ends on the targets; the overshoot then
    // carries phase_inc beyond the new frequency's increment.
    EXPECT_NEAR(at_target.phase_inc.current, 220.0f / (44100.0f * 16.0f), 1e-9f);
    EXPECT_NEAR(at_target.note.current, 57.0f, 1e-4f);
    EXPECT_NEAR(at_target.detune.current, 0.25f, 1e-6f);
    EXPECT_LT(past.phase_inc.current, at_target.phase_inc.current);  // falling from 523 Hz
    EXPECT_NEAR(past.note.current, 57.0f + 7.0f * start.note.step, 1e-3f);

    // A zero-frame block puts every ramp on its target and stops it.
    rig.prepare(0, 220.0f, 57.0f);
    const auto held = rig.state();
    rig.render(9);
    const auto later = rig.state();
    for (const auto &r : ramp_members) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(bits((held.*r.ramp).step), 0u);
        EXPECT_EQ(bits((later.*r.ramp).current), bits((held.*r.ramp).current));
    }
}

// --- against the scalar model ------------------------------------------------

struct Block {
    uint32_t announced;  // num_frames given to prepare_block
    uint32_t rendered;   // num_frames given to process_replace
    float freq_hz;
    float note;
    std::vector<std::pair<uint32_t, float>> params = {};  // set before the block
    std::vector<std::pair<uint32_t, float>> mods = {};    // set before the block
    bool note_on = false;                                 // note_on before the mods
};

struct Scenario {
    const char *what;
    float sample_rate;
    Values params;
    Values mods;  // set after the first note_on
    std::vector<Block> blocks;
};

// Host and model driven through the same calls.
struct Pair {
    Rig rig;
    osc_model::Voice model;

    explicit Pair(const Scenario &s) : rig(s.sample_rate) {
        model.sample_rate = s.sample_rate;
        for (uint32_t i = 0; i < 8; ++i) set_param(i, s.params[i]);
        note_on();
        for (uint32_t i = 0; i < 8; ++i) set_mod(i, s.mods[i]);
    }
    void set_param(uint32_t i, float v) {
        rig.set_param(i, v);
        model.params[i] = v;
    }
    void set_mod(uint32_t i, float v) {
        rig.set_mod(i, v);
        model.mods[i] = v;
    }
    void note_on() {
        rig.note_on();
        model.note_on();
    }
};

#define EXPECT_BITS(model_value, plugin_value, name) \
    EXPECT_EQ(bits(model_value), bits(plugin_value)) << name << ": " << (plugin_value)

// Fields whose values involve no power, exponential or logarithm.
void expect_exact(const osc_model::Voice &m, const osc_voice_s &v) {
    const std::pair<const char *, std::pair<const osc_model::Ramp *, const osc_ramp_s *>> ramps[] = {
        {"phase_inc", {&m.phase_inc, &v.phase_inc}}, {"note", {&m.note, &v.note}},
        {"freq_2", {&m.freq_2, &v.freq_2}},          {"fm", {&m.fm, &v.fm}},
        {"cutoff", {&m.cutoff, &v.cutoff}},          {"res", {&m.res, &v.res}},
        {"vsync_off", {&m.vsync_off, &v.vsync_off}}, {"flt_off", {&m.flt_off, &v.flt_off}},
        {"color", {&m.color, &v.color}},             {"detune", {&m.detune, &v.detune}},
    };
    for (const auto &[name, r] : ramps) {
        EXPECT_BITS(r.first->current, r.second->current, std::string(name) + ".current");
        EXPECT_BITS(r.first->step, r.second->step, std::string(name) + ".step");
    }
    for (int i = 0; i < 8; ++i) EXPECT_BITS(m.mods[i], v.mod_values[i], "mod_values");
    EXPECT_BITS(m.sample_rate, v.sample_rate, "sample_rate");
    EXPECT_EQ(m.noise_a, v.noise_state_a);
    EXPECT_EQ(m.noise_b, v.noise_state_b);
    EXPECT_BITS(m.master_phase, v.master_phase, "master_phase");
    EXPECT_BITS(m.sine_phase, v.sine_phase, "sine_phase");
    EXPECT_BITS(m.sine_phase_offset, v.sine_phase_offset, "sine_phase_offset");
    EXPECT_BITS(m.master_phase_offset, v.master_phase_offset, "master_phase_offset");
    EXPECT_BITS(m.damping, v.damping, "damping");
    EXPECT_BITS(m.damping2, v.damping2, "damping2");
    EXPECT_BITS(m.sine_ratio, v.sine_ratio, "sine_ratio");
}

// Relative agreement of values computed through powf, expf and logf. The
// libraries may differ in the last bit of each call; the filters carry such
// differences on, but do not grow them beyond this.
constexpr double rel_tol = 1e-4;

void expect_near(const char *name, double model_value, double plugin_value, double scale) {
    EXPECT_NEAR(plugin_value, model_value, rel_tol * scale) << name;
}

void expect_close(const osc_model::Voice &m, const osc_voice_s &v) {
    expect_near("filter1_coef", m.filter1_coef, v.filter1_coef, std::fabs(m.filter1_coef));
    expect_near("filter2_coef", m.filter2_coef, v.filter2_coef, std::fabs(m.filter2_coef));
    const float mf[8] = {m.filter1.low1, m.filter1.band1, m.filter1.low2, m.filter1.band2,
                         m.filter2.low1, m.filter2.band1, m.filter2.low2, m.filter2.band2};
    const float pf[8] = {v.filter1.low1, v.filter1.band1, v.filter1.low2, v.filter1.band2,
                         v.filter2.low1, v.filter2.band1, v.filter2.low2, v.filter2.band2};
    const char *names[8] = {"filter1.low1", "filter1.band1", "filter1.low2", "filter1.band2",
                            "filter2.low1", "filter2.band1", "filter2.low2", "filter2.band2"};
    float scale = 1e-6f;
    for (const float f : mf) scale = std::max(scale, std::fabs(f));
    for (int i = 0; i < 8; ++i) expect_near(names[i], mf[i], pf[i], scale);
}

const Values reset_params = {1.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f};

const Scenario scenarios[] = {
    {"reset parameters, glide up an octave and back",
     48000, reset_params, {},
     {{0, 32, 440, 69}, {64, 64, 880, 81}, {64, 64, 660, 76}}},
    {"example settings, cutoff sweep and color ramp",
     48000, example_params, {},
     {{0, 16, 440, 69}, {48, 48, 440, 69, {{3, 0.95f}, {7, 0.6f}}},
      {48, 48, 440, 69, {{3, 0.2f}, {7, 0.05f}, {1, 0.9f}}}, {0, 24, 440, 69}}},
    {"negative sync multiplier: the saw runs backwards",
     44100, {0.0f, 0.3f, 0.0f, 0.6f, 0.3f, 0.0f, 0.4f, 0.5f}, {},
     {{0, 40, 196, 55}, {40, 40, 220, 57}}},
    {"phase_rand and every modulation input, then a second note",
     48000, {0.4f, 0.35f, 1.0f, 0.55f, 0.2f, 0.65f, 0.6f, 0.3f},
     {0.1f, -0.2f, 0.05f, 0.1f, -0.3f, 0.02f, 0.15f, 0.0625f},
     {{0, 32, 330, 64}, {32, 32, 350, 65, {}, {{7, -0.5f}, {1, 0.4f}}},
      {0, 32, 262, 60, {}, {{0, -0.05f}, {6, -0.1f}}, true}, {16, 16, 262, 60}}},
    {"host renders more frames than it announced",
     48000, example_params, {},
     {{0, 8, 440, 69}, {16, 40, 660, 76, {{0, 0.6f}, {5, 0.3f}, {7, 0.4f}}},
      {8, 8, 500, 71}}},
    {"color exactly 0: the second shaper gives 1 for every input",
     48000, {0.5f, 0.4f, 0.5f, 0.7f, 0.3f, 0.5f, 0.45f, 0.0f},
     {0, 0, 0, 0, 0, 0, -0.01f, 0}, {{0, 48, 440, 69}, {24, 24, 300, 62}}},
    {"resonant filters at the damping floor",
     96000, {0.75f, 0.2f, 0.0f, 0.45f, 0.0f, 0.55f, 0.55f, 0.15f}, {},
     {{0, 64, 110, 45}, {64, 64, 110, 45}}},
};

TEST(OscRenderModel, BlockSequencesMatchTheModel) {
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.what);
        Pair pair(s);
        int index = 0;
        for (const auto &b : s.blocks) {
            SCOPED_TRACE("block " + std::to_string(index++));
            if (b.note_on) pair.note_on();
            for (const auto &[i, v] : b.params) pair.set_param(i, v);
            for (const auto &[i, v] : b.mods) pair.set_mod(i, v);
            pair.rig.prepare(b.announced, b.freq_hz, b.note);
            pair.model.prepare(b.announced, b.freq_hz, b.note);
            expect_exact(pair.model, pair.rig.state());
            expect_close(pair.model, pair.rig.state());

            const auto got = left(pair.rig.render(b.rendered));
            std::vector<float> want;
            pair.model.render(want, b.rendered);
            const double scale = std::max(peak(want), 1e-6f);
            EXPECT_GT(peak(want), 1e-5f) << "the scenario should sound";
            for (uint32_t i = 0; i < b.rendered; ++i)
                ASSERT_NEAR(got[i], want[i], rel_tol * scale) << "frame " << i;
            expect_exact(pair.model, pair.rig.state());
            expect_close(pair.model, pair.rig.state());
        }
    }
}

// A configuration in which no power, exponential or logarithm reaches the
// result: both filter coefficients limited to exactly 1 (a low sample rate
// and the cutoff at the top), fm 0 (the shaped saw does not reach the
// carrier) and color 0 (the first shaper's exponent is 2^0 = 1 and the
// second shaper yields 1). The whole voice record and every output frame
// must then agree with the model bit for bit, on every platform.
TEST(OscRenderModel, ExactWhereNoTranscendentalIsInvolved) {
    const Scenario s = {
        "exact", 1000.0f, {0.9f, 0.0f, 0.8f, 1.0f, 1.0f, 0.3f, 0.5f, 0.0f},
        {0.03f, 0, 0, 0, 0, 0, -0.01f, 0.3f},
        {{0, 24, 45, 69}, {32, 32, 61.5f, 69, {{0, 0.3f}}, {{7, -0.125f}}},
         {16, 29, 33.3f, 70, {}, {{6, -0.01f}, {0, 0.03f}}, true}, {0, 16, 33.3f, 70, {}, {{6, -0.01f}, {4, 0.5f}}}}};
    Pair pair(s);
    for (const auto &b : s.blocks) {
        if (b.note_on) pair.note_on();
        for (const auto &[i, v] : b.params) pair.set_param(i, v);
        for (const auto &[i, v] : b.mods) pair.set_mod(i, v);
        pair.rig.prepare(b.announced, b.freq_hz, b.note);
        pair.model.prepare(b.announced, b.freq_hz, b.note);
        ASSERT_EQ(pair.rig.state().filter1_coef, 1.0f);
        ASSERT_EQ(pair.rig.state().filter2_coef, 1.0f);
        ASSERT_EQ(pair.rig.state().color.current, 0.0f);

        const auto got = left(pair.rig.render(b.rendered));
        std::vector<float> want;
        pair.model.render(want, b.rendered);
        for (uint32_t i = 0; i < b.rendered; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << i;

        const auto v = pair.rig.state();
        expect_exact(pair.model, v);
        const osc_model::Filter *mf[2] = {&pair.model.filter1, &pair.model.filter2};
        const osc_filter_s *pf[2] = {&v.filter1, &v.filter2};
        for (int f = 0; f < 2; ++f) {
            EXPECT_BITS(mf[f]->low1, pf[f]->low1, "low1");
            EXPECT_BITS(mf[f]->band1, pf[f]->band1, "band1");
            EXPECT_BITS(mf[f]->low2, pf[f]->low2, "low2");
            EXPECT_BITS(mf[f]->band2, pf[f]->band2, "band2");
        }
    }
    // The carrier did reach filter1.
    EXPECT_NE(pair.rig.state().filter1.band2, 0.0f);
}

}  // namespace
