// The real-time slots of a plugin under RealtimeSanitizer: note_on,
// set_param_value, set_mod_value, prepare_block and process_replace are
// called only from a [[clang::nonblocking]] function, so that any
// allocation, lock or system call they make, in the plugin or in anything
// it calls, stops the program with RealtimeSanitizer's report naming the
// call. Everything else (loading, records, checking the output) happens
// outside that context.
//
//   realtime_check PLUGIN.so...
//
// The calls cover the plugin's paths: sample rates from 8 kHz to 768 kHz,
// blocks of 0 to 8192 frames, every parameter and modulation input at
// ordinary, extreme, infinite and NaN values, note-ons with and without
// effect, on two voices of one instance. After the real-time part every
// block's output must have been written (a signalling NaN no arithmetic
// produces fills the buffer before), and for the ordinary settings be
// finite and not all silent, which shows that the plugin really rendered.
// Exit status: 0 all passed, 1 a check failed, 2 usage, 3 a library that
// cannot be used.
#include <zq_plugin.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace {

constexpr uint32_t unwritten_bits = 0x7F8A5A5Au;
constexpr uint32_t max_frames = 8192;
constexpr int num_voices = 2;

struct Block {
    uint32_t frames;
    float freq_hz, note;
    float param, mod;  // given to every parameter and modulation input
    bool ordinary;     // settings whose output must be finite and audible
};

// What the real-time part works on, all allocated before it starts.
struct Rig {
    const zq_plugin_info_s *info;
    zq_plugin_shared_s *shared;
    zq_plugin_voice_s *voices[num_voices];
    const float *input;                 // max_frames mono frames
    float *output[num_voices];          // 2 * max_frames floats per voice
    uint64_t calls = 0;
};

// The real-time context: the five slots, nothing else.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wfunction-effects"  // the slots are checked at run time
void render_block(Rig &rig, const Block &b) [[clang::nonblocking]] {
    const zq_plugin_info_s *d = rig.info;
    for (uint32_t i = 0; i < d->num_params; ++i) d->set_param_value(rig.shared, i, b.param);
    rig.calls += d->num_params;
    for (int k = 0; k < num_voices; ++k) {
        zq_plugin_voice_s *v = rig.voices[k];
        d->note_on(v, 0, static_cast<uint8_t>(60 + k), 1.0f);
        for (uint32_t j = 0; j < d->num_mods; ++j) d->set_mod_value(v, j, b.mod, 0);
        // An empty block first, which sets every ramp to its target at once
        // (so that a block after NaN settings starts afresh), then the block.
        d->prepare_block(v, 0, b.freq_hz * float(k + 1), b.note, 0.0f, 0.0f);
        d->process_replace(v, 1, rig.input, rig.output[k], 0);
        d->prepare_block(v, b.frames, b.freq_hz * float(k + 1), b.note, 0.0f, 0.0f);
        d->process_replace(v, 1, rig.input, rig.output[k], b.frames);
        d->note_on(v, 1, 0, 0.0f);  // a flag that changes nothing
        rig.calls += 6 + d->num_mods;
    }
}
#pragma clang diagnostic pop

uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

int check_library(const char *path) {
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "realtime_check: cannot load %s: %s\n", path, dlerror());
        return 3;
    }
    auto init = reinterpret_cast<zq_plugin_init_fn>(dlsym(lib, ZQ_PLUGIN_ENTRY_NAME));
    zq_plugin_info_s *info = init ? init(0) : nullptr;
    if (!info) {
        std::fprintf(stderr, "realtime_check: %s gives no descriptor\n", path);
        return 3;
    }

    std::vector<float> input(max_frames);
    for (uint32_t i = 0; i < max_frames; ++i) input[i] = 0.25f * std::sin(0.01f * float(i));
    std::vector<float> output[num_voices];
    Rig rig{info, info->shared_new(info), {}, input.data(), {}};
    for (int k = 0; k < num_voices; ++k) {
        output[k].resize(2 * max_frames);
        rig.output[k] = output[k].data();
        rig.voices[k] = info->voice_new(info, 0);
        rig.voices[k]->shared = rig.shared;
    }

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float rates[] = {8000.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f, 768000.0f};
    const uint32_t frames[] = {0, 1, 2, 7, 8, 9, 64, 255, 256, 1024, 4096, 8192};
    struct Value {
        float param, mod;
        bool ordinary;
    };
    const Value values[] = {{0.5f, 0.0f, true}, {0.25f, 0.1f, true}, {1.0f, -0.5f, true}, {0.0f, 0.0f, false},
                            {-1.0f, 2.0f, false}, {1e30f, -1e30f, false}, {1e-40f, 1e-40f, false},
                            {inf, -inf, false},  {nan, nan, false}};

    int failures = 0;
    uint64_t blocks = 0;
    for (float rate : rates) {
        for (auto *v : rig.voices) info->set_sample_rate(v, rate);
        for (uint32_t n : frames) {
            for (const Value &value : values) {
                const Block b{n, 220.0f, 57.0f, value.param, value.mod, value.ordinary};
                for (auto &o : output)
                    for (float &x : o) std::memcpy(&x, &unwritten_bits, 4);
                render_block(rig, b);
                ++blocks;
                for (int k = 0; k < num_voices; ++k) {
                    bool unwritten = false, finite = true, audible = false;
                    for (uint32_t i = 0; i < 2 * n; ++i) {
                        const float y = output[k][i];
                        unwritten |= bits_of(y) == unwritten_bits;
                        finite &= std::isfinite(y);
                        audible |= y != 0.0f;
                    }
                    if (unwritten || (b.ordinary && !finite) || (b.ordinary && n >= 1024 && !audible)) {
                        std::fprintf(stderr, "realtime_check: %s at %g Hz, %u frames, parameters %g: output %s\n",
                                     path, double(rate), n, double(value.param),
                                     unwritten ? "not all written" : !finite ? "not finite" : "silent");
                        ++failures;
                    }
                }
            }
        }
    }

    for (auto *v : rig.voices) info->voice_delete(v);
    info->shared_delete(rig.shared);
    info->plugin_exit(info);
    dlclose(lib);
    std::printf("%s: %llu blocks, %llu slot calls in the real-time context, none unsafe; %d output faults\n", path,
                static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(rig.calls), failures);
    return failures ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: realtime_check PLUGIN.so...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const int s = check_library(argv[i]);
        if (s > status) status = s;
    }
    return status;
}
