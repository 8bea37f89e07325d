// Parameter and modulation tables, the value slots and the fresh records.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "osc_harness.h"

namespace {

using namespace osc_test;

// Checks the descriptor's name and reset tables, the eight parameter slots in the shared record
// and the eight modulation slots in a voice. Lookups that need no voice go through a bare
// descriptor, and the rest use a Rig, which holds a descriptor, a shared record and a voice. Most
// storage tests snapshot a whole record, make one call and compare bytes, so a stray write to
// another field fails too.
struct ParamCase {
    uint32_t index;
    const char *name;
    float reset;
};

const ParamCase param_cases[] = {
    {0, "freq_2", 1.0f},  {1, "fm", 0.0f},        {2, "phase_rand", 0.0f}, {3, "cutoff", 0.5f},
    {4, "res", 0.5f},     {5, "vsync_off", 0.0f}, {6, "flt_off", 0.0f},    {7, "color", 0.0f},
};

// The order is not that of the parameters: phase_rand has no modulation slot, so cutoff is
// parameter 3 but modulation 2, and detune exists only here.
const char *const mod_names[] = {"freq_2",    "fm",      "cutoff", "res",
                                 "vsync_off", "flt_off", "color",  "detune"};

TEST(OscValues, ParameterNamesAndResets) {
    const InfoPtr info = new_info();
    for (const auto &c : param_cases) {
        SCOPED_TRACE(c.index);
        EXPECT_STREQ(info->get_param_name(info.get(), c.index), c.name);
        // Compared as bits because == would accept -0.0 for 0.0.
        EXPECT_EQ(bits(info->get_param_reset(info.get(), c.index)), bits(c.reset));
    }
}

TEST(OscValues, ModulationNames) {
    const InfoPtr info = new_info();
    for (uint32_t i = 0; i < 8; ++i) EXPECT_STREQ(info->get_mod_name(info.get(), i), mod_names[i]) << i;
}

TEST(OscValues, IndicesPastTheEndAreIgnored) {
    Rig rig;
    rig.set_mod(0, 0.25f);
    const auto shared_before = bytes_of(rig.shared.get(), sizeof(osc_shared_s));
    const auto voice_before = voice_bytes(rig.voice.get());
    // 8 is the first index past the end. 0xFFFFFFFF is -1 when read as signed, so it would pass a
    // signed "less than 8" check, and times 4 in 32 bits it wraps to an offset of -4.
    for (const uint32_t idx : {8u, 9u, 1000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(idx);
        EXPECT_EQ(rig.info->get_param_name(rig.info.get(), idx), nullptr);
        EXPECT_EQ(rig.info->get_mod_name(rig.info.get(), idx), nullptr);
        EXPECT_EQ(bits(rig.info->get_param_reset(rig.info.get(), idx)), bits(0.0f));
        EXPECT_EQ(bits(rig.param(idx)), bits(0.0f));
        rig.set_param(idx, 123.0f);
        rig.info->set_mod_value(rig.voice.get(), idx, 123.0f, 7);
    }
    EXPECT_EQ(bytes_of(rig.shared.get(), sizeof(osc_shared_s)), shared_before);
    EXPECT_EQ(voice_bytes(rig.voice.get()), voice_before);
}

TEST(OscValues, FreshSharedRecord) {
    const InfoPtr info = new_info();
    const SharedPtr shared(info->shared_new(info.get()));
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->info, info.get());
    const auto head = bytes_of(shared.get(), 128);
    // Starts at 8 because the info pointer checked above fills the first eight bytes.
    for (size_t i = 8; i < 128; ++i) EXPECT_EQ(head[i], 0) << i;
    for (const auto &c : param_cases) {
        float v;
        // Reads the slot at its raw offset, which pins the layout apart from the getter: color,
        // index 7, must lie at byte 128 + 28 = 156.
        std::memcpy(&v, reinterpret_cast<const uint8_t *>(shared.get()) + 128 + 4 * c.index, 4);
        EXPECT_EQ(bits(v), bits(c.reset)) << c.index;
        EXPECT_EQ(bits(info->get_param_value(shared.get(), c.index)), bits(c.reset)) << c.index;
    }
}

TEST(OscValues, ParameterRoundTripIsBitExact) {
    // These survive only if the value is moved unchanged: arithmetic would quiet the signalling
    // NaN, and flushing subnormals would turn the smallest one into 0.
    const uint32_t patterns[] = {
        bits(0.75f),  bits(-0.0f),  0x7FC12345u /* quiet NaN payload */,
        0xFFC00001u /* negative NaN */, 0x7F800001u /* signalling NaN */,
        bits(3.4e38f), bits(-1.0e30f), bits(std::numeric_limits<float>::infinity()),
        0x00000001u /* smallest subnormal */, bits(-1.0e-40f),
    };
    Rig rig;
    const Rig other;
    const auto other_before = bytes_of(other.shared.get(), sizeof(osc_shared_s));
    for (uint32_t idx = 0; idx < 8; ++idx) {
        for (const uint32_t p : patterns) {
            rig.set_param(idx, from_bits(p));
            EXPECT_EQ(bits(rig.param(idx)), p) << idx;
        }
    }
    // Resets and other instances are untouched.
    rig.set_param(3, 0.75f);
    EXPECT_EQ(rig.param(3), 0.75f);
    EXPECT_EQ(rig.info->get_param_reset(rig.info.get(), 3), 0.5f);
    EXPECT_EQ(bytes_of(other.shared.get(), sizeof(osc_shared_s)), other_before);
}

TEST(OscValues, ModulationValueLandsInItsOwnSlot) {
    for (uint32_t idx = 0; idx < 8; ++idx) {
        SCOPED_TRACE(idx);
        // A new rig for each index, so exactly one slot may differ from the snapshot.
        Rig rig;
        auto expected = rig.state();
        // aux is not read: any aux gives the same record.
        rig.info->set_mod_value(rig.voice.get(), idx, from_bits(0x7FC0BEEFu), 0xFFFFFFFFu);
        expected.mod_values[idx] = from_bits(0x7FC0BEEFu);
        const auto after = rig.state();
        EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
    }
}

TEST(OscVoiceRecord, FreshVoice) {
    const InfoPtr info = new_info();
    for (const uint32_t aux : {0u, 1u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(aux);
        const VoicePtr voice(info->voice_new(info.get(), aux));
        ASSERT_NE(voice, nullptr);
        osc_voice_s expected;
        // Clears padding as well, since memcmp below compares every byte of the record.
        std::memset(&expected, 0, sizeof expected);
        expected.head.info = info.get();
        expected.noise_state_a = 0x4489;
        expected.noise_state_b = 0xDCB9;
        const auto v = read_voice(voice.get());
        EXPECT_EQ(std::memcmp(&v, &expected, sizeof v), 0);
        EXPECT_EQ(voice->shared, nullptr);
    }
}

TEST(OscVoiceRecord, SetSampleRateStoresOnlyTheRate) {
    Rig rig;
    rig.note_on();
    rig.prepare(0, 440.0f, 69.0f);
    // Taken after prepare_block, so it holds increments and coefficients derived from the old
    // rate; these must stay as they are until the next prepare_block.
    auto expected = rig.state();
    rig.set_sample_rate(44100.0f);
    expected.sample_rate = 44100.0f;
    const auto after = rig.state();
    EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0);
}

TEST(OscVoiceRecord, DeletingOneVoiceLeavesTheOthersUsable) {
    Rig rig;
    VoicePtr second = rig.new_voice(48000.0f);
    rig.note_on();
    rig.info->note_on(second.get(), 0, 60, 1.0f);
    rig.prepare(0, 440.0f, 69.0f);
    rig.info->prepare_block(second.get(), 0, 440.0f, 69.0f, 0, 0);
    const auto first_out = rig.render(32);
    rig.voice.reset();
    // Both voices had the same calls, so the survivor must repeat the deleted voice's output,
    // which also requires that no oscillator, noise or filter state is shared between them.
    EXPECT_EQ(rig.render(second.get(), 32), first_out);
    // Still the reset value of freq_2: the shared record outlives the voice.
    EXPECT_EQ(rig.param(0), 1.0f);
}

}  // namespace
