// One voice of each plugin, 256-frame blocks at 48 kHz: the plain
// step-by-step loop with the C library's math and with ours, and the shipped
// paths (baseline, AVX2 and AVX-512), and the oscillator's recursion floor
// (its two filters' recursions alone), all in one run. Voices are made and prepared by
// the loaded plugin libraries; each benchmark then renders copies of the
// prepared record with one loop. At the end a table gives ns per frame,
// voices in real time on one core, the speed-up over the plain loop with
// the C library's math and, for the oscillator, the time over the floor.
//
// Then whole renders through the engine on 1, 2, 4 and 8 threads and on
// every core (the default of `zqhost render --midi`): 16-voice chords, the
// same chords under a controller every millisecond, and 10,000 short notes,
// for both plugins. The scores are made here. A table gives the wall time
// per thread count, the speed-up over one thread and whether every count
// gave the same bits.
#include <benchmark/benchmark.h>

#include <osc_render.h>
#include <plugin/plugin_library.h>
#include <render/render_engine.h>
#include <voices/thread_pool.h>
#include <support/simd_path.h>
#include <template_render.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace osc = torvu::plugins::osc_voice_1b;
namespace tpl = torvu::plugins::test_template_1;

constexpr uint32_t block = 256;
constexpr float rate = 48000.0f;

// A plugin library with one descriptor, one instance and one voice.
struct Loaded {
    std::shared_ptr<torvu::host::Library> lib;
    zq_plugin_info_s *info = nullptr;
    zq_plugin_shared_s *shared = nullptr;
    zq_plugin_voice_s *voice = nullptr;

    explicit Loaded(const char *path) : lib(torvu::host::Library::open(path)) {
        auto init = reinterpret_cast<zq_plugin_init_fn>(lib->symbol(ZQ_PLUGIN_ENTRY_NAME));
        info = init(0);
        shared = info->shared_new(info);
        voice = info->voice_new(info, 0);
        voice->shared = shared;
        info->set_sample_rate(voice, rate);
    }
    ~Loaded() {
        info->voice_delete(voice);
        info->shared_delete(shared);
        info->plugin_exit(info);
    }
};

Loaded &osc_lib() {
    static Loaded l(TORVU_OSC_VOICE_1B_PATH);
    return l;
}
Loaded &tpl_lib() {
    static Loaded l(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH);
    return l;
}

// Oscillator settings: a bright, modulated sound, and one whose filter2
// settles on a subnormal fixed point (fm 0, second-shaper exponent 0),
// rendered for 12 seconds first so that it has settled.
osc::osc_voice_s osc_voice(bool settled) {
    Loaded &l = osc_lib();
    const float normal[8] = {1.0f, 0.5f, 0.0f, 0.75f, 0.5f, 0.5f, 0.5f, 0.25f};
    const float quiet[8] = {1.0f, 0.0f, 0.0f, 0.5f, 0.5f, 0.0f, 0.0f, 0.0f};
    for (uint32_t i = 0; i < 8; ++i)
        l.info->set_param_value(l.shared, i, settled ? quiet[i] : normal[i]);
    l.info->note_on(l.voice, 0, 69, 1.0f);
    if (settled) l.info->set_mod_value(l.voice, 6, -0.01f, 0);  // color 0.01 - 0.01 = 0
    l.info->prepare_block(l.voice, 0, 440.0f, 69.0f, 0.0f, 0.0f);
    std::vector<float> out(2 * block);
    const int warm = settled ? static_cast<int>(12 * rate / block) : 4;
    for (int b = 0; b < warm; ++b) l.info->process_replace(l.voice, 1, nullptr, out.data(), block);
    osc::osc_voice_s v;
    std::memcpy(&v, l.voice, sizeof v);
    return v;
}

tpl::tpl_voice_s tpl_voice(float freq_hz = 440.0f) {
    Loaded &l = tpl_lib();
    l.info->note_on(l.voice, 0, 69, 1.0f);
    l.info->prepare_block(l.voice, 0, freq_hz, 69.0f, 0.0f, 0.0f);
    tpl::tpl_voice_s v;
    std::memcpy(&v, l.voice, sizeof v);
    return v;
}

// The recursion floor: the two filters' recursions alone, filter1's two
// cascaded stages and then filter2's for every step, by the render loops'
// own step (the same operations in the same order), with the prepared
// voice's coefficients and state. Inputs come from prepared buffers (one
// carrier cycle of the normal voice for filter1, a shaped copy for filter2),
// so nothing but the recursions is on the chain. filter1's outputs are
// stored and filter2's summed into the frame's mean, as in the render loops,
// so that neither chain can be dropped; no loop can render faster than
// this one, whatever it does around the filters.
struct osc_floor_s {
    osc::osc_voice_s v;
    static constexpr uint32_t steps = 16 * osc::oversampling;  // 16 frames, cycled
    alignas(64) float y[steps], z[steps], b[steps];

    explicit osc_floor_s(const osc::osc_voice_s &prepared) : v(prepared) {
        for (uint32_t j = 0; j < steps; ++j) {
            y[j] = torvu::support::sine_lookup(float(j) / float(steps));
            z[j] = osc::quantise_near_ten(0.5f * y[(j * 7) % steps]);
        }
    }

    void render(float *output, uint32_t num_frames) {
        osc::osc_filter_s filter1 = v.filter1, filter2 = v.filter2;
        const float g1 = v.filter1_coef, g2 = v.filter2_coef, d1 = v.damping, d2 = v.damping2;
        for (uint32_t i = 0; i < num_frames; ++i) {
            const uint32_t at = (i % 16) * osc::oversampling;
            float acc = 0.0f;
            for (uint32_t j = at; j < at + osc::oversampling; ++j) {
                b[j] = osc::svf_band_pass4_step(filter1, y[j], g1, d1, d2);
                acc = acc + osc::svf_band_pass4_step(filter2, z[j], g2, d1, d2);
            }
            const float out = acc * 0.0625f;
            output[2 * i] = out;
            output[2 * i + 1] = out;
        }
        v.filter1 = filter1;
        v.filter2 = filter2;
        benchmark::DoNotOptimize(b);
    }
};

template <class Voice, class Render>
void run(benchmark::State &state, Voice v, Render render) {
    std::vector<float> in(block, 0.0f), out(2 * block);
    for (auto _ : state) {
        render(&v, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * block);
    // Frames per nanosecond, inverted: nanoseconds per frame.
    state.counters["ns_per_frame"] = benchmark::Counter(
        static_cast<double>(state.iterations() * block) * 1e-9,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int osc_floor_path = 5;

void osc_bench(benchmark::State &state, bool settled, int path) {
    const osc::osc_voice_s v = osc_voice(settled);
    if (path == osc_floor_path) {
        auto floor = std::make_shared<osc_floor_s>(v);
        run(state, v, [floor](osc::osc_voice_s *, const float *, float *o) { floor->render(o, block); });
        return;
    }
    switch (path) {
        case 0: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_straight<osc::libm_math>(x, o, block); }); break;
        case 1: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_straight<osc::own_math>(x, o, block); }); break;
        case 2: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_pipelined_sse2(x, o, block); }); break;
        case 3: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_pipelined_avx2(x, o, block); }); break;
        default: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_pipelined_avx512(x, o, block); }); break;
    }
}

void tpl_bench(benchmark::State &state, int path) {
    const tpl::tpl_voice_s v = tpl_voice();
    if (path == 0)
        run(state, v, [](tpl::tpl_voice_s *x, const float *in, float *o) { tpl::render_scalar(x, 1, in, o, block); });
    else if (path == 1)
        run(state, v, [](tpl::tpl_voice_s *x, const float *in, float *o) { tpl::render_avx2(x, 1, in, o, block); });
    else
        run(state, v, [](tpl::tpl_voice_s *x, const float *in, float *o) { tpl::render_avx512(x, 1, in, o, block); });
}

const char *const osc_paths[] = {"plain+libm", "plain+own", "pipelined/sse2", "pipelined/avx2", "pipelined/avx512",
                                 "recursion floor"};
const char *const tpl_paths[] = {"scalar/sse2", "lanes/avx2", "lanes/avx512"};

// Whether loop p of the oscillator (0..5, 5 the recursion floor, measured
// for the normal setting) or the template (0..2) runs here.
bool osc_runs(int p, bool settled, bool avx2, bool avx512) {
    return p < 3 || (p == 3 && avx2) || (p == 4 && avx512) || (p == osc_floor_path && !settled);
}
bool tpl_runs(int p, bool avx2, bool avx512) { return p == 0 || (p == 1 && avx2) || (p == 2 && avx512); }

std::string engine_key(const std::string &name);
std::string load_averages();

// Keeps every result for the summary table.
class Collect : public benchmark::ConsoleReporter {
public:
    std::vector<std::pair<std::string, double>> ns_per_frame;
    std::map<std::string, double> engine_seconds;  // wall time of one render
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            if (r.benchmark_name().rfind("engine/", 0) == 0) {
                engine_seconds[engine_key(r.benchmark_name())] = r.real_accumulated_time / double(r.iterations);
                continue;
            }
            auto it = r.counters.find("ns_per_frame");
            if (it != r.counters.end()) ns_per_frame.emplace_back(r.benchmark_name(), it->second.value);
        }
    }
};

// One loop with its own copy of a prepared voice, for the paired round;
// render_block renders `frames` frames in all.
struct Contender {
    std::string name;
    std::function<void()> render_block;
    uint32_t frames = block;
};

std::vector<Contender> contenders(bool avx2, bool avx512) {
    std::vector<Contender> list;
    auto in = std::make_shared<std::vector<float>>(block, 0.0f);
    auto out = std::make_shared<std::vector<float>>(2 * block);
    using osc_fn = void (*)(osc::osc_voice_s *, float *, uint32_t);
    const osc_fn osc_loops[] = {osc::render_straight<osc::libm_math>, osc::render_straight<osc::own_math>,
                                osc::render_pipelined_sse2, osc::render_pipelined_avx2,
                                osc::render_pipelined_avx512};
    for (int settled = 0; settled < 2; ++settled)
        for (int p = 0; p <= osc_floor_path; ++p) {
            if (!osc_runs(p, settled != 0, avx2, avx512)) continue;
            if (p == osc_floor_path) {
                auto floor = std::make_shared<osc_floor_s>(osc_voice(false));
                list.push_back({std::string("osc/normal/") + osc_paths[p],
                                [floor, out] { floor->render(out->data(), block); }});
                continue;
            }
            auto v = std::make_shared<osc::osc_voice_s>(osc_voice(settled != 0));
            const osc_fn fn = osc_loops[p];
            list.push_back({std::string("osc/") + (settled ? "settled/" : "normal/") + osc_paths[p],
                            [v, out, fn] { fn(v.get(), out->data(), block); }});
        }
    using tpl_fn = void (*)(tpl::tpl_voice_s *, int32_t, const float *, float *, uint32_t);
    const tpl_fn tpl_loops[] = {tpl::render_scalar, tpl::render_avx2, tpl::render_avx512};
    for (int p = 0; p < 3; ++p) {
        if (!tpl_runs(p, avx2, avx512)) continue;
        auto v = std::make_shared<tpl::tpl_voice_s>(tpl_voice());
        const tpl_fn fn = tpl_loops[p];
        list.push_back({std::string("template/") + tpl_paths[p],
                        [v, in, out, fn] { fn(v.get(), 1, in->data(), out->data(), block); }});
    }
    // The template's harder case: eight voices (a chord from 110 Hz to
    // 1.8 kHz) in blocks of 64 frames, one block of each voice in turn, so
    // that each call's set-up counts four times as often and the voices'
    // records and loops take turns.
    constexpr uint32_t short_block = 64;
    constexpr float chord_hz[8] = {110.0f, 164.8f, 220.0f, 329.6f, 440.0f, 659.3f, 1318.5f, 1760.0f};
    for (int p = 0; p < 3; ++p) {
        if (!tpl_runs(p, avx2, avx512)) continue;
        auto voices = std::make_shared<std::vector<tpl::tpl_voice_s>>();
        for (float hz : chord_hz) voices->push_back(tpl_voice(hz));
        const tpl_fn fn = tpl_loops[p];
        list.push_back({std::string("template/8x64/") + tpl_paths[p],
                        [voices, in, out, fn] {
                            for (tpl::tpl_voice_s &v : *voices) fn(&v, 1, in->data(), out->data(), short_block);
                        },
                        8 * short_block});
    }
    return list;
}

// Every loop in turn, a few blocks each, round after round; each loop keeps
// its fastest round. Taking turns exposes all loops to the same state of
// the machine (clock, other load), so their ratios hold even where single
// measurements drift.
std::vector<std::pair<std::string, double>> paired_rounds(std::vector<Contender> &list, int rounds) {
    std::vector<double> best(list.size(), 1e300);
    constexpr int blocks = 4;
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < list.size(); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            for (int b = 0; b < blocks; ++b) list[i].render_block();
            const std::chrono::duration<double, std::nano> dt = std::chrono::steady_clock::now() - t0;
            best[i] = std::min(best[i], dt.count() / (blocks * list[i].frames));
        }
    std::vector<std::pair<std::string, double>> result;
    for (size_t i = 0; i < list.size(); ++i) result.emplace_back(list[i].name, best[i]);
    return result;
}

void print_summary(const char *title, const std::vector<std::pair<std::string, double>> &ns_per_frame) {
    // Each result against the first one of its group (the plain loop with
    // the C library's math, or the template's scalar loop), and each
    // settled oscillator against the normal one on the same loop.
    // Each oscillator loop also against the recursion floor: how far it is
    // from the fastest any loop can be.
    std::map<std::string, double> first, by_name;
    double floor_ns = 0.0;
    for (const auto &[name, ns] : ns_per_frame)
        if (name == std::string("osc/normal/") + osc_paths[osc_floor_path]) floor_ns = ns;
    std::printf("\n%s\n%-30s %10s %16s %10s %10s %14s\n", title, "render loop", "ns/frame", "voices/core@48k",
                "speed-up", "/floor", "settled/normal");
    std::printf("(load averages at the end: %s)\n", load_averages().c_str());
    for (const auto &[name, ns] : ns_per_frame) {
        const std::string group = name.substr(0, name.find('/', name.find('/') + 1) + 1);
        const std::string key = name.rfind("template/8x64/", 0) == 0 ? "template/8x64/"
                                : name.rfind("template/", 0) == 0   ? "template/"
                                                                    : group;
        if (!first.count(key)) first[key] = ns;
        by_name[name] = ns;
        std::printf("%-30s %10.1f %16.1f %9.2fx", name.c_str(), ns, 1e9 / (ns * rate), first[key] / ns);
        if (name.rfind("osc/", 0) == 0 && floor_ns > 0.0)
            std::printf(" %9.2fx", ns / floor_ns);
        else
            std::printf(" %10s", "");
        const std::string normal = "osc/normal/" + name.substr(group.size());
        if (key == "osc/settled/" && by_name.count(normal)) std::printf(" %13.2fx", ns / by_name[normal]);
        std::printf("\n");
    }
}


// Whole renders through the engine.

namespace host = torvu::host;

// 16-note chords every second (two octaves of stacked fourths moving by a
// tone, as make_chords writes them), each held for 0.98 s.
host::Score chords(int seconds) {
    host::Score sc;
    const int64_t second = int64_t(rate);
    for (int c = 0; c < seconds; ++c) {
        const int root = 36 + 2 * (c % 6);
        for (int k = 0; k < 16; ++k) {
            host::Score::Note n;
            n.start = c * second;
            n.end = n.start + second * 49 / 50;
            n.key = uint8_t(root + 5 * k / 2);
            n.velocity = uint8_t(70 + k);
            sc.notes.push_back(n);
        }
    }
    sc.end = seconds * second;
    return sc;
}

// The chords under controller 1 every millisecond, a slow sweep (the
// render maps it onto a parameter).
host::Score chords_under_controller(int seconds) {
    host::Score sc = chords(seconds);
    const int64_t ms = int64_t(rate) / 1000;
    for (int64_t f = 0; f < sc.end; f += ms) {
        host::Score::Control c;
        c.frame = f;
        c.number = 1;
        c.value = uint8_t((f / ms) % 254 < 127 ? (f / ms) % 254 : 253 - (f / ms) % 254);
        sc.controls.push_back(c);
    }
    return sc;
}

// 10,000 notes of 1 ms, one every 1.5 ms over four octaves: with the 5 ms
// release a few voices sound at once, and every note starts and ends
// inside a block.
host::Score short_notes() {
    host::Score sc;
    const int64_t ms = int64_t(rate) / 1000;
    for (int i = 0; i < 10000; ++i) {
        host::Score::Note n;
        n.start = int64_t(i) * 3 * ms / 2;
        n.end = n.start + ms;
        n.key = uint8_t(36 + (i * 7) % 48);
        n.velocity = uint8_t(60 + i % 60);
        sc.notes.push_back(n);
    }
    return sc;
}

// Keeps a hash of what the render wrote, nothing else.
class HashSink : public host::AudioSink {
public:
    void write(const float *stereo, uint32_t frames) override {
        const auto *b = reinterpret_cast<const unsigned char *>(stereo);
        for (size_t i = 0; i < size_t(frames) * 2 * sizeof(float); ++i) hash = (hash ^ b[i]) * 1099511628211ull;
    }
    uint64_t hash = 1469598103934665603ull;
};

struct EngineCase {
    std::string name;
    std::shared_ptr<host::Plugin> plugin;
    host::Score score;
    host::RenderSettings settings;
};

std::vector<EngineCase> &engine_cases() {
    static std::vector<EngineCase> cases = [] {
        std::vector<EngineCase> list;
        const std::pair<const char *, const char *> plugins[] = {{"osc", TORVU_OSC_VOICE_1B_PATH},
                                                                 {"template", TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH}};
        for (const auto &[short_name, path] : plugins) {
            auto plugin = host::Plugin::load(path);
            host::RenderSettings s;
            s.pool.sample_rate = rate;
            const std::string p = std::string(short_name) + "/";
            list.push_back({p + "chords16", plugin, chords(10), s});
            host::RenderSettings cc = s;
            cc.control_maps = {host::ControlMap{1, plugin->num_params() - 1, 0.2f, 0.8f}};
            list.push_back({p + "cc_every_ms", plugin, chords_under_controller(5), cc});
            list.push_back({p + "short_notes", plugin, short_notes(), s});
        }
        return list;
    }();
    return cases;
}

// The thread counts measured: 1, 2, 4, 8 and every core.
std::vector<uint32_t> thread_counts() {
    std::vector<uint32_t> t = {1, 2, 4, 8};
    const uint32_t all = host::ThreadPool::hardware_threads();
    if (std::find(t.begin(), t.end(), all) == t.end()) t.push_back(all);
    return t;
}

// A run's name up to its thread count (the library appends its options).
std::string engine_key(const std::string &name) {
    const size_t at = name.find("/threads:");
    if (at == std::string::npos) return name;
    size_t end = at + 9;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    return name.substr(0, end);
}

std::map<std::string, uint64_t> &engine_hashes() {
    static std::map<std::string, uint64_t> h;
    return h;
}

std::string engine_name(const EngineCase &c, uint32_t threads) {
    return "engine/" + c.name + "/threads:" + std::to_string(threads);
}

void engine_bench(benchmark::State &state, size_t index, uint32_t threads) {
    const EngineCase &c = engine_cases()[index];
    host::RenderSettings s = c.settings;
    s.threads = threads;
    uint64_t hash = 0;
    for (auto _ : state) {
        HashSink sink;
        host::render_to(c.plugin, c.score, s, sink);
        hash = sink.hash;
    }
    engine_hashes()[engine_name(c, threads)] = hash;
}

// Every score on every thread count in turn, round after round; each keeps
// its fastest round (as the loops' paired rounds do, so that the ratios
// hold on a machine whose load drifts), and the hash of what it wrote.
std::map<std::string, double> engine_rounds(int rounds) {
    std::map<std::string, double> best;
    for (int r = 0; r < rounds; ++r)
        for (const auto &c : engine_cases())
            for (uint32_t t : thread_counts()) {
                host::RenderSettings s = c.settings;
                s.threads = t;
                HashSink sink;
                const auto t0 = std::chrono::steady_clock::now();
                host::render_to(c.plugin, c.score, s, sink);
                const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                const std::string n = engine_name(c, t);
                best[n] = best.count(n) ? std::min(best[n], dt) : dt;
                auto &h = engine_hashes()[n];
                if (h != 0 && h != sink.hash) h = 1;  // differs from round to round
                if (h != 1) h = sink.hash;
            }
    return best;
}

// The machine's load averages (1, 5, 15 minutes), where the system tells
// them: the threads' figures mean little on a busy machine.
std::string load_averages() {
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (!f) return "unknown";
    double a = 0, b = 0, c = 0;
    const int got = std::fscanf(f, "%lf %lf %lf", &a, &b, &c);
    std::fclose(f);
    if (got != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return text;
}

// Wall time per thread count, the speed-up over one thread, and whether
// every count wrote the bits of one thread.
void print_engine_summary(const char *title, const std::map<std::string, double> &seconds) {
    const auto counts = thread_counts();
    std::printf("\n%s\n%-22s", title, "score");
    for (uint32_t t : counts) std::printf(" %16s", ("threads " + std::to_string(t)).c_str());
    std::printf("  same bits\n");
    std::printf("(load averages at the end: %s)\n", load_averages().c_str());
    for (const auto &c : engine_cases()) {
        const std::string one = engine_name(c, 1);
        if (!seconds.count(one)) continue;
        std::printf("%-22s", c.name.c_str());
        bool same = true;
        for (uint32_t t : counts) {
            const std::string n = engine_name(c, t);
            if (!seconds.count(n)) {
                std::printf(" %16s", "-");
                continue;
            }
            char cell[64];
            std::snprintf(cell, sizeof cell, "%.3fs (%.2fx)", seconds.at(n), seconds.at(one) / seconds.at(n));
            std::printf(" %16s", cell);
            same = same && engine_hashes()[n] == engine_hashes()[one] && engine_hashes()[n] != 1;
        }
        std::printf("  %s\n", same ? "yes" : "NO");
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool avx2 = torvu::support::cpu_has_avx2();
    const bool avx512 = torvu::support::cpu_has_avx512();
    for (int settled = 0; settled < 2; ++settled)
        for (int p = 0; p <= osc_floor_path; ++p) {
            if (!osc_runs(p, settled != 0, avx2, avx512)) continue;
            const std::string name = std::string("osc/") + (settled ? "settled/" : "normal/") + osc_paths[p];
            benchmark::RegisterBenchmark(name.c_str(), osc_bench, settled != 0, p);
        }
    for (int p = 0; p < 3; ++p) {
        if (!tpl_runs(p, avx2, avx512)) continue;
        benchmark::RegisterBenchmark((std::string("template/") + tpl_paths[p]).c_str(), tpl_bench, p);
    }

    for (size_t i = 0; i < engine_cases().size(); ++i)
        for (uint32_t t : thread_counts())
            benchmark::RegisterBenchmark(engine_name(engine_cases()[i], t).c_str(), engine_bench, i, t)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collect collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    benchmark::Shutdown();
    print_summary("Google Benchmark, mean time per run:", collect.ns_per_frame);

    std::vector<Contender> list = contenders(avx2, avx512);
    print_summary("Paired rounds (300 rounds of 4 blocks, each loop's fastest round):", paired_rounds(list, 300));
    if (!collect.engine_seconds.empty()) {
        char title[160];
        std::snprintf(title, sizeof title,
                      "Whole renders, Google Benchmark, wall time per thread count (speed-up over 1 thread); "
                      "%u hardware threads",
                      host::ThreadPool::hardware_threads());
        print_engine_summary(title, collect.engine_seconds);
        print_engine_summary("Whole renders, paired rounds (5 rounds of every score and count, each its fastest):",
                             engine_rounds(5));
    }
    return 0;
}
