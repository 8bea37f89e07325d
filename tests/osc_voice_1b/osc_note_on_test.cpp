// Note-on: what it clears, what it keeps, and the two noise generators.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "osc_harness.h"

namespace {

using namespace osc_test;

// First five outputs of each generator from its seed, with the signed top
// twelve bits of each state.
struct NoiseStep {
    uint16_t state_a;
    int32_t r_a;
    uint16_t state_b;
    int32_t r_b;
};

const NoiseStep noise_steps[] = {
    {0x4402, 1088, 0xDD06, -560},  {0x5088, 1288, 0xA4B9, -1461}, {0x0229, 34, 0x45F2, 1119},
    {0x582F, 1410, 0xB77C, -1161}, {0x669C, 1641, 0x9216, -1759},
};

class OscNoteOnNoise : public ::testing::TestWithParam<float> {};

TEST_P(OscNoteOnNoise, GeneratorSequencesAndOffsets) {
    const float phase_rand = GetParam();
    Rig rig;
    rig.set_param(2, phase_rand);
    for (const auto &s : noise_steps) {
        rig.note_on();
        const auto v = rig.state();
        EXPECT_EQ(v.noise_state_a, s.state_a);
        EXPECT_EQ(v.noise_state_b, s.state_b);
        EXPECT_EQ(bits(v.sine_phase_offset), bits(static_cast<float>(s.r_a) / 2048.0f * phase_rand));
        EXPECT_EQ(bits(v.master_phase_offset), bits(static_cast<float>(s.r_b) / 2048.0f * phase_rand));
    }
}

INSTANTIATE_TEST_SUITE_P(PhaseRand, OscNoteOnNoise, ::testing::Values(1.0f, 0.5f, 0.3f, 0.0f));

// Each generator visits all 65535 non-zero states before it repeats.
TEST(OscNoteOn, GeneratorsRunThroughEveryNonZeroState) {
    Rig rig;
    std::vector<bool> seen_a(65536), seen_b(65536);
    for (uint32_t i = 1; i <= 65535; ++i) {
        rig.note_on();
        const auto v = rig.state();
        ASSERT_FALSE(seen_a[v.noise_state_a]) << "A repeats after " << i << " notes";
        ASSERT_FALSE(seen_b[v.noise_state_b]) << "B repeats after " << i << " notes";
        seen_a[v.noise_state_a] = seen_b[v.noise_state_b] = true;
    }
    EXPECT_FALSE(seen_a[0]);
    EXPECT_FALSE(seen_b[0]);
    EXPECT_EQ(rig.state().noise_state_a, 0x4489);  // back at the seeds
    EXPECT_EQ(rig.state().noise_state_b, 0xDCB9);
}

TEST(OscNoteOn, OffsetsOfTheFirstNoteAtFullPhaseRand) {
    Rig rig;
    rig.set_param(2, 1.0f);
    rig.note_on();
    EXPECT_EQ(rig.state().sine_phase_offset, 0.53125f);
    EXPECT_EQ(rig.state().master_phase_offset, -0.2734375f);
}

// A voice that has rendered a few blocks with modulation set.
Rig &played(Rig &rig) {
    rig.set_param(1, 0.3f);
    rig.set_param(2, 0.7f);
    rig.note_on();
    for (uint32_t i = 0; i < 8; ++i) rig.set_mod(i, 0.01f * static_cast<float>(i + 1));
    rig.prepare(0, 330.0f, 64.0f);
    rig.render(16);
    rig.set_param(7, 0.4f);
    rig.prepare(24, 500.0f, 70.0f);
    rig.render(10);
    return rig;
}

TEST(OscNoteOn, NonZeroFlagChangesNothing) {
    Rig rig;
    played(rig);
    const auto before = voice_bytes(rig.voice.get());
    for (const int32_t flag : {1, -1, 2, INT32_MIN}) {
        rig.info->note_on(rig.voice.get(), flag, 12, 0.5f);
        EXPECT_EQ(voice_bytes(rig.voice.get()), before) << flag;
    }
}

TEST(OscNoteOn, ClearsStateAndKeepsRamps) {
    Rig rig;
    played(rig);
    const auto before = rig.state();
    ASSERT_NE(before.filter1.band2, 0.0f);
    ASSERT_NE(before.sine_phase, 0.0f);
    rig.note_on();
    const auto after = rig.state();

    // Expected: everything as before except the cleared fields and the
    // generators with their offsets.
    osc_voice_s expected = before;
    std::memset(expected.mod_values, 0, sizeof expected.mod_values);
    expected.master_phase = 0.0f;
    expected.sine_phase = 0.0f;
    expected.filter1 = osc_filter_s{};
    expected.filter2 = osc_filter_s{};
    expected.filter1_coef = expected.filter2_coef = 0.0f;
    expected.damping = expected.damping2 = expected.sine_ratio = 0.0f;
    expected.noise_state_a = after.noise_state_a;
    expected.noise_state_b = after.noise_state_b;
    expected.sine_phase_offset = after.sine_phase_offset;
    expected.master_phase_offset = after.master_phase_offset;
    EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
    // The generators moved on by exactly one step (second note: second outputs).
    EXPECT_EQ(after.noise_state_a, 0x5088);
    EXPECT_EQ(after.noise_state_b, 0xA4B9);
}

TEST(OscNoteOn, NoteAndVelocityDoNotMatter) {
    Rig a, b;
    played(a);
    played(b);
    a.info->note_on(a.voice.get(), 0, 0, 0.0f);
    b.info->note_on(b.voice.get(), 0, 127, 1.0f);
    auto va = a.state(), vb = b.state();
    va.head = vb.head = zq_plugin_voice_s{};  // different descriptors and instances
    EXPECT_EQ(std::memcmp(&va, &vb, sizeof va), 0);
}

}  // namespace
