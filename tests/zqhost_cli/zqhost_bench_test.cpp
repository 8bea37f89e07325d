// `zqhost bench` runs on both plugins and reports what it measured. Timings
// differ from machine to machine; the checks are on the shape and the
// bookkeeping of the result, not on speed.
#include "zqhost_cli.h"

#include <support/simd_path.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace zqhost_test {
namespace {

using nlohmann::json;

class BenchOnPlugin : public ::testing::TestWithParam<PluginCase> {};

TEST_P(BenchOnPlugin, PrintsTheTable) {
    const ProgramResult r = zq({"bench", *GetParam().path, "--seconds", "0.05", "--threads", "2"});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    EXPECT_NE(r.out.find("ns per frame"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("real-time factor"), std::string::npos) << r.out;
    int rows = 0;
    for (const auto &l : lines_of(r.out)) {
        std::istringstream row(l);
        std::string cores;
        unsigned threads = 0, voices = 0;
        double fps = 0, realtime = -1;
        if (!(row >> cores >> threads >> voices >> fps >> realtime)) continue;
        if (cores == "one") EXPECT_EQ(threads, 1u) << l;
        else if (cores == "all") EXPECT_EQ(threads, 2u) << l;
        else continue;
        ++rows;
        EXPECT_GT(fps, 0.0) << l;
        EXPECT_GE(realtime, 0.0) << l;
    }
    EXPECT_EQ(rows, 2) << r.out;
}

// Odd block sizes and rates. Each thread renders whole blocks round-robin
// over its voices, so the frames rendered divide evenly by the voices of one
// thread x block.
TEST_P(BenchOnPlugin, JsonAccountsForEveryBlock) {
    for (const char *block : {"1", "37", "256"}) {
        SCOPED_TRACE(block);
        const ProgramResult r = zq({"bench", *GetParam().path, "--seconds", "0.03", "--threads", "3",
                                    "--block", block, "--rate", "44100", "--json"});
        ASSERT_EQ(r.exit_code, 0) << said(r);
        const json j = json::parse(r.out);
        const unsigned b = unsigned(std::stoul(block));
        EXPECT_EQ(j.at("block"), b);
        EXPECT_EQ(j.at("sample_rate"), 44100.0);
        EXPECT_GT(j.at("ns_per_frame").get<double>(), 0.0);
        EXPECT_GT(j.at("realtime_factor").get<double>(), 0.0);
        EXPECT_TRUE(j.at("output_finite").get<bool>());
        EXPECT_EQ(j.at("one_core").at("threads"), 1);
        EXPECT_EQ(j.at("all_cores").at("threads"), 3);
        for (const char *run : {"one_core", "all_cores"}) {
            const json &x = j.at(run);
            const uint64_t frames = x.at("voice_frames");
            const uint64_t voices = x.at("voices");
            const uint64_t threads = x.at("threads");
            EXPECT_GT(frames, 0u) << run;
            ASSERT_GT(voices, 0u) << run;
            ASSERT_EQ(voices % threads, 0u) << run;
            EXPECT_EQ(frames % (voices / threads * b), 0u) << run;
            EXPECT_GT(x.at("realtime_voices").get<double>(), 0.0) << run;
        }
    }
}

// The fixture renders NaN as soon as a voice is driven out of order (no
// note_on, no sample rate, process_replace without a prepare_block of the
// same frame count); its NaN twin shows that bench notices.
TEST(BenchCallingOrder, KeptOnEveryVoiceAndThread) {
    struct Case {
        const char *path;
        bool finite;
    } cases[] = {{ZQHOST_ODD_NAMES_PATH, true}, {ZQHOST_NAN_OUTPUT_PATH, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const ProgramResult r =
            zq({"bench", c.path, "--seconds", "0.03", "--threads", "2", "--block", "7", "--json"});
        ASSERT_EQ(r.exit_code, 0) << said(r);
        EXPECT_EQ(json::parse(r.out).at("output_finite").get<bool>(), c.finite) << r.out;
        const ProgramResult text = zq({"bench", c.path, "--seconds", "0.03", "--threads", "2"});
        EXPECT_EQ(text.out.find("NaN") != std::string::npos, !c.finite) << said(text);
    }
}

// TORVU_SIMD set (or not) for one scope of this process, and so for the
// programs it starts.
class SimdVariable {
public:
    explicit SimdVariable(const char *value) {
        const char *old = std::getenv("TORVU_SIMD");
        had_ = old != nullptr;
        if (had_) old_ = old;
        set(value);
    }
    ~SimdVariable() { set(had_ ? old_.c_str() : nullptr); }

private:
    static void set(const char *value) {
#if defined(_WIN32)
        _putenv_s("TORVU_SIMD", value ? value : "");
#else
        if (value) setenv("TORVU_SIMD", value, 1);
        else unsetenv("TORVU_SIMD");
#endif
    }
    bool had_ = false;
    std::string old_;
};

// bench names the path the plugin rendered on: the widest this processor
// runs by default, else the one TORVU_SIMD forces (each this machine runs).
TEST(BenchRenderPath, NamesThePathTaken) {
    using namespace torvu::support;
    struct Case {
        const char *forced;
        simd_path_e want;
    };
    std::vector<Case> cases = {{nullptr, choose_simd_path(nullptr, cpu_has_avx2(), cpu_has_avx512())},
                               {"sse2", simd_sse2}};
    if (cpu_has_avx2()) cases.push_back({"avx2", simd_avx2});
    if (cpu_has_avx512()) cases.push_back({"avx512", simd_avx512});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.forced ? c.forced : "TORVU_SIMD unset");
        SimdVariable v(c.forced);
        const ProgramResult r = zq({"bench", osc_path, "--seconds", "0.02", "--threads", "1", "--json"});
        ASSERT_EQ(r.exit_code, 0) << said(r);
        EXPECT_EQ(json::parse(r.out).at("render_path"), simd_path_name(c.want)) << r.out;
    }
}

// A TORVU_SIMD value that names no path is refused on every machine: the
// plugin gives no descriptor and says why, and zqhost fails with the load
// error's exit code instead of measuring some other path.
TEST(BenchRenderPath, RefusedValueGivesNoDescriptor) {
    SimdVariable v("avx1024");
    for (const PluginCase &c : plugin_cases) {
        SCOPED_TRACE(c.label);
        const ProgramResult r = zq({"bench", *c.path, "--seconds", "0.02", "--threads", "1"});
        EXPECT_EQ(r.exit_code, 3) << said(r);  // the plugin could not be loaded
        EXPECT_NE(r.err.find("TORVU_SIMD=avx1024 names no render path"), std::string::npos) << said(r);
        EXPECT_NE(r.err.find("the plugin gave no descriptor"), std::string::npos) << said(r);
        EXPECT_EQ(r.out.find("ns per frame"), std::string::npos) << said(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, BenchOnPlugin, ::testing::ValuesIn(plugin_cases),
                         plugin_case_name);

}  // namespace
}  // namespace zqhost_test
