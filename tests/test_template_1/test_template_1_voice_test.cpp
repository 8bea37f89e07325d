// The template voice: block preparation, note-on and the render loop, with
// exact expectations where the arithmetic pins them and a reference voice
// for a long scenario.
#include "template_fixture.h"
#include "template_model.h"

#include <cmath>

namespace {

using namespace tpl_test;

class TemplateVoiceControl : public TemplateVoice {
protected:
    // Leaves every field of the voice non-zero and off its target.
    void make_busy() {
        info->set_mod_value(voice, 0, 0.125f, 0);
        info->prepare_block(voice, 16, 1000.0f, 60.0f, 0.0f, 0.0f);
        render_silent(11);
    }
};

TEST_F(TemplateVoiceControl, EmptyBlockJumpsToTargets) {
    make_busy();
    info->set_param_value(shared, 0, 0.75f);
    info->set_mod_value(voice, 0, -0.5f, 0);
    info->prepare_block(voice, 0, 1234.5f, 60.0f, 0.0f, 0.0f);
    const VoiceState s = state();
    EXPECT_EQ(bits(s.phase_inc), bits(1234.5f / 48000.0f));
    EXPECT_EQ(bits(s.amp_level), bits(0.25f));
    EXPECT_EQ(bits(s.phase_inc_step), bits(0.0f));
    EXPECT_EQ(bits(s.amp_step), bits(0.0f));
}

TEST_F(TemplateVoiceControl, RampReachesTheIncrementExactly) {
    // 480 Hz at 48 kHz over four frames: 0 -> 0.01 in steps of 0.0025.
    info->prepare_block(voice, 4, 480.0f, 60.0f, 0.0f, 0.0f);
    EXPECT_EQ(bits(state().phase_inc), bits(0.0f));
    EXPECT_EQ(bits(state().phase_inc_step), bits(0.01f * 0.25f));
    EXPECT_EQ(bits(state().amp_level), bits(0.0f));
    EXPECT_EQ(bits(state().amp_step), bits(0.125f));
    render_silent(4);
    EXPECT_EQ(bits(state().phase_inc), bits(0.01f));
    EXPECT_EQ(bits(state().amp_level), bits(0.5f));
    // Without a new preparation the ramps run on past their targets.
    render_silent(4);
    EXPECT_GT(state().phase_inc, 0.0199f);
    EXPECT_EQ(bits(state().amp_level), bits(1.0f));
}

TEST_F(TemplateVoiceControl, UnusedArgumentsChangeNothing) {
    make_busy();
    info->prepare_block(voice, 7, 700.0f, 60.0f, 0.0f, 0.0f);
    const VoiceBytes want = voice_bytes();
    struct Case {
        float note, aux_a, aux_b;
    } cases[] = {{0.0f, 0.0f, 0.0f}, {127.0f, 1.0f, -1.0f}, {-3.5f, 1e9f, NAN}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.note);
        info->prepare_block(voice, 7, 700.0f, c.note, c.aux_a, c.aux_b);
        EXPECT_EQ(voice_bytes(), want);
    }
    for (float bpm : {60.0f, 0.0f, -5.0f}) {
        info->set_bpm(voice, bpm);
        EXPECT_EQ(voice_bytes(), want);
    }
}

TEST_F(TemplateVoiceControl, NoteOnWithFlagChangesNothing) {
    make_busy();
    const VoiceBytes before = voice_bytes();
    for (int32_t flag : {1, -1, 2, INT32_MIN}) {
        SCOPED_TRACE(flag);
        info->note_on(voice, flag, 60, 1.0f);
        EXPECT_EQ(voice_bytes(), before);
    }
}

TEST_F(TemplateVoiceControl, NoteOnClearsPhasesAndModulationOnly) {
    struct Case {
        uint8_t note;
        float velocity;
    } cases[] = {{0, 0.0f}, {60, 0.8f}, {127, -2.0f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.note));
        make_busy();
        VoiceState want = state();
        want.mod_amp = 0.0f;
        for (float &p : want.partial_phase) p = 0.0f;
        const VoiceBytes head = voice_bytes();
        info->note_on(voice, 0, c.note, c.velocity);
        EXPECT_TRUE(same_state(want, state()));
        const VoiceBytes after = voice_bytes();
        EXPECT_TRUE(std::equal(head.begin(), head.begin() + voice_private_offset, after.begin()));
    }
}

// --- render -----------------------------------------------------------------

class TemplateRender : public TemplateVoice {};

TEST_F(TemplateRender, FirstFrameAfterNoteOnReadsEntryZero) {
    // All phases at 0 read 13 * 2^-16; the mix is 0.90625 of that, which
    // lies half-way between two multiples of 2^-20 and rounds to the even.
    info->prepare_block(voice, 8, 440.0f, 60.0f, 0.0f, 0.0f);
    render_silent(8);
    info->note_on(voice, 0, 60, 1.0f);
    info->prepare_block(voice, 0, 440.0f, 60.0f, 0.0f, 0.0f);
    const std::vector<float> out = render_silent(1);
    EXPECT_EQ(bits(out[0]), bits(std::ldexp(188.0f, -20)));
}

// With the phases held at 0 every partial reads 13 * 2^-16, so an input of
// 4 - 2 * (1.8125 * 13 * 2^-16) makes the mix exactly 1 and y exactly twice
// the level: each y below is set through the "amp" parameter.
TEST_F(TemplateRender, LimiterAndQuantiserOnTheirBoundaries) {
    const float entry0 = 13.0f / 65536.0f;
    const float bank = 1.8125f * entry0;
    const float x = 4.0f - (bank + bank);
    const float top = from_bits(0x3F7FBE70);  // 0.99899959564208984375
    struct Case {
        float y, out;
    } cases[] = {
        {1.5f, top},
        {-1.5f, -top},
        {from_bits(0x3F7FBE78), top},   // just above the bound
        {0.999f, top},                  // on the bound, quantised down
        {0.5f, 0.5f},
        {1e-7f, 0.0f},                  // below 2^-21
        {-1e-7f, 0.0f},                 // 10 - 1e-7 rounds to 10: +0
        {std::ldexp(1.0f, -21), 0.0f},  // tie, to even
        {std::ldexp(3.0f, -21), std::ldexp(1.0f, -19)},  // tie, to even
        {0.5f + std::ldexp(1.0f, -22), 0.5f},            // below the 2^-20 grid
        {-0.25f - std::ldexp(3.0f, -22), -0.25f - std::ldexp(1.0f, -20)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.y);
        info->note_on(voice, 0, 60, 1.0f);
        info->set_param_value(shared, 0, c.y * 0.5f);
        info->prepare_block(voice, 0, 0.0f, 60.0f, 0.0f, 0.0f);
        const std::vector<float> out = render(1, &x, 1);
        EXPECT_EQ(bits(out[0]), bits(c.out)) << out[0];
    }
    // NaN fails both comparisons and comes out as NaN.
    info->set_param_value(shared, 0, NAN);
    info->prepare_block(voice, 0, 0.0f, 60.0f, 0.0f, 0.0f);
    EXPECT_TRUE(std::isnan(render(1, &x, 1)[0]));
}

TEST_F(TemplateRender, InputStride) {
    const uint32_t n = 9;
    std::vector<float> buf(2 * n);
    for (uint32_t i = 0; i < 2 * n; ++i) buf[i] = (i % 2 == 0) ? 0.05f * float(i) - 0.3f : 50.0f;
    for (int32_t in_mono : {0, 1, -1, 2}) {
        SCOPED_TRACE(in_mono);
        info->note_on(voice, 0, 60, 1.0f);
        info->prepare_block(voice, 0, 3000.0f, 60.0f, 0.0f, 0.0f);
        tpl_model::Voice m;
        m.sample_rate = 48000.0f;
        tpl_model::prepare_block(m, 0.5f, 0, 3000.0f);
        const std::vector<float> want = tpl_model::process(m, in_mono, buf.data(), n);
        const std::vector<float> got = render(n, buf.data(), in_mono);
        for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(bits(got[k]), bits(want[k])) << "frame " << k;
    }
}

TEST_F(TemplateRender, NegativeFrequencyKeepsPhasesInTheUnitInterval) {
    for (float freq : {-480.0f, -7000.5f, -23999.0f, -48000.0f, -1.0f}) {
        SCOPED_TRACE(freq);
        info->note_on(voice, 0, 60, 1.0f);
        info->prepare_block(voice, 0, freq, 60.0f, 0.0f, 0.0f);
        ASSERT_LT(state().phase_inc, 0.0f);
        for (int frame = 0; frame < 3000; ++frame) {
            render_silent(1);
            for (float p : state().partial_phase) ASSERT_TRUE(p >= 0.0f && p <= 1.0f) << p;
        }
    }
}

TEST_F(TemplateRender, EmptyBlockReadsAndWritesNothing) {
    info->prepare_block(voice, 8, 440.0f, 60.0f, 0.0f, 0.0f);
    render_silent(3);
    const VoiceBytes before = voice_bytes();
    for (int32_t in_mono : {0, 1}) {
        float out[4] = {1.0f, 2.0f, 3.0f, 4.0f};
        info->process_replace(voice, in_mono, nullptr, out, 0);
        EXPECT_EQ(out[0], 1.0f);
        EXPECT_EQ(out[1], 2.0f);
        EXPECT_EQ(out[2], 3.0f);
        EXPECT_EQ(out[3], 4.0f);
        EXPECT_EQ(voice_bytes(), before);
    }
}

TEST(TemplateReference, TableHoldsTheKnownEntries) {
    const auto &t = tpl_model::table();
    const float u = 1.0f / 65536.0f;
    EXPECT_EQ(t[0], 13 * u);
    EXPECT_EQ(t[1], 38 * u);
    EXPECT_EQ(t[2], 62 * u);
    EXPECT_EQ(t[4095], 1.0f);
    EXPECT_EQ(t[4096], 1.0f);
    for (int i = 4097; i <= 4160; ++i) EXPECT_EQ(t[i], 0.99969482421875f) << i;
    for (int i = 4031; i <= 4094; ++i) EXPECT_EQ(t[i], 0.99969482421875f) << i;
    EXPECT_EQ(t[8191], 13 * u);
    EXPECT_EQ(t[8192], -13 * u);
    EXPECT_EQ(t[12287], -1.0f);
    EXPECT_EQ(t[12288], -1.0f);
    EXPECT_EQ(t[16383], -13 * u);
}

// A long session against the reference voice: notes, glides, modulation,
// parameter changes, both input layouts, odd block sizes, blocks longer
// than announced and blocks without a preparation.
TEST_F(TemplateRender, ScenarioMatchesTheReferenceBitForBit) {
    tpl_model::Voice m;
    m.sample_rate = 48000.0f;
    float amp_param = 0.5f;

    uint32_t seed = 12345;
    auto noise = [&] {
        seed = seed * 1664525u + 1013904223u;
        return float(int32_t(seed >> 8) - (1 << 23)) * (0.6f / float(1 << 23));
    };

    enum Op { rate, param, mod, note, prepare, process };
    struct Step {
        Op op;
        float a = 0;         // rate, value or frequency
        uint32_t n = 0;      // frames; for note the flag
        int32_t in_mono = 1;
    };
    const Step steps[] = {
        {prepare, 220.0f, 37},   {process, 0, 37, 1},
        {note, 0, 0},            {mod, 0.1f},
        {param, 0.8f},           {prepare, 330.0f, 1},
        {process, 0, 1, 0},      {prepare, 330.0f, 64},
        {process, 0, 64, 0},     {param, 1.3f},  // loud: the limiter engages
        {prepare, 1000.0f, 13},  {process, 0, 13, 1},
        {note, 0, 0},            {mod, -0.2f},
        {prepare, 123.4f, 101},  {process, 0, 150, 1},  // longer than announced
        {process, 0, 7, 0},      // no preparation: the ramps run on
        {note, 0, 3},            // ignored
        {prepare, -440.0f, 0},   {process, 0, 50, 7},
        {note, 0, 0},            // from phase 0, whole periods back: phases at 1.0
        {prepare, -48000.0f, 0}, {process, 0, 1, 1},
        {prepare, 37.3f, 0},     {process, 0, 3, 1},  // and on from 1.0, not from 0
        {rate, 96000.0f},        {prepare, 15000.0f, 255},
        {process, 0, 255, 0},    {mod, 0.45f},
        {prepare, 47000.0f, 3},  {process, 0, 3, 1},
        {param, 0.5f},           {note, 0, 0},
        {prepare, 5.0f, 509},    {process, 0, 509, 1},
        {prepare, 0.0f, 2},      {process, 0, 1, 1},  // shorter than announced
        {prepare, 20000.0f, 1},  {process, 0, 1, 0},
    };

    size_t limited = 0, frames = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step &s = steps[i];
        SCOPED_TRACE(i);
        switch (s.op) {
        case rate:
            info->set_sample_rate(voice, s.a);
            m.sample_rate = s.a;
            break;
        case param:
            info->set_param_value(shared, 0, s.a);
            amp_param = s.a;
            break;
        case mod:
            info->set_mod_value(voice, 0, s.a, 0);
            m.mod_amp = s.a;
            break;
        case note:
            info->note_on(voice, int32_t(s.n), 64, 0.5f);
            tpl_model::note_on(m, int32_t(s.n));
            break;
        case prepare:
            info->prepare_block(voice, s.n, s.a, 60.0f, 0.0f, 0.0f);
            tpl_model::prepare_block(m, amp_param, s.n, s.a);
            break;
        case process: {
            std::vector<float> in(2 * size_t(s.n));
            for (float &f : in) f = noise();
            const std::vector<float> want = tpl_model::process(m, s.in_mono, in.data(), s.n);
            const std::vector<float> got = render(s.n, in.data(), s.in_mono);
            for (uint32_t k = 0; k < s.n; ++k) {
                ASSERT_EQ(bits(got[k]), bits(want[k])) << "frame " << k << ": want " << want[k]
                                                       << ", got " << got[k];
                limited += std::fabs(want[k]) == from_bits(0x3F7FBE70);
            }
            frames += s.n;
            break;
        }
        }
        const VoiceState w{m.sample_rate, m.phase_inc, m.phase_inc_step, m.mod_amp,
                           m.amp_level,   m.amp_step,  {}};
        VoiceState want = w;
        std::copy(std::begin(m.partial_phase), std::end(m.partial_phase), want.partial_phase);
        ASSERT_TRUE(same_state(want, state()));
    }
    // The session did drive the limiter, and not only the limiter.
    EXPECT_GT(limited, 0u);
    EXPECT_LT(limited, frames / 2);
}

}  // namespace
