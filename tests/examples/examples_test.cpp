// The examples for authors: the example host renders every plugin here as
// the host library does with the same calls, refuses what it cannot use;
// the example sine plugin passes zqhost validate and sounds as its README
// says; and the header marks as required exactly the slots the host
// library requires.
#include "run_program.h"

#include <plugin/plugin_library.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace zqhost_test {
namespace {

using nlohmann::json;
using torvu::host::Instance;
using torvu::host::Plugin;
using torvu::host::Voice;

const std::string host_example = HOST_EXAMPLE_PATH;
const std::string sine_plugin = SINE_PLUGIN_PATH;
const std::string zqhost = ZQHOST_PATH;

std::string said(const ProgramResult &r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// --- the example host -------------------------------------------------------------

// What the example host does, through the host library: one voice, the
// note at velocity 1, a zero-frame block, then one second at 48 kHz in
// blocks of 256 frames with silence as input; peak and RMS of both channels.
struct Level {
    float peak = 0.0f;
    double rms = 0.0;
};

Level render_like_the_example(const std::string &path, int note) {
    auto plugin = Plugin::load(path);
    auto instance = std::make_shared<Instance>(plugin);
    Voice v(instance, 48000.0f);
    const float hz = static_cast<float>(440.0 * std::pow(2.0, (note - 69) / 12.0));
    std::vector<float> in(256, 0.0f), out(512);
    v.note_on(static_cast<uint8_t>(note), 1.0f);
    v.prepare_block(0, hz, static_cast<float>(note));
    v.process(out.data(), 0, in.data(), 1);
    Level l;
    double sum = 0.0;
    for (uint32_t done = 0; done < 48000; done += 256) {
        const uint32_t n = std::min<uint32_t>(256, 48000 - done);
        v.prepare_block(n, hz, static_cast<float>(note));
        v.process(out.data(), n, in.data(), 1);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            l.peak = std::max(l.peak, std::fabs(out[i]));
            sum += double(out[i]) * double(out[i]);
        }
    }
    l.rms = std::sqrt(sum / (2.0 * 48000));
    return l;
}

struct HostCase {
    const char *label;
    const char *path;
    int note;
};
void PrintTo(const HostCase &c, std::ostream *os) { *os << c.label; }

class ExampleHost : public ::testing::TestWithParam<HostCase> {};

// The printed levels are the host library's to the last bit: the example
// makes the same calls in the same order (a missing zero-frame block or
// another velocity would change the first block; a null input would crash
// the template).
TEST_P(ExampleHost, RendersWhatTheHostLibraryRenders) {
    const HostCase &c = GetParam();
    const ProgramResult r = run_program(host_example, {c.path, std::to_string(c.note)});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    EXPECT_NE(r.out.find("plugin: " + Plugin::load(c.path)->name() + " ("), std::string::npos)
        << said(r);

    std::smatch m;
    const std::regex line(R"(note (\d+) \(([^ ]+) Hz\): 48000 frames at 48000 Hz, peak ([^,]+), rms (\S+))");
    ASSERT_TRUE(std::regex_search(r.out, m, line)) << said(r);
    EXPECT_EQ(std::stoi(m[1]), c.note);
    const Level want = render_like_the_example(c.path, c.note);
    EXPECT_EQ(std::strtof(m[3].str().c_str(), nullptr), want.peak) << said(r);
    EXPECT_EQ(std::strtod(m[4].str().c_str(), nullptr), want.rms) << said(r);
    EXPECT_GT(want.peak, 0.01f) << "the note is heard";
}

const HostCase host_cases[] = {
    {"osc_voice_1b", TORVU_OSC_VOICE_1B_PATH, 57},
    {"test_template_1", TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, 69},
    {"sine_plugin", SINE_PLUGIN_PATH, 81},
};

INSTANTIATE_TEST_SUITE_P(Plugins, ExampleHost, ::testing::ValuesIn(host_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// A plugin that renders NaN whenever the calling order is broken (no shared
// record, no sample rate, no note_on, or a process_replace without its own
// prepare_block) renders silence in the example host.
TEST(ExampleHostOrder, KeepsTheCallingOrder) {
    const ProgramResult r = run_program(host_example, {ODD_NAMES_PATH});
    EXPECT_EQ(r.exit_code, 0) << said(r);
    EXPECT_NE(r.out.find("peak 0, rms 0\n"), std::string::npos) << said(r);
}

struct RefusalCase {
    const char *label;
    std::vector<std::string> args;
    int exit_code;
    const char *says;  // on stderr
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.label; }

class ExampleHostRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ExampleHostRefuses, WithItsExitCodeAndAReason) {
    const RefusalCase &c = GetParam();
    const ProgramResult r = run_program(host_example, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << said(r);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << said(r);
    EXPECT_EQ(r.out.find(" frames at "), std::string::npos) << "nothing rendered\n" << said(r);
}

const RefusalCase refusal_cases[] = {
    {"no_arguments", {}, 2, "usage"},
    {"three_arguments", {SINE_PLUGIN_PATH, "60", "1"}, 2, "usage"},
    {"note_above_127", {SINE_PLUGIN_PATH, "128"}, 2, "usage"},
    {"negative_note", {SINE_PLUGIN_PATH, "-1"}, 2, "usage"},
    {"note_with_junk", {SINE_PLUGIN_PATH, "60x"}, 2, "usage"},
    {"empty_note", {SINE_PLUGIN_PATH, ""}, 2, "usage"},
    {"no_such_file", {NO_SUCH_LIBRARY_PATH}, 3, "cannot load"},
    {"no_entry_point", {NO_ENTRY_PATH}, 3, "does not export zq_plugin_init"},
    {"required_slot_null", {MISSING_SLOT_PATH}, 3, "required slot note_on"},
    {"nan_output", {NAN_OUTPUT_PATH}, 1, "NaN"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, ExampleHostRefuses, ::testing::ValuesIn(refusal_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// --- the example plugin -------------------------------------------------------------

TEST(ExamplePlugin, PassesValidate) {
    const ProgramResult r = run_program(zqhost, {"validate", sine_plugin, "--json"});
    EXPECT_EQ(r.exit_code, 0) << said(r);
    json report;
    try {
        report = json::parse(r.out);
    } catch (const json::exception &e) {
        FAIL() << "not valid JSON: " << e.what() << "\n" << said(r);
    }
    EXPECT_EQ(report.value("failed", -1), 0) << said(r);
    std::set<std::string> failed, skipped;
    for (const auto &c : report.value("checks", json::array())) {
        if (c.at("outcome") == "fail") failed.insert(c.at("name").get<std::string>());
        if (c.at("outcome") == "skip") skipped.insert(c.at("name").get<std::string>());
    }
    EXPECT_GE(report.value("checks", json::array()).size(), 15u) << said(r);
    EXPECT_EQ(failed, std::set<std::string>{}) << said(r);
    // realtime.no_alloc watches the allocator, which Windows and the
    // sanitizer runtimes do not let zqhost do.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_EQ(skipped, std::set<std::string>{"realtime.no_alloc"}) << said(r);
#else
    EXPECT_EQ(skipped, std::set<std::string>{}) << said(r);
#endif
}

// One second of A4 at 48 kHz with the given settings: each channel's peak
// and the number of times the louder channel crosses zero going up.
struct Sound {
    float peak_l = 0.0f, peak_r = 0.0f;
    int rising = 0;
};

Sound render_sine(float level, float pan, float level_mod) {
    static auto plugin = Plugin::load(sine_plugin);
    auto instance = std::make_shared<Instance>(plugin);
    instance->set_param(plugin->param_index("level"), level);
    instance->set_param(plugin->param_index("pan"), pan);
    Voice v(instance, 48000.0f);
    v.note_on(69, 1.0f);
    v.set_mod(plugin->mod_index("level"), level_mod);
    v.prepare_block(0, 440.0f, 69.0f);
    std::vector<float> out(2 * 48000);
    v.prepare_block(48000, 440.0f, 69.0f);
    v.process(out.data(), 48000);
    Sound s;
    const int ch = pan > 0.5f ? 1 : 0;
    for (size_t i = 0; i < 48000; ++i) {
        s.peak_l = std::max(s.peak_l, std::fabs(out[2 * i]));
        s.peak_r = std::max(s.peak_r, std::fabs(out[2 * i + 1]));
        if (i > 0 && out[2 * (i - 1) + ch] < 0.0f && out[2 * i + ch] >= 0.0f) ++s.rising;
    }
    return s;
}

struct SoundCase {
    const char *label;
    float level, pan, level_mod;
    float want_l, want_r;
};
void PrintTo(const SoundCase &c, std::ostream *os) { *os << c.label; }

class ExamplePluginSound : public ::testing::TestWithParam<SoundCase> {};

// Level maps 0..1 to the amplitude, pan keeps both channels at full level
// in the centre and fades the far one towards an edge, and the modulation
// input adds to the level. The pitch is the note's: 440 periods a second.
TEST_P(ExamplePluginSound, LevelPanAndPitch) {
    const SoundCase &c = GetParam();
    const Sound s = render_sine(c.level, c.pan, c.level_mod);
    EXPECT_NEAR(s.peak_l, c.want_l, 1e-3);
    EXPECT_NEAR(s.peak_r, c.want_r, 1e-3);
    EXPECT_NEAR(s.rising, 440, 1);
}

const SoundCase sound_cases[] = {
    {"reset_values", 0.5f, 0.5f, 0.0f, 0.5f, 0.5f},
    {"full_left", 1.0f, 0.0f, 0.0f, 1.0f, 0.0f},
    {"full_right", 0.8f, 1.0f, 0.0f, 0.0f, 0.8f},
    {"right_of_centre", 0.6f, 0.75f, 0.0f, 0.3f, 0.6f},
    {"level_modulated", 0.25f, 0.5f, 0.5f, 0.75f, 0.75f},
    {"pan_past_the_edge", 0.5f, -3.0f, 0.0f, 0.5f, 0.0f},
};

INSTANTIATE_TEST_SUITE_P(Settings, ExamplePluginSound, ::testing::ValuesIn(sound_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// A voice reused for a second note sounds as a new voice does: note_on
// restarts the phase and clears the modulation, the zero-frame block puts
// the ramps on their targets.
TEST(ExamplePlugin, ReusedVoiceSoundsNew) {
    auto plugin = Plugin::load(sine_plugin);
    auto instance = std::make_shared<Instance>(plugin);
    auto render = [](Voice &v, float hz, uint32_t frames, float mod) {
        v.note_on(60, 1.0f);
        if (mod != 0.0f) v.set_mod(0, mod);
        v.prepare_block(0, hz, 60.0f);
        std::vector<float> out(2 * frames);
        v.prepare_block(frames, hz, 60.0f);
        v.process(out.data(), frames);
        return out;
    };
    Voice used(instance, 44100.0f), fresh(instance, 44100.0f);
    render(used, 1234.5f, 777, 0.3f);  // another pitch, length and level
    EXPECT_EQ(render(used, 261.6f, 1000, 0.0f), render(fresh, 261.6f, 1000, 0.0f));
}

// --- the header ---------------------------------------------------------------------------

// The slots zq_plugin.h marks "required" are those the host library
// refuses a descriptor without.
TEST(InterfaceHeader, RequiredSlotsMatchTheHostLibrary) {
    const std::string text = read_file(ZQ_PLUGIN_HEADER_PATH);
    ASSERT_FALSE(text.empty());
    std::set<std::string> marked;
    const std::regex slot(R"(\n\s+zq_\w+_fn (\w+);\s*/\* required \*/)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), slot); it != std::sregex_iterator(); ++it)
        marked.insert((*it)[1]);
    std::set<std::string> required;
    for (const auto &s : torvu::host::descriptor_slots())
        if (s.required) required.insert(s.name);
    EXPECT_EQ(marked, required);
    EXPECT_EQ(marked.size(), 15u);
}

}  // namespace
}  // namespace zqhost_test
