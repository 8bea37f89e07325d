// Drives the oscillator library as a host does: loaded by path, entry point
// bound by name, every call through the descriptor. Voice fields are read
// through the pinned record layout.
#pragma once

#include <osc_voice.h>
#include <plugin/plugin_library.h>
#include <zq_plugin.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace osc_test {

using torvu::plugins::osc_voice_1b::osc_filter_s;
using torvu::plugins::osc_voice_1b::osc_ramp_s;
using torvu::plugins::osc_voice_1b::osc_shared_s;
using torvu::plugins::osc_voice_1b::osc_voice_s;

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float from_bits(uint32_t u) { return std::bit_cast<float>(u); }

// The loaded library; stays loaded for the life of the test program.
inline torvu::host::Library &library() {
    static const std::shared_ptr<torvu::host::Library> lib =
        torvu::host::Library::open(TORVU_OSC_VOICE_1B_PATH);
    return *lib;
}

inline zq_plugin_init_fn entry() {
    static const zq_plugin_init_fn fn =
        reinterpret_cast<zq_plugin_init_fn>(library().symbol(ZQ_PLUGIN_ENTRY_NAME));
    return fn;
}

struct InfoRelease {
    void operator()(zq_plugin_info_s *i) const { i->plugin_exit(i); }
};
struct SharedRelease {
    void operator()(zq_plugin_shared_s *s) const { s->info->shared_delete(s); }
};
struct VoiceRelease {
    void operator()(zq_plugin_voice_s *v) const { v->info->voice_delete(v); }
};
using InfoPtr = std::unique_ptr<zq_plugin_info_s, InfoRelease>;
using SharedPtr = std::unique_ptr<zq_plugin_shared_s, SharedRelease>;
using VoicePtr = std::unique_ptr<zq_plugin_voice_s, VoiceRelease>;

inline InfoPtr new_info() { return InfoPtr(entry()(0)); }

inline std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

inline osc_voice_s read_voice(const zq_plugin_voice_s *v) {
    osc_voice_s s;
    std::memcpy(&s, v, sizeof s);
    return s;
}

inline std::vector<uint8_t> voice_bytes(const zq_plugin_voice_s *v) {
    return bytes_of(v, sizeof(osc_voice_s));
}

// A descriptor, one instance and one bound voice with a sample rate.
struct Rig {
    InfoPtr info = new_info();
    SharedPtr shared{info->shared_new(info.get())};
    VoicePtr voice = new_voice(48000.0f);

    explicit Rig(float sample_rate = 48000.0f) { set_sample_rate(sample_rate); }

    VoicePtr new_voice(float sample_rate) const {
        VoicePtr v(info->voice_new(info.get(), 0));
        v->shared = shared.get();
        info->set_sample_rate(v.get(), sample_rate);
        return v;
    }

    void set_sample_rate(float r) { info->set_sample_rate(voice.get(), r); }
    void set_param(uint32_t i, float v) { info->set_param_value(shared.get(), i, v); }
    float param(uint32_t i) const { return info->get_param_value(shared.get(), i); }
    void set_mod(uint32_t i, float v) { info->set_mod_value(voice.get(), i, v, 0); }
    void note_on(int32_t flag = 0) { info->note_on(voice.get(), flag, 60, 1.0f); }
    void prepare(uint32_t n, float freq_hz, float note) {
        info->prepare_block(voice.get(), n, freq_hz, note, 0.0f, 0.0f);
    }
    std::vector<float> render(uint32_t n) { return render(voice.get(), n); }
    // Interleaved output of n frames. The buffer is pre-filled with a NaN
    // pattern and has one guard frame: every float of the block must be
    // written, nothing past it, and both channels must agree bit for bit.
    std::vector<float> render(zq_plugin_voice_s *v, uint32_t n) {
        std::vector<float> out(2 * size_t{n} + 2, from_bits(sentinel));
        info->process_replace(v, 1, nullptr, out.data(), n);
        EXPECT_EQ(bits(out[2 * size_t{n}]), sentinel) << "wrote past the block";
        EXPECT_EQ(bits(out[2 * size_t{n} + 1]), sentinel) << "wrote past the block";
        out.resize(2 * size_t{n});
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_NE(bits(out[2 * i]), sentinel) << "frame " << i << " not written";
            EXPECT_EQ(bits(out[2 * i]), bits(out[2 * i + 1])) << "channels differ at frame " << i;
        }
        return out;
    }
    static constexpr uint32_t sentinel = 0x7FA5A5A5u;
    osc_voice_s state() const { return read_voice(voice.get()); }
};

// The ten ramps of the voice record, by name.
struct RampMember {
    const char *name;
    osc_ramp_s osc_voice_s::*ramp;
};
inline constexpr RampMember ramp_members[] = {
    {"phase_inc", &osc_voice_s::phase_inc}, {"note", &osc_voice_s::note},
    {"freq_2", &osc_voice_s::freq_2},       {"fm", &osc_voice_s::fm},
    {"cutoff", &osc_voice_s::cutoff},       {"res", &osc_voice_s::res},
    {"vsync_off", &osc_voice_s::vsync_off}, {"flt_off", &osc_voice_s::flt_off},
    {"color", &osc_voice_s::color},         {"detune", &osc_voice_s::detune},
};

// Left channel of an interleaved block.
inline std::vector<float> left(const std::vector<float> &out) {
    std::vector<float> l;
    for (size_t i = 0; i < out.size(); i += 2) l.push_back(out[i]);
    return l;
}

}  // namespace osc_test
