// One voice of each plugin, 256-frame blocks at 48 kHz: the plain
// step-by-step loop with the C library's math and with ours, and the shipped
// paths (baseline and AVX2), all in one run. Voices are made and prepared by
// the loaded plugin libraries; each benchmark then renders copies of the
// prepared record with one loop. At the end a table gives ns per frame,
// voices in real time on one core and the speed-up over the plain loop with
// the C library's math.
#include <benchmark/benchmark.h>

#include <osc_render.h>
#include <plugin/plugin_library.h>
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

tpl::tpl_voice_s tpl_voice() {
    Loaded &l = tpl_lib();
    l.info->note_on(l.voice, 0, 69, 1.0f);
    l.info->prepare_block(l.voice, 0, 440.0f, 69.0f, 0.0f, 0.0f);
    tpl::tpl_voice_s v;
    std::memcpy(&v, l.voice, sizeof v);
    return v;
}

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

void osc_bench(benchmark::State &state, bool settled, int path) {
    const osc::osc_voice_s v = osc_voice(settled);
    switch (path) {
        case 0: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_straight<osc::libm_math>(x, o, block); }); break;
        case 1: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_straight<osc::own_math>(x, o, block); }); break;
        case 2: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_pipelined_sse2(x, o, block); }); break;
        default: run(state, v, [](osc::osc_voice_s *x, const float *, float *o) { osc::render_pipelined_avx2(x, o, block); }); break;
    }
}

void tpl_bench(benchmark::State &state, int path) {
    const tpl::tpl_voice_s v = tpl_voice();
    if (path == 0)
        run(state, v, [](tpl::tpl_voice_s *x, const float *in, float *o) { tpl::render_scalar(x, 1, in, o, block); });
    else
        run(state, v, [](tpl::tpl_voice_s *x, const float *in, float *o) { tpl::render_avx2(x, 1, in, o, block); });
}

const char *const osc_paths[] = {"plain+libm", "plain+own", "pipelined/sse2", "pipelined/avx2"};
const char *const tpl_paths[] = {"scalar/sse2", "lanes/avx2"};

// Keeps every result for the summary table.
class Collect : public benchmark::ConsoleReporter {
public:
    std::vector<std::pair<std::string, double>> ns_per_frame;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            auto it = r.counters.find("ns_per_frame");
            if (it != r.counters.end()) ns_per_frame.emplace_back(r.benchmark_name(), it->second.value);
        }
    }
};

// One loop with its own copy of a prepared voice, for the paired round.
struct Contender {
    std::string name;
    std::function<void()> render_block;
};

std::vector<Contender> contenders(bool avx2) {
    std::vector<Contender> list;
    auto in = std::make_shared<std::vector<float>>(block, 0.0f);
    auto out = std::make_shared<std::vector<float>>(2 * block);
    using osc_fn = void (*)(osc::osc_voice_s *, float *, uint32_t);
    const osc_fn osc_loops[] = {osc::render_straight<osc::libm_math>, osc::render_straight<osc::own_math>,
                                osc::render_pipelined_sse2, osc::render_pipelined_avx2};
    for (int settled = 0; settled < 2; ++settled)
        for (int p = 0; p < 4; ++p) {
            if (p == 3 && !avx2) continue;
            auto v = std::make_shared<osc::osc_voice_s>(osc_voice(settled != 0));
            const osc_fn fn = osc_loops[p];
            list.push_back({std::string("osc/") + (settled ? "settled/" : "normal/") + osc_paths[p],
                            [v, out, fn] { fn(v.get(), out->data(), block); }});
        }
    for (int p = 0; p < 2; ++p) {
        if (p == 1 && !avx2) continue;
        auto v = std::make_shared<tpl::tpl_voice_s>(tpl_voice());
        list.push_back({std::string("template/") + tpl_paths[p], [v, in, out, p] {
                            if (p == 0)
                                tpl::render_scalar(v.get(), 1, in->data(), out->data(), block);
                            else
                                tpl::render_avx2(v.get(), 1, in->data(), out->data(), block);
                        }});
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
            best[i] = std::min(best[i], dt.count() / (blocks * block));
        }
    std::vector<std::pair<std::string, double>> result;
    for (size_t i = 0; i < list.size(); ++i) result.emplace_back(list[i].name, best[i]);
    return result;
}

void print_summary(const char *title, const std::vector<std::pair<std::string, double>> &ns_per_frame) {
    // Each result against the first one of its group (the plain loop with
    // the C library's math, or the template's scalar loop), and each
    // settled oscillator against the normal one on the same loop.
    std::map<std::string, double> first, by_name;
    std::printf("\n%s\n%-30s %10s %16s %10s %14s\n", title, "render loop", "ns/frame", "voices/core@48k",
                "speed-up", "settled/normal");
    for (const auto &[name, ns] : ns_per_frame) {
        const std::string group = name.substr(0, name.find('/', name.find('/') + 1) + 1);
        const std::string key = name.rfind("template/", 0) == 0 ? "template/" : group;
        if (!first.count(key)) first[key] = ns;
        by_name[name] = ns;
        std::printf("%-30s %10.1f %16.1f %9.2fx", name.c_str(), ns, 1e9 / (ns * rate), first[key] / ns);
        const std::string normal = "osc/normal/" + name.substr(group.size());
        if (key == "osc/settled/" && by_name.count(normal)) std::printf(" %13.2fx", ns / by_name[normal]);
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool avx2 = torvu::support::cpu_has_avx2();
    for (int settled = 0; settled < 2; ++settled)
        for (int p = 0; p < 4; ++p) {
            if (p == 3 && !avx2) continue;
            const std::string name = std::string("osc/") + (settled ? "settled/" : "normal/") + osc_paths[p];
            benchmark::RegisterBenchmark(name.c_str(), osc_bench, settled != 0, p);
        }
    for (int p = 0; p < 2; ++p) {
        if (p == 1 && !avx2) continue;
        benchmark::RegisterBenchmark((std::string("template/") + tpl_paths[p]).c_str(), tpl_bench, p);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collect collect;
    benchmark::RunSpecifiedBenchmarks(&collect);
    benchmark::Shutdown();
    print_summary("Google Benchmark, mean time per run:", collect.ns_per_frame);

    std::vector<Contender> list = contenders(avx2);
    print_summary("Paired rounds (300 rounds of 4 blocks, each loop's fastest round):", paired_rounds(list, 300));
    return 0;
}
