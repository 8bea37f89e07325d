// The template library seen from a host: its exports, its descriptor byte by
// byte, its fixed answers, its records and its parameter and modulation
// slots.
#include "template_fixture.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <set>

namespace {

using namespace tpl_test;

// Used for index and auxiliary arguments alike. The last value turns into -1 when cast to int32_t,
// so the signed slots see a negative index too.
const uint32_t any_indices[] = {0u, 1u, 7u, 0xFFFFFFFFu};

// Copies the bytes out with memcpy, so an offset need not suit T's alignment and no aliasing rule
// is bent. T must be trivially copyable, and nothing checks bounds: the caller keeps offset +
// sizeof(T) inside the record.
template <typename T>
T read_at(const void *base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t *>(base) + offset, sizeof v);
    return v;
}

// --- entry points -----------------------------------------------------------

TEST(TemplateEntry, ExportsExactlyTheTwoEntryPoints) {
    const std::vector<std::string> want = {"test_template_1_init", "zq_plugin_init"};
    // The comparison is of whole vectors, so an extra export fails it, and so does a different
    // order.
    EXPECT_EQ(library().lib->exported_names(), want);
    EXPECT_NE(library().init, nullptr);
    EXPECT_NE(library().builder, nullptr);
}

TEST(TemplateEntry, NonZeroIndexGivesNull) {
    for (int32_t index : {1, 2, -1, 7, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(library().init(index), nullptr);
    }
}

TEST(TemplateEntry, EveryCallBuildsAnIndependentIdenticalDescriptor) {
    zq_plugin_info_s *a = library().init(0);
    zq_plugin_info_s *b = library().init(0);
    zq_plugin_info_s *c = library().builder();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, b);
    EXPECT_NE(a, c);
    // Comparing raw bytes, pointers and padding included, works as long as a descriptor holds
    // nothing of its own instance, such as its own address.
    EXPECT_EQ(std::memcmp(a, b, ZQ_PLUGIN_INFO_SIZE), 0);
    EXPECT_EQ(std::memcmp(a, c, ZQ_PLUGIN_INFO_SIZE), 0);

    // Releasing two leaves the third usable.
    a->plugin_exit(a);
    c->plugin_exit(c);
    // Runs after the other two are gone, so state shared between descriptors and torn down by
    // plugin_exit would show here. The shared record goes before its descriptor, since it keeps a
    // pointer to it.
    zq_plugin_shared_s *s = b->shared_new(b);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(b->get_param_value(s, 0), 0.5f);
    b->shared_delete(s);
    b->plugin_exit(b);
}

// --- descriptor -------------------------------------------------------------

class TemplateDescriptor : public ::testing::Test {
protected:
    void SetUp() override {
        info = library().init(0);
        ASSERT_NE(info, nullptr);
    }
    void TearDown() override {
        // The null check covers a SetUp that got no descriptor and a test that released it early
        // and cleared the pointer.
        if (info) info->plugin_exit(info);
    }
    zq_plugin_info_s *info = nullptr;
};

TEST_F(TemplateDescriptor, IdentityFields) {
    // Offsets are spelled as numbers, not taken from the struct's fields, so a field that moves in
    // the header fails here instead of moving the expectation along with it.
    EXPECT_EQ(read_at<int32_t>(info, 0), 2);
    EXPECT_EQ(read_at<uint32_t>(info, 4), 0u);
    const auto id = read_at<const char *>(info, 8);
    const auto author = read_at<const char *>(info, 16);
    const auto name = read_at<const char *>(info, 24);
    const auto short_name = read_at<const char *>(info, 32);
    ASSERT_NE(id, nullptr);
    ASSERT_NE(author, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(id, "test_template_1_0xfb2dc1ba");
    EXPECT_STREQ(author, "");
    EXPECT_STREQ(name, "test_template_1");
    EXPECT_EQ(short_name, name);  // the same object, not just the same text
    EXPECT_EQ(read_at<int32_t>(info, 40), 2);
    EXPECT_EQ(read_at<int32_t>(info, 44), 1);
    EXPECT_EQ(read_at<uint32_t>(info, 48), 1u);
    EXPECT_EQ(read_at<uint32_t>(info, 52), 1u);
}

TEST_F(TemplateDescriptor, FilledSlotsAndNullSlots) {
    std::set<size_t> filled = {56, 64, 72, 80, 112, 120, 128, 136, 152, 160, 168, 176, 184, 200, 208};
    // With the 15 offsets listed above, these runs add 10 and 5 slots, 30 in all. Offset 328 falls
    // between the runs and is therefore expected to be null.
    for (size_t off = 248; off <= 320; off += 8) filled.insert(off);
    for (size_t off = 336; off <= 368; off += 8) filled.insert(off);

    // Steps by 8 bytes, the size of a pointer on the 64-bit target. An offset missing from the set
    // must read as null, so newly filling a slot means adding it there.
    for (size_t off = ZQ_PLUGIN_FIRST_SLOT_OFFSET; off < ZQ_PLUGIN_INFO_SIZE; off += 8) {
        SCOPED_TRACE(off);
        const auto slot = read_at<uintptr_t>(info, off);
        if (filled.count(off))
            EXPECT_NE(slot, 0u);
        else
            EXPECT_EQ(slot, 0u);
    }
    // Each release slot has its own function.
    const auto sd = read_at<uintptr_t>(info, 64);
    // Offsets 64, 80 and 208 are the shared, voice and descriptor releases. A linker that folds
    // functions with identical bodies would make such addresses equal and fail the checks below.
    const auto vd = read_at<uintptr_t>(info, 80);
    const auto pe = read_at<uintptr_t>(info, 208);
    EXPECT_NE(sd, vd);
    EXPECT_NE(sd, pe);
    EXPECT_NE(vd, pe);
}

TEST_F(TemplateDescriptor, NamesAndResetForEveryIndex) {
    const char *kept = nullptr;
    for (uint32_t idx : any_indices) {
        SCOPED_TRACE(idx);
        const char *p = info->get_param_name(info, idx);
        const char *m = info->get_mod_name(info, idx);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(p, "amp");
        EXPECT_STREQ(m, "amp");
        EXPECT_EQ(bits(info->get_param_reset(info, idx)), bits(0.5f));
        kept = p;
    }
    // The names belong to the library, not to the descriptor.
    info->plugin_exit(info);
    // Cleared so that TearDown does not release the descriptor a second time.
    info = nullptr;
    EXPECT_STREQ(kept, "amp");
}

TEST_F(TemplateDescriptor, InertSlotsGiveTheirFixedAnswers) {
    zq_plugin_shared_s *s = info->shared_new(info);
    zq_plugin_voice_s *v = info->voice_new(info, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_NE(v, nullptr);
    // voice_new leaves this field zero, so the test links the records itself, and does so before
    // the snapshots so that the link is part of the expected bytes.
    v->shared = s;
    const VoiceBytes voice_before = bytes_of<voice_record_size>(v);
    // 132 bytes are the 128-byte head plus the one float parameter.
    const auto shared_before = bytes_of<132>(s);

    // 123.25 is exact in binary, so a plain == is enough to tell that an output was left alone.
    const float sentinel = 123.25f;
    for (uint32_t idx : any_indices) {
        SCOPED_TRACE(idx);
        float values[4] = {sentinel, sentinel, sentinel, sentinel};
        char buf[8] = "zzzzzzz";
        EXPECT_EQ(info->query_dynamic_param_preset_values(s, idx, values, 4), 0);
        EXPECT_EQ(info->query_dynamic_param_preset_name(s, idx, idx, buf, sizeof buf), 0);
        EXPECT_TRUE(std::all_of(values, values + 4, [&](float f) { return f == sentinel; }));
        EXPECT_STREQ(buf, "zzzzzzz");

        EXPECT_EQ(info->get_param_group_name(info, idx), nullptr);
        EXPECT_EQ(info->get_param_group_idx(info, idx), -1);
        EXPECT_EQ(info->get_array_param_size(info, idx), 0);
        EXPECT_EQ(info->get_array_param_num_variations(info, idx), 0);
        EXPECT_EQ(info->get_array_param_variation_ptr(s, idx, idx), nullptr);
        // Returns nothing, as do update_lut and set_bpm; their lack of effect is judged by the
        // record comparison at the end.
        info->set_array_param_edit_variation_idx(s, idx, static_cast<int32_t>(idx));
        EXPECT_EQ(info->get_array_param_element_name(info, idx, idx), nullptr);

        float lo = sentinel, hi = sentinel, sa = sentinel, sb = sentinel;
        uint32_t flags = 0xA5A5A5A5u;
        EXPECT_EQ(info->get_array_param_element_value_range(info, idx, idx, &lo, &hi, &sa, &sb, &flags),
                  0);
        EXPECT_EQ(lo, sentinel);
        EXPECT_EQ(hi, sentinel);
        EXPECT_EQ(sa, sentinel);
        EXPECT_EQ(sb, sentinel);
        EXPECT_EQ(flags, 0xA5A5A5A5u);

        EXPECT_EQ(info->get_array_param_element_reset(info, idx, idx), -999999.0f);
        EXPECT_EQ(info->get_param_section_name(info, idx), nullptr);
        EXPECT_EQ(info->get_param_section_idx(info, idx), -1);
        const float lut[2] = {1.0f, 2.0f};
        info->update_lut(info, idx, lut, 2);
    }
    for (float bpm : {0.0f, 120.0f, -1.0f, NAN}) info->set_bpm(v, bpm);

    // None of them touched a record.
    EXPECT_EQ(bytes_of<voice_record_size>(v), voice_before);
    EXPECT_EQ((bytes_of<132>(s)), shared_before);
    info->voice_delete(v);
    info->shared_delete(s);
}

// --- records ----------------------------------------------------------------

TEST_F(TemplateDescriptor, NewSharedRecordHead) {
    zq_plugin_shared_s *s = info->shared_new(info);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(read_at<const zq_plugin_info_s *>(s, 0), info);
    const auto b = bytes_of<132>(s);
    // Skips bytes 0 to 7, the descriptor pointer, and stops where the parameter value begins.
    EXPECT_TRUE(std::all_of(b.begin() + 8, b.begin() + 128, [](uint8_t x) { return x == 0; }));
    EXPECT_EQ(bits(read_at<float>(s, param_values_offset)), bits(0.5f));
    EXPECT_EQ(bits(info->get_param_value(s, 0)), bits(0.5f));
    info->shared_delete(s);
    info->shared_delete(nullptr);
}

TEST_F(TemplateDescriptor, NewVoiceRecordIsZeroWhateverAux) {
    for (uint32_t aux : any_indices) {
        SCOPED_TRACE(aux);
        zq_plugin_voice_s *v = info->voice_new(info, aux);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(read_at<const zq_plugin_info_s *>(v, 0), info);
        const VoiceBytes b = bytes_of<voice_record_size>(v);
        EXPECT_TRUE(std::all_of(b.begin() + 8, b.end(), [](uint8_t x) { return x == 0; }));
        info->voice_delete(v);
    }
    info->voice_delete(nullptr);
}

// --- parameter and modulation values ----------------------------------------

class TemplateValues : public TemplateVoice {};

TEST_F(TemplateValues, ParameterRoundTripKeepsEveryBit) {
    // Compared as bits because NaN never equals itself and -0 equals +0. The set has both zeros,
    // both infinities, a NaN with a payload and the smallest subnormal, so clamping, flushing to
    // zero or rewriting NaNs would show.
    for (uint32_t b : {0x00000000u, 0x80000000u, 0x7149F2CAu /* 1e30 */, 0xC0E80000u /* -7.25 */,
                       0x7F800000u, 0xFF800000u, 0x7FC12345u, 0x00000001u}) {
        SCOPED_TRACE(b);
        info->set_param_value(shared, 0, from_bits(b));
        EXPECT_EQ(bits(info->get_param_value(shared, 0)), b);
        // Reading the record directly proves that the setter wrote to this offset, not just that
        // setter and getter agree.
        EXPECT_EQ(bits(read_at<float>(shared, param_values_offset)), b);
    }
}

TEST_F(TemplateValues, SetModValueStoresWhateverAux) {
    const VoiceBytes before = voice_bytes();
    for (uint32_t aux : any_indices) {
        SCOPED_TRACE(aux);
        // Aux 0, 1 and 7 give -0.375, -1.375 and -7.375, so a store skipped for one of these would
        // leave the previous value visible.
        const float value = -0.375f - float(aux & 7);
        info->set_mod_value(voice, 0, value, aux);
        EXPECT_EQ(bits(state().mod_amp), bits(value));
        VoiceBytes want = before;
        // Bytes 124 to 127 are mod_amp. Patching them into a fresh copy of the first snapshot lets
        // one comparison cover the whole record.
        std::memcpy(want.data() + 124, &value, 4);
        EXPECT_EQ(voice_bytes(), want);  // nothing else moved
    }
}

// Indices past the single parameter and modulation input.
const uint32_t bad_indices[] = {1u, 2u, 10u, 1000u, 0x80000000u, 0xFFFFFFFFu};

TEST_F(TemplateValues, ParameterIndexPastTheEndIsIgnored) {
    info->set_param_value(shared, 0, 0.625f);
    // Bytes 132..135 lie inside the record's allocation (the record is
    // padded to pointer alignment); a stray access to parameter 1 would
    // land there, so mark them to see both a read and a write.
    const float marker = 3.5f;
    std::memcpy(reinterpret_cast<uint8_t *>(shared) + 132, &marker, 4);
    // Index 1 would reach the marker at 128 + 4 = 132. With a 32-bit byte offset, 0x80000000 * 4
    // wraps to 0 and would hit parameter 0, which is why its value is checked again on each pass.
    for (uint32_t idx : bad_indices) {
        SCOPED_TRACE(idx);
        EXPECT_EQ(bits(info->get_param_value(shared, idx)), bits(0.0f));
        info->set_param_value(shared, idx, 9.0f);
        EXPECT_EQ(bits(info->get_param_value(shared, idx)), bits(0.0f));
        EXPECT_EQ(bits(info->get_param_value(shared, 0)), bits(0.625f));
        EXPECT_EQ(bits(read_at<float>(shared, 132)), bits(marker));
    }
}

TEST_F(TemplateValues, ModulationIndexPastTheEndIsIgnored) {
    info->set_mod_value(voice, 0, 0.25f, 0);
    info->set_param_value(shared, 0, 0.75f);
    // The modulation and parameter are set first because this call reads them: the target is 0.75
    // + 0.25 = 1.0. From a level of 0 over 8 frames the step is 0.125, and the 5 frames rendered
    // next stop at 0.625, mid-ramp.
    info->prepare_block(voice, 8, 440.0f, 69.0f, 0.0f, 0.0f);
    render_silent(5);  // every field non-zero
    const VoiceBytes before = voice_bytes();
    for (uint32_t idx : bad_indices) {
        SCOPED_TRACE(idx);
        // 9.0 differs from the stored 0.25, so a write that strayed onto the valid slot would
        // change the snapshot.
        info->set_mod_value(voice, idx, 9.0f, 0);
        EXPECT_EQ(voice_bytes(), before);
    }
}

}  // namespace
