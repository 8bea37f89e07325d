// Golden renders: a fixed phrase through each plugin and the render engine,
// its SHA-256 compared with the digests in golden_digests.h.
//
// The other render tests compare the engine with itself (one thread against
// several, one block size against another, zqhost against the bridge), so a
// change that alters every render alike, such as summing the voices in
// another order, passes them all. These digests pin the sound itself: the
// chords (three to seven voices summed at once, some of them fading: two
// voices give the same bits in either order, three do not), the
// stolen notes, the bends, the automation, the input and the gain.
//
// The digests are the same on Linux and Windows and on every render path
// (TORVU_SIMD=sse2 or not): the plugins give the same bits everywhere, and
// every thread count gives the bits of one thread.
//
// When the sound is meant to change, `golden_render_test --print-digests`
// prints the table to paste into golden_digests.h.
#include <gtest/gtest.h>

#include <plugin/plugin_library.h>
#include <batch/sha256.h>
#include <render/render_engine.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using torvu::host::Automation;
using torvu::host::RenderSettings;
using torvu::host::RenderStats;
using torvu::host::Score;

struct GoldenDigest {
    const char *name;     // plugin/block<N>
    int64_t frames;       // frames rendered
    const char *sha256;   // of the float stereo, as little-endian bytes
};

const GoldenDigest golden_digests[] = {
#include "golden_digests.h"
};

constexpr float rate = 48000.0f;

int64_t at(double seconds) { return int64_t(seconds * double(rate) + 0.5); }

// The phrase, 3 s and a fixed tail of 0.3 s, on 6 voices: two chords that
// overlap (with the melody 10 notes held, so 4 are stolen), a melody on channel 1 gliding up
// and down, a chord of equal velocities bent down a semitone on channel 0,
// repeated short notes whose releases overlap, and a last chord of seven
// notes (one stolen by its own chord). Velocities differ, so most voices are
// scaled before they are summed.
Score phrase() {
    Score s;
    const auto note = [&](double start, double end, uint8_t key, uint8_t velocity, uint8_t channel = 0) {
        Score::Note n;
        n.start = at(start);
        n.end = at(end);
        n.key = key;
        n.velocity = velocity;
        n.channel = channel;
        s.notes.push_back(n);
    };
    const auto chord = [&](double start, double end, std::vector<uint8_t> keys, std::vector<uint8_t> velocities) {
        for (size_t i = 0; i < keys.size(); ++i) note(start, end, keys[i], velocities[i % velocities.size()]);
    };
    chord(0.0, 0.6, {48, 55, 60, 64}, {100, 90, 110, 80});
    chord(0.5, 1.1, {53, 57, 60, 65, 69}, {70, 127, 95, 60, 105});
    note(0.2, 1.6, 72, 127, 1);
    chord(1.2, 2.0, {62, 66, 69, 74}, {127});
    for (int i = 0; i < 12; ++i) note(2.0 + 0.05 * i, 2.0 + 0.05 * i + 0.03, uint8_t(i % 2 ? 67 : 60), uint8_t(50 + 6 * i));
    chord(2.6, 3.0, {36, 43, 52, 60, 64, 67, 71}, {120, 100, 90, 85, 80, 75, 70});

    // Channel 1 glides up two semitones from 0.3 s, in steps of 1/16 every
    // 10 ms, and back down from 1.0 s; channel 0 drops a semitone at 1.5 s.
    for (int k = 0; k <= 32; ++k) s.bends.push_back({at(0.3 + 0.01 * k), 1, float(k) / 16.0f});
    for (int k = 0; k <= 32; ++k) s.bends.push_back({at(1.0 + 0.01 * k), 1, float(32 - k) / 16.0f});
    s.bends.push_back({at(1.5), 0, -1.0f});
    s.end = at(3.0);
    return s;
}

struct PluginSetup {
    const char *name;
    const char *path;
    // Fixed parameters, the automated one and its points, modulation
    // values written after every note_on (by name).
    std::vector<std::pair<const char *, float>> params;
    const char *automated;
    std::vector<std::pair<double, float>> points;
    std::vector<std::pair<const char *, float>> mods;
};

const PluginSetup plugins[] = {
    {"osc_voice_1b", TORVU_OSC_VOICE_1B_PATH,
     {{"fm", 0.25f}, {"phase_rand", 0.5f}, {"res", 0.625f}, {"color", 0.375f}},
     "cutoff", {{0.0, 0.3f}, {1.5, 0.8f}, {3.0, 0.4f}},
     {{"detune", 0.0078125f}}},
    {"test_template_1", TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, {}, "amp",
     {{0.0, 0.5f}, {2.0, 1.0f}, {3.0, 0.75f}}, {{"amp", 0.125f}}},
};

const uint32_t block_sizes[] = {256, 61};
const uint32_t thread_counts[] = {1, 4};

std::string case_name(const PluginSetup &p, uint32_t block) {
    return std::string(p.name) + "/block" + std::to_string(block);
}

struct Rendered {
    int64_t frames = 0;
    std::string sha256;
    RenderStats stats;
    float peak = 0.0f;  // the largest magnitude; NaN when a sample is not finite
};

Rendered render_case(const PluginSetup &p, uint32_t block, uint32_t threads) {
    auto plugin = torvu::host::Plugin::load(p.path);
    RenderSettings s;
    s.pool.sample_rate = rate;
    s.pool.voices = 6;
    s.pool.max_block = block;
    s.pool.release_ms = 40.0;
    s.pool.steal_ms = 3.0;
    for (const auto &m : p.mods) s.pool.mods.push_back({plugin->mod_index(m.first), m.second});
    for (const auto &v : p.params) s.params.push_back({plugin->param_index(v.first), v.second});
    s.automations.push_back(Automation{plugin->param_index(p.automated), p.points});
    // A triangle for the 1.5 s: exact in single precision, zero past its
    // end. Only the template reads it.
    s.input.resize(size_t(at(1.5)));
    for (size_t i = 0; i < s.input.size(); ++i) s.input[i] = float(int(i % 200) - 100) / 512.0f;
    s.tail_seconds = 0.3;
    s.gain = 0.75f;
    s.threads = threads;

    Rendered r;
    const std::vector<float> out = torvu::host::render(plugin, phrase(), s, 0, &r.stats);
    torvu::host::Sha256 h;
    static_assert(sizeof(float) == 4, "the digests are of 4-byte floats");
    for (float x : out) {
        if (!std::isfinite(x)) r.peak = NAN;
        if (std::fabs(x) > r.peak) r.peak = std::fabs(x);
        uint32_t w;
        std::memcpy(&w, &x, 4);
        const uint8_t le[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
        h.update(le, 4);
    }
    r.frames = int64_t(out.size() / 2);
    r.sha256 = h.finish_hex();
    return r;
}

const GoldenDigest *find_digest(const std::string &name) {
    for (const auto &d : golden_digests)
        if (name == d.name) return &d;
    return nullptr;
}

const char *render_path() {
    const char *simd = std::getenv("TORVU_SIMD");
    return simd && *simd ? simd : "default";
}

const char update_hint[] =
    "If the sound is meant to change, run `build/linux-release/bin/golden_render_test --print-digests` "
    "and paste its table into tests/golden/golden_digests.h (and say why in the commit). If it is not, "
    "the render engine, the voice pool or a plugin now sounds different: look for a change in the order "
    "or the arithmetic of what they sum, scale or ramp.";

struct GoldenCase {
    const PluginSetup *plugin;
    uint32_t block, threads;
};
std::string label(const GoldenCase &c) {
    return std::string(c.plugin->name) + "_block" + std::to_string(c.block) + "_threads" + std::to_string(c.threads);
}
void PrintTo(const GoldenCase &c, std::ostream *os) { *os << label(c); }

std::vector<GoldenCase> golden_cases() {
    std::vector<GoldenCase> v;
    for (const auto &p : plugins)
        for (uint32_t b : block_sizes)
            for (uint32_t t : thread_counts) v.push_back({&p, b, t});
    return v;
}

class GoldenRender : public testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenRender, MatchesTheDigest) {
    const GoldenCase &c = GetParam();
    const std::string name = case_name(*c.plugin, c.block);
    const GoldenDigest *want = find_digest(name);
    ASSERT_NE(want, nullptr) << name << " has no row in tests/golden/golden_digests.h. " << update_hint;
    const Rendered got = render_case(*c.plugin, c.block, c.threads);
    const std::string where = name + " on " + std::to_string(c.threads) + " thread(s), render path " +
                              render_path();
    // The phrase still plays what it is there for: chords of many voices
    // at once and stolen notes.
    EXPECT_GE(got.stats.pool.max_voices, 7u) << where;
    EXPECT_GE(got.stats.pool.stolen, 4) << where;
    // A digest of silence or of NaNs would pin little of the sound.
    EXPECT_GT(got.peak, 0.01f) << where << ": the phrase renders (nearly) silent or not finite";
    EXPECT_EQ(got.frames, want->frames)
        << where << ": the render is " << got.frames << " frames long, the table says " << want->frames
        << " (the score's length or its tail changed). " << update_hint;
    EXPECT_EQ(got.sha256, want->sha256)
        << where << ": the rendered samples changed"
        << (got.frames == want->frames ? " (same length)" : "") << ".\n" << update_hint;
}

INSTANTIATE_TEST_SUITE_P(Phrase, GoldenRender, testing::ValuesIn(golden_cases()),
                         [](const testing::TestParamInfo<GoldenCase> &info) { return label(info.param); });

// Every row of the table is a case the test renders: a row left over from
// a renamed or dropped case would otherwise pin nothing.
TEST(GoldenDigests, EveryRowIsACase) {
    for (const auto &d : golden_digests) {
        bool found = false;
        for (const auto &p : plugins)
            for (uint32_t b : block_sizes) found = found || case_name(p, b) == d.name;
        EXPECT_TRUE(found) << d.name << " in tests/golden/golden_digests.h is no case of the test. "
                           << update_hint;
        EXPECT_EQ(std::strlen(d.sha256), 64u) << d.name;
    }
}

// The table as golden_digests.h holds it, rendered on one thread.
int print_digests() {
    std::printf("// Generated by `golden_render_test --print-digests`; see golden_render_test.cpp.\n");
    std::printf("// case, frames, SHA-256 of the float stereo (little-endian bytes)\n");
    for (const auto &p : plugins)
        for (uint32_t b : block_sizes) {
            const Rendered r = render_case(p, b, 1);
            std::printf("{\"%s\", %s, \"%s\"},\n", case_name(p, b).c_str(), std::to_string(r.frames).c_str(),
                        r.sha256.c_str());
        }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--print-digests") == 0) {
            try {
                return print_digests();
            } catch (const std::exception &e) {
                std::fprintf(stderr, "golden_render_test: %s\n", e.what());
                return 1;
            }
        }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
