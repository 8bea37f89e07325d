// The entry point and the descriptor, as a host sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "osc_harness.h"

namespace {

using namespace osc_test;

// Reads a field by byte offset instead of by member name, so the checks pin the binary layout
// itself. The memcpy avoids alignment and aliasing trouble; T must be trivially copyable, and
// offset plus sizeof(T) must stay inside the record.
template <class T>
T read_at(const void *p, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t *>(p) + offset, sizeof v);
    return v;
}

TEST(OscDescriptor, IdentityAndCounts) {
    const InfoPtr info = new_info();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(read_at<int32_t>(info.get(), 0), 2);
    EXPECT_EQ(read_at<uint32_t>(info.get(), 4), 0u);
    EXPECT_STREQ(read_at<const char *>(info.get(), 8), "osc_voice_1b");
    EXPECT_STREQ(read_at<const char *>(info.get(), 16), "zuv");
    EXPECT_STREQ(read_at<const char *>(info.get(), 24), "voice osc 1b");
    // Compares addresses, not text: an equal string stored elsewhere would fail.
    EXPECT_EQ(read_at<const char *>(info.get(), 32), read_at<const char *>(info.get(), 24));
    EXPECT_EQ(read_at<int32_t>(info.get(), 40), 2);
    EXPECT_EQ(read_at<int32_t>(info.get(), 44), 1);
    EXPECT_EQ(read_at<uint32_t>(info.get(), 48), 8u);
    EXPECT_EQ(read_at<uint32_t>(info.get(), 52), 8u);
}

TEST(OscDescriptor, FilledSlotsAndNullSlots) {
    const InfoPtr info = new_info();
    const std::set<size_t> filled = {56,  64,  72,  80,  112, 120, 128, 136,
                                     152, 160, 168, 176, 184, 200, 208};
    // Steps through 8-byte pointer slots from 56 to 488, 55 in all: the 15 listed must be set and
    // the other 40 null.
    for (size_t off = 56; off < 496; off += 8) {
        const void *slot = read_at<const void *>(info.get(), off);
        if (filled.count(off))
            EXPECT_NE(slot, nullptr) << "slot at byte " << off;
        else
            EXPECT_EQ(slot, nullptr) << "slot at byte " << off;
    }
    // One release function behind the three delete slots.
    EXPECT_EQ(read_at<const void *>(info.get(), 64), read_at<const void *>(info.get(), 80));
    EXPECT_EQ(read_at<const void *>(info.get(), 64), read_at<const void *>(info.get(), 208));
}

TEST(OscDescriptor, NonZeroIndexGivesNull) {
    // The negative values catch an entry point that rejects only indices above 0.
    for (const int32_t index : {1, 2, -1, 255, INT32_MAX, INT32_MIN})
        EXPECT_EQ(entry()(index), nullptr) << index;
}

TEST(OscDescriptor, DescriptorsAreIdenticalAndIndependent) {
    InfoPtr a = new_info();
    const InfoPtr b = new_info();
    ASSERT_NE(a.get(), b.get());
    // Byte equality covers pointers too, so both descriptors must refer to the same strings and
    // functions.
    EXPECT_EQ(bytes_of(a.get(), 496), bytes_of(b.get(), 496));

    // Releasing one leaves the other fully usable.
    a.reset();
    // Declared after b, so voice and then shared are destroyed before it; their deleters call
    // through the descriptor.
    SharedPtr shared(b->shared_new(b.get()));
    VoicePtr voice(b->voice_new(b.get(), 0));
    voice->shared = shared.get();
    b->set_sample_rate(voice.get(), 48000.0f);
    b->set_param_value(shared.get(), 1, 0.5f);
    b->note_on(voice.get(), 0, 60, 1.0f);
    b->prepare_block(voice.get(), 0, 440.0f, 69.0f, 0, 0);
    float out[2 * 64];
    b->process_replace(voice.get(), 1, nullptr, out, 64);
    // Index 126 is the left sample of the last of 64 interleaved frames.
    EXPECT_NE(out[2 * 63], 0.0f);
}

TEST(OscDescriptor, NamesOutliveTheDescriptor) {
    InfoPtr info = new_info();
    // Only the pointers are kept across the reset, so the text must not live in memory freed with
    // the descriptor. The harness keeps the library loaded, so its static strings stay valid.
    const char *param = info->get_param_name(info.get(), 2);
    const char *mod = info->get_mod_name(info.get(), 7);
    const char *name = info->name;
    info.reset();
    EXPECT_STREQ(param, "phase_rand");
    EXPECT_STREQ(mod, "detune");
    EXPECT_STREQ(name, "voice osc 1b");
}

TEST(OscDescriptor, ExportsOnlyTheEntryPoint) {
    const auto names = library().exported_names();
    // Must stop the test on a mismatch, since an empty list has no element 0 to read.
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], "zq_plugin_init");
}

}  // namespace
