// Renders a fixed, seeded set of scenarios through both plugin libraries and
// prints one hash per plugin over every output float and every voice record
// after every block. The same program built for Linux and for Windows must
// print the same hashes, on every render path (TORVU_SIMD forcing each):
// same_bits.sh compares them. `render_hash --paths` prints the render paths
// this machine runs, one a line, as the plugins' own dispatch sees them.
//
// Everything here is integer arithmetic or exact float conversions, so the
// scenarios themselves are the same on every platform.
#include <osc_voice.h>
#include <plugin/plugin_library.h>
#include <support/simd_path.h>
#include <test_template_1_voice.h>
#include <zq_plugin.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <limits>
#include <vector>

namespace {

struct Rng {
    uint32_t s;
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // A value in [lo, hi) in steps of (hi - lo) / 4096, or now and then one
    // that no host should send.
    float value(float lo, float hi) {
        static const float odd[] = {std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(), 0.0f, -0.0f, 1e6f,
                                    -1e6f};
        if (next() % 20 == 0) return odd[next() % (sizeof odd / sizeof odd[0])];
        return lo + (hi - lo) * static_cast<float>(next() % 4096) * (1.0f / 4096.0f);
    }
};

// FNV-1a over 32-bit words. Floats that are NaN count as one NaN: when both
// operands of a commutative operation are NaN, which one's sign and payload
// survives is up to the compiler's operand order, not the arithmetic.
struct Hash {
    uint64_t h = 1469598103934665603ull;
    void word(uint32_t w) {
        for (int i = 0; i < 4; ++i) h = (h ^ ((w >> (8 * i)) & 0xFFu)) * 1099511628211ull;
    }
    void add_floats(const float *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t w;
            std::memcpy(&w, &p[i], 4);
            word(p[i] != p[i] ? 0x7FC00000u : w);
        }
    }
    void add_words(const void *p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            uint32_t w;
            std::memcpy(&w, static_cast<const char *>(p) + 4 * i, 4);
            word(w);
        }
    }
};

// Plays `scenarios` notes on one voice of the library and hashes what comes
// out. `record_size` is the plugin's voice record; its head holds pointers,
// which are left out. Its fields are floats, except the 4 bytes at
// `int_word` (0 for none), which are hashed as they are.
uint64_t play(const char *path, size_t record_size, size_t int_word, uint32_t seed, int scenarios,
              uint64_t *frames) {
    auto lib = torvu::host::Library::open(path);
    auto init = reinterpret_cast<zq_plugin_init_fn>(lib->symbol(ZQ_PLUGIN_ENTRY_NAME));
    zq_plugin_info_s *info = init(0);
    if (!info) throw std::runtime_error(std::string(path) + " gave no descriptor");
    zq_plugin_shared_s *shared = info->shared_new(info);
    const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
    Rng rng{seed};
    Hash hash;
    std::vector<float> in, out;
    for (int s = 0; s < scenarios; ++s) {
        zq_plugin_voice_s *voice = info->voice_new(info, 0);
        voice->shared = shared;
        info->set_sample_rate(voice, rates[rng.next() % 5]);
        for (uint32_t p = 0; p < info->num_params; ++p)
            info->set_param_value(shared, p, rng.value(-0.25f, 1.25f));
        for (int note = 0; note < 3; ++note) {
            info->note_on(voice, 0, static_cast<uint8_t>(rng.next() % 128), 1.0f);
            for (uint32_t m = 0; m < info->num_mods; ++m)
                if (rng.next() % 3 == 0) info->set_mod_value(voice, m, rng.value(-0.5f, 0.5f), 0);
            if (rng.next() % 2 == 0) info->prepare_block(voice, 0, 440.0f, 69.0f, 0.0f, 0.0f);
            for (int b = 0; b < 4; ++b) {
                const uint32_t n = rng.next() % 8 == 0 ? rng.next() % 4097 : rng.next() % 300;
                const float freq = static_cast<float>(20 + rng.next() % 8000);
                const float note_number = static_cast<float>(rng.next() % 1280) * 0.1f;
                info->prepare_block(voice, n, freq, note_number, 0.0f, 0.0f);
                in.assign(2 * size_t{n} + 2, 0.0f);
                for (float &x : in) x = rng.value(-1.0f, 1.0f);
                out.assign(2 * size_t{n} + 2, 0.0f);
                info->process_replace(voice, static_cast<int32_t>(rng.next() % 2), in.data(), out.data(), n);
                hash.add_floats(out.data(), out.size());
                const char *rec = reinterpret_cast<const char *>(voice);
                for (size_t at = ZQ_VOICE_HEAD_SIZE; at < record_size; at += 4) {
                    if (at == int_word) {
                        hash.add_words(rec + at, 1);
                    } else {
                        float f;
                        std::memcpy(&f, rec + at, 4);
                        hash.add_floats(&f, 1);
                    }
                }
                *frames += n;
            }
        }
        info->voice_delete(voice);
    }
    info->shared_delete(shared);
    info->plugin_exit(info);
    return hash.h;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--paths") == 0) {
        std::printf("sse2\n");
        if (torvu::support::cpu_has_avx2()) std::printf("avx2\n");
        if (torvu::support::cpu_has_avx512()) std::printf("avx512\n");
        return 0;
    }
    try {
        uint64_t frames = 0;
        using torvu::plugins::osc_voice_1b::osc_voice_s;
        const uint64_t osc = play(TORVU_OSC_VOICE_1B_PATH, sizeof(osc_voice_s),
                                  offsetof(osc_voice_s, noise_state_a), 0x1b0c5eedu, 40, &frames);
        std::printf("torvu_osc_voice_1b %016llx %llu frames\n", static_cast<unsigned long long>(osc),
                    static_cast<unsigned long long>(frames));
        frames = 0;
        const uint64_t tpl = play(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH,
                                  sizeof(torvu::plugins::test_template_1::tpl_voice_s), 0, 0x7e3b1a7eu, 200,
                                  &frames);
        std::printf("torvu_test_template_1_0xfb2dc1ba %016llx %llu frames\n",
                    static_cast<unsigned long long>(tpl), static_cast<unsigned long long>(frames));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "render_hash: %s\n", e.what());
        return 3;
    }
    return 0;
}
