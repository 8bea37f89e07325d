// Loads the template plugin by path, as a host does, and gives tests a
// descriptor, one shared record and one bound voice, plus byte-level views
// of the records.
#pragma once

#include <gtest/gtest.h>
#include <plugin/plugin_library.h>
#include <zq_plugin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tpl_test {

using builder_fn = zq_plugin_info_s *(*)(void);

// The library stays open for the whole test program.
struct LoadedLibrary {
    std::shared_ptr<torvu::host::Library> lib;
    zq_plugin_init_fn init = nullptr;
    builder_fn builder = nullptr;
};

inline LoadedLibrary &library() {
    static LoadedLibrary l = [] {
        LoadedLibrary r;
        r.lib = torvu::host::Library::open(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH);
        r.init = reinterpret_cast<zq_plugin_init_fn>(r.lib->symbol("zq_plugin_init"));
        r.builder = reinterpret_cast<builder_fn>(r.lib->symbol("test_template_1_init"));
        return r;
    }();
    return l;
}

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

template <size_t N>
std::array<uint8_t, N> bytes_of(const void *p) {
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), p, N);
    return a;
}

// Byte offsets of the shared record and of the voice's private fields.
inline constexpr size_t param_values_offset = 128;
inline constexpr size_t voice_private_offset = 112;
inline constexpr size_t voice_record_size = 168;  // head + 14 floats
using VoiceBytes = std::array<uint8_t, voice_record_size>;

// The voice's private fields in record order.
struct VoiceState {
    float sample_rate;
    float phase_inc;
    float phase_inc_step;
    float mod_amp;
    float amp_level;
    float amp_step;
    float partial_phase[8];
};
static_assert(sizeof(VoiceState) == voice_record_size - voice_private_offset);

inline VoiceState read_state(const zq_plugin_voice_s *v) {
    VoiceState s;
    std::memcpy(&s, reinterpret_cast<const uint8_t *>(v) + voice_private_offset, sizeof s);
    return s;
}

// Field-by-field bit comparison with names in the failure message.
inline ::testing::AssertionResult same_state(const VoiceState &want, const VoiceState &got) {
    const float *w = &want.sample_rate;
    const float *g = &got.sample_rate;
    static const char *names[] = {"sample_rate", "phase_inc", "phase_inc_step", "mod_values[0]",
                                  "amp_level", "amp_step", "partial_phase[0]", "partial_phase[1]",
                                  "partial_phase[2]", "partial_phase[3]", "partial_phase[4]",
                                  "partial_phase[5]", "partial_phase[6]", "partial_phase[7]"};
    for (int i = 0; i < 14; ++i)
        if (bits(w[i]) != bits(g[i]))
            return ::testing::AssertionFailure()
                   << names[i] << ": want " << w[i] << " (0x" << std::hex << bits(w[i])
                   << "), got " << g[i] << " (0x" << bits(g[i]) << ")";
    return ::testing::AssertionSuccess();
}

// A descriptor, one shared record and one voice bound to it at 48 kHz.
class TemplateVoice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library().init, nullptr);
        info = library().init(0);
        ASSERT_NE(info, nullptr);
        shared = info->shared_new(info);
        ASSERT_NE(shared, nullptr);
        voice = info->voice_new(info, 0);
        ASSERT_NE(voice, nullptr);
        voice->shared = shared;
        info->set_sample_rate(voice, 48000.0f);
    }
    void TearDown() override {
        if (voice) info->voice_delete(voice);
        if (shared) info->shared_delete(shared);
        if (info) info->plugin_exit(info);
    }

    VoiceState state() const { return read_state(voice); }
    VoiceBytes voice_bytes() const { return bytes_of<voice_record_size>(voice); }

    // Renders n frames from `input` and checks that both channels agree.
    std::vector<float> render(uint32_t n, const float *input, int32_t in_mono = 1) {
        std::vector<float> out(2 * size_t(n), from_bits(0x7FA5A5A5));
        info->process_replace(voice, in_mono, input, out.data(), n);
        std::vector<float> mono(n);
        for (uint32_t k = 0; k < n; ++k) {
            EXPECT_EQ(bits(out[2 * k]), bits(out[2 * k + 1])) << "frame " << k;
            mono[k] = out[2 * k];
        }
        return mono;
    }
    std::vector<float> render_silent(uint32_t n) {
        const std::vector<float> silence(2 * size_t(n) + 1, 0.0f);
        return render(n, silence.data(), 1);
    }

    zq_plugin_info_s *info = nullptr;
    zq_plugin_shared_s *shared = nullptr;
    zq_plugin_voice_s *voice = nullptr;
};

}  // namespace tpl_test
