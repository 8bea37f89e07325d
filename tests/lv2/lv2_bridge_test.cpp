// The bridge as an LV2 host drives it through lilv: a MIDI phrase gives what
// `zqhost render` gives for the same notes, and the controls, note ends,
// stealing, odd block sizes, a restart and a plugin that writes NaN behave.
#include "lilv_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#ifdef ZQHOST_PATH
#include "render_support.h"
#endif

namespace {

using namespace lv2_test;

constexpr double rate = 48000.0;
const char *const nan_fixture_uri = "urn:torvu:lv2:test:validate_fixture_nan";

double rms(const std::vector<float> &x, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, x.size());
    double s = 0;
    for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
    return to > from ? std::sqrt(s / double(to - from)) : 0.0;
}

// The first sample whose bits differ, or -1.
int64_t first_difference(const std::vector<float> &a, const std::vector<float> &b) {
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (std::memcmp(&a[i], &b[i], 4) != 0) return int64_t(i);
    return a.size() == b.size() ? -1 : int64_t(std::min(a.size(), b.size()));
}

// A phrase in MIDI ticks (96 per quarter at 120 bpm: 1/192 s, 250 frames
// at 48 kHz): a note, a chord over it, a bend up a semitone and back, a
// last note at full velocity.
struct TickEvent {
    uint32_t tick;
    std::vector<uint8_t> bytes;
};
const std::vector<TickEvent> phrase = {
    {0, note_on(60, 100)},  {40, note_on(64, 90)}, {40, note_on(67, 80)}, {80, bend(8192 + 4096)},
    {120, note_off(60)},    {120, note_off(64)},   {120, note_off(67)},   {130, note_on(72, 127)},
    {150, bend(8192)},      {170, bend(8192 - 2048)}, {200, note_off(72)},
};
constexpr int64_t frames_per_tick = 250;

std::vector<MidiEvent> phrase_events() {
    std::vector<MidiEvent> e;
    for (const auto &t : phrase) e.push_back({int64_t(t.tick) * frames_per_tick, t.bytes});
    return e;
}

#ifdef ZQHOST_PATH

// What zqhost render makes of the phrase, interleaved stereo.
std::vector<float> zqhost_render(const char *library, uint32_t block, double release_ms) {
    render_test::Scratch dir;
    render_test::MidiBuilder midi;
    for (const auto &t : phrase) midi.event(t.tick, t.bytes);
    midi.write(dir.file("phrase.mid"));
    const auto r = render_test::zqhost({"render", library, "-o", dir.file("out.wav"), "--midi",
                                        dir.file("phrase.mid"), "--format", "f32", "--rate", "48000",
                                        "--block", std::to_string(block), "--release",
                                        std::to_string(release_ms)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto a = render_test::read_audio(dir.file("out.wav"));
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.info.channels, 2);
    return a.samples;
}

struct CompareCase {
    const char *name;
    const char *uri;
    const char *library;
    double release_ms;
    std::vector<uint32_t> lv2_blocks;  // LV2 run sizes, in turn
    uint32_t zqhost_block;
    double max_level_db;  // of any stretch between events against zqhost's; 0: the same bits
};

void PrintTo(const CompareCase &c, std::ostream *os) { *os << c.name; }

class CompareWithZqhost : public ::testing::TestWithParam<CompareCase> {};

// Where the block splits coincide (events on multiples of the block, the
// same block size) the bridge and zqhost make the same calls on the same
// voices and must give the same bits. Where the LV2 host's blocks fall
// elsewhere, the per-block parameter ramps move, and the oscillator's
// output moves with them: the measure is the level (RMS, in dB) of each
// stretch of 50 ms or more between two events against zqhost's, and the
// bits up to the first bend (before which nothing ramps).
TEST_P(CompareWithZqhost, PhraseSoundsAsZqhostRendersIt) {
    const CompareCase &c = GetParam();
    const auto want = zqhost_render(c.library, c.zqhost_block, c.release_ms);
    ASSERT_GT(want.size(), 0u);
    Instance inst(c.uri, rate);
    ASSERT_TRUE(inst.ok());
    inst.control("release") = float(c.release_ms);
    inst.control("safety_clip") = 0.0f;
    const auto got = inst.play(phrase_events(), int64_t(want.size() / 2), c.lv2_blocks);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_GT(rms(want), 0.01);
    if (c.max_level_db == 0.0) {
        const int64_t d = first_difference(got, want);
        EXPECT_EQ(d, -1) << "first difference at frame " << d / 2 << ": " << got[size_t(d)]
                         << " vs " << want[size_t(d)];
    } else {
        // The level of each stretch between two events of the phrase:
        // moved ramps shift phases, and with them the beating of a chord
        // within a few milliseconds, but not the loudness of a stretch.
        std::vector<int64_t> cuts;
        for (const auto &e : phrase_events()) cuts.push_back(e.frame);
        cuts.push_back(int64_t(want.size() / 2));
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        double worst = 0;
        size_t compared = 0;
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            const double a = rms(want, size_t(cuts[k]) * 2, size_t(cuts[k + 1]) * 2);
            const double b = rms(got, size_t(cuts[k]) * 2, size_t(cuts[k + 1]) * 2);
            if (cuts[k + 1] - cuts[k] < 2400 || a < 1e-3) continue;  // 50 ms at least
            worst = std::max(worst, std::fabs(20.0 * std::log10(b / a)));
            ++compared;
        }
        EXPECT_GE(compared, 6u);
        // Up to the first bend every note starts on its own values (the
        // zero-frame jump) and nothing ramps: the same bits, whatever the
        // blocks.
        EXPECT_GE(first_difference(got, want), 2 * 80 * frames_per_tick);
        EXPECT_LT(worst, c.max_level_db) << "largest level difference of a stretch, in dB";
    }
}

const CompareCase compare_cases[] = {
    {"template_block250", template_uri, TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, 0.0, {250}, 250, 0.0},
    {"template_block125", template_uri, TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, 0.0, {125}, 125, 0.0},
    {"template_block50", template_uri, TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, 0.0, {50}, 50, 0.0},
    {"osc_block250", osc_uri, TORVU_OSC_VOICE_1B_PATH, 0.0, {250}, 250, 0.0},
    {"osc_block125_release", osc_uri, TORVU_OSC_VOICE_1B_PATH, 5.0, {125}, 125, 0.0},
    {"osc_odd_blocks", osc_uri, TORVU_OSC_VOICE_1B_PATH, 5.0, {64, 333, 1000, 17, 256}, 256, 1.5},
    {"template_odd_blocks", template_uri, TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, 5.0, {64, 333, 1000, 17}, 256, 0.1},
};

INSTANTIATE_TEST_SUITE_P(Lv2, CompareWithZqhost, ::testing::ValuesIn(compare_cases),
                         [](const auto &info) { return std::string(info.param.name); });

#endif  // ZQHOST_PATH

// One note of `frames` frames in blocks of `block`, with the controls set by `setup`.
std::vector<float> one_note(const char *uri, int64_t frames, const std::function<void(Instance &)> &setup,
                            uint8_t key = 57, uint8_t velocity = 127) {
    Instance inst(uri, rate);
    EXPECT_TRUE(inst.ok());
    if (!inst.ok()) return {};
    setup(inst);
    return inst.play({{0, note_on(key, velocity)}}, frames, {256});
}

TEST(Lv2Bridge, ParameterControlsChangeTheSound) {
    struct Case {
        const char *uri, *control;
        float value;
    };
    const Case cases[] = {
        {osc_uri, "cutoff", 0.1f}, {osc_uri, "fm", 0.6f},   {osc_uri, "color", 0.5f},
        {osc_uri, "freq_2", 0.3f}, {template_uri, "amp", 0.2f},
        {osc_uri, "mod_cutoff", -0.3f}, {template_uri, "mod_amp", -0.2f},
    };
    for (const auto &c : cases) {
        const auto ref = one_note(c.uri, 4800, [](Instance &) {});
        const auto changed = one_note(c.uri, 4800, [&](Instance &i) { i.control(c.control) = c.value; });
        std::vector<float> diff(ref.size());
        for (size_t i = 0; i < ref.size(); ++i) diff[i] = ref[i] - changed[i];
        EXPECT_GT(rms(diff), 0.05 * rms(ref)) << c.control;
    }
}

// A host may write anything into a control: NaN counts as the default (a
// parameter keeps its last value), values beyond the port's range are held
// at its ends.
TEST(Lv2Bridge, ControlsOutOfRangeOrNaNAreHeldToTheirRange) {
    struct Case {
        const char *uri, *control;
        float given, same_as;
    };
    const Case cases[] = {
        {osc_uri, "cutoff", NAN, 0.5f},         {osc_uri, "cutoff", 7.0f, 1.0f},
        {osc_uri, "cutoff", -3.0f, 0.0f},       {osc_uri, "mod_fm", 9.0f, 1.0f},
        {template_uri, "amp", INFINITY, 1.0f},  {template_uri, "level", NAN, 0.0f},
        {template_uri, "level", 100.0f, 12.0f}, {template_uri, "level", -1e9f, -60.0f},
        {template_uri, "bend_range", -5.0f, 0.0f},
    };
    for (const auto &c : cases) {
        const auto play = [&](float v) {
            Instance inst(c.uri, rate);
            inst.control("safety_clip") = 0.0f;
            inst.control(c.control) = v;
            return inst.play({{0, bend(12000)}, {0, note_on(57, 100)}, {300, note_off(57)}}, 1200, {256});
        };
        EXPECT_EQ(first_difference(play(c.given), play(c.same_as)), -1) << c.control << " = " << c.given;
    }
}

TEST(Lv2Bridge, LevelScalesTheOutputInDecibels) {
    const auto ref = one_note(template_uri, 2400, [](Instance &) {});
    for (float db : {-6.0f, -20.0f, 3.0f}) {
        const auto got = one_note(template_uri, 2400, [&](Instance &i) {
            i.control("level") = db;
            i.control("safety_clip") = 0.0f;
        });
        const float g = float(std::pow(10.0, db / 20.0));
        for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_NEAR(got[i], ref[i] * g, 1e-6 * std::fabs(ref[i]) + 1e-9) << db << " dB at " << i;
    }
}

TEST(Lv2Bridge, NoteOffReleasesAndFreesTheVoice) {
    for (float release_ms : {0.0f, 5.0f, 50.0f}) {
        Instance inst(osc_uri, rate);
        ASSERT_TRUE(inst.ok());
        inst.control("release") = release_ms;
        const int64_t release = std::llround(release_ms * 0.001 * rate);
        std::vector<std::pair<int64_t, float>> counts;
        const auto out = inst.play({{0, note_on(60, 100)}, {1000, note_off(60)}}, 1000 + release + 600,
                                   {100}, {}, [&](int64_t f) { counts.push_back({f, inst.control("voices")}); });
        // The note-off lands in the run that starts at frame 1000; the voice
        // is free after the run in which its fade ends.
        for (const auto &[frame, voices] : counts)
            EXPECT_EQ(voices, frame <= 1000 || frame < 1000 + release ? 1.0f : 0.0f)
                << release_ms << " ms release, after frame " << frame;
        // Silent once the fade is over.
        EXPECT_EQ(rms(out, size_t(1000 + release) * 2), 0.0) << release_ms;
        EXPECT_GT(rms(out, 0, 2000), 0.001);
    }
}

TEST(Lv2Bridge, MoreNotesThanThePoolHoldsStealTheOldest) {
    Instance inst(template_uri, rate);
    ASSERT_TRUE(inst.ok());
    inst.control("release") = 0.0f;
    std::vector<MidiEvent> notes;
    for (int k = 0; k < 33; ++k) notes.push_back({0, note_on(uint8_t(40 + k), 10)});
    inst.run_block(notes, 64);
    // 32 held and the stolen one fading out (2 ms).
    EXPECT_EQ(inst.control("voices"), 33.0f);
    inst.run_block({}, 200);
    EXPECT_EQ(inst.control("voices"), 32.0f);
    // The first note was the one stolen: its note-off finds nothing.
    inst.run_block({{0, note_off(40)}}, 64);
    EXPECT_EQ(inst.control("voices"), 32.0f);
    inst.run_block({{0, note_off(41)}}, 64);
    EXPECT_EQ(inst.control("voices"), 31.0f);
    // All notes off.
    inst.run_block({{0, {0xB0, 123, 0}}}, 64);
    EXPECT_EQ(inst.control("voices"), 0.0f);
}

TEST(Lv2Bridge, ZeroFramesAndEventsAtTheLastFrame) {
    // A run of 0 frames takes its events; the note then sounds in the next
    // run exactly as if it had started there.
    const auto ref = one_note(template_uri, 512, [](Instance &) {});
    Instance inst(template_uri, rate);
    ASSERT_TRUE(inst.ok());
    inst.run_block({{0, note_on(57, 127)}}, 0);
    EXPECT_EQ(inst.control("voices"), 1.0f);
    const auto got = inst.play({}, 512, {256});
    EXPECT_EQ(first_difference(got, ref), -1);

    // A note on the last frame of a run: silence before it, the note's first
    // frame at that frame, and the rest in the next run as one long run
    // gives it.
    Instance a(template_uri, rate), b(template_uri, rate);
    const auto whole = b.play({{255, note_on(57, 127)}}, 512, {512});
    a.run_block({{255, note_on(57, 127)}}, 256);
    std::vector<float> split;
    for (uint32_t i = 0; i < 256; ++i) split.insert(split.end(), {a.left()[i], a.right()[i]});
    a.run_block({}, 256);
    for (uint32_t i = 0; i < 256; ++i) split.insert(split.end(), {a.left()[i], a.right()[i]});
    EXPECT_EQ(first_difference(split, whole), -1);
    EXPECT_EQ(rms(whole, 0, 510), 0.0);
    EXPECT_GT(rms(whole, 512), 0.01);

    // Events stamped in beats play at the start of the block.
    Instance beats(template_uri, rate);
    beats.stamps_in_beats = true;
    const auto early = beats.play({{100, note_on(57, 127)}}, 512, {256});
    EXPECT_EQ(first_difference(early, ref), -1);

    // Events stamped past the block or before the previous one are taken at
    // the nearest frame that is not.
    Instance c(template_uri, rate);
    c.run_block({{100, note_on(57, 127)}, {50, note_on(60, 127)}, {9999, note_on(64, 127)}}, 128);
    EXPECT_EQ(c.control("voices"), 3.0f);
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(c.left()[i], 0.0f);
}

TEST(Lv2Bridge, SafetyClipStopsPeaksAndLeavesTheRestUntouched) {
    const std::vector<MidiEvent> chord = {{0, note_on(48, 127)}, {0, note_on(55, 127)}, {0, note_on(60, 127)}};
    std::vector<float> clipped_flags[2];
    std::vector<float> outs[2];
    for (int safety = 0; safety < 2; ++safety) {
        Instance inst(template_uri, rate);
        ASSERT_TRUE(inst.ok());
        inst.control("level") = 12.0f;
        inst.control("safety_clip") = float(safety);
        outs[safety] = inst.play(chord, 4800, {256}, {}, [&](int64_t) {
            clipped_flags[safety].push_back(inst.control("clipped"));
        });
    }
    size_t over = 0;
    for (size_t i = 0; i < outs[0].size(); ++i) {
        const float raw = outs[0][i], safe = outs[1][i];
        if (std::fabs(raw) <= 1.0f) {
            ASSERT_EQ(safe, raw) << i;
        } else {
            ++over;
            ASSERT_EQ(safe, raw > 0 ? 1.0f : -1.0f) << i;
        }
    }
    EXPECT_GT(over, 100u);
    // Both report the blocks that went beyond +-1.
    EXPECT_EQ(clipped_flags[0], clipped_flags[1]);
    EXPECT_NE(std::find(clipped_flags[1].begin(), clipped_flags[1].end(), 1.0f), clipped_flags[1].end());

    // At 0 dB a lone template voice stays below full scale: never clipped.
    Instance quiet(template_uri, rate);
    std::vector<float> flags;
    quiet.play({{0, note_on(60, 127)}}, 4800, {256}, {}, [&](int64_t) { flags.push_back(quiet.control("clipped")); });
    EXPECT_EQ(std::count(flags.begin(), flags.end(), 1.0f), 0);
}

TEST(Lv2Bridge, TheTemplateHearsItsAudioInput) {
    std::vector<float> input(2400);
    for (size_t i = 0; i < input.size(); ++i) input[i] = 0.1f * float(std::sin(double(i) * 0.05));
    Instance with(template_uri, rate), without(template_uri, rate);
    const auto a = with.play({{0, note_on(60, 127)}}, 2400, {256}, input);
    const auto b = without.play({{0, note_on(60, 127)}}, 2400, {256});
    std::vector<float> diff(a.size());
    for (size_t i = 0; i < a.size(); ++i) diff[i] = a[i] - b[i];
    EXPECT_GT(rms(diff), 0.01);
}

TEST(Lv2Bridge, PitchBendMovesThePitchByTheBendRange) {
    // The template's partials sit at multiples of half the note frequency;
    // a bend of the full range at 12 semitones doubles every one of them,
    // so the bent note is the note an octave up (after the block that
    // glides to it).
    Instance bent(template_uri, rate), octave(template_uri, rate);
    bent.control("bend_range") = 12.0f;
    const auto a = bent.play({{0, bend(16383)}, {0, note_on(48, 127)}}, 4096, {256});
    const auto b = octave.play({{0, note_on(60, 127)}}, 4096, {256});
    std::vector<float> diff(a.size());
    for (size_t i = 0; i < a.size(); ++i) diff[i] = a[i] - b[i];
    // 16383 is one step short of the full bend: 12 * 8191/8192 semitones.
    EXPECT_LT(rms(diff), 0.05 * rms(b));
    EXPECT_GT(rms(b), 0.01);
}

// deactivate and activate start over: what was held is gone at once, and
// the next note sounds as a new instance's first, bit for bit. The
// oscillator's start phases (phase_rand) come from generators kept in its
// voice records, so only new records give a new instance's first note.
TEST(Lv2Bridge, ActivateStartsOverAsANewInstance) {
    struct Case {
        const char *label, *uri;
        std::vector<std::pair<const char *, float>> controls;
    };
    const Case cases[] = {
        {"osc", osc_uri, {{"phase_rand", 0.7f}, {"cutoff", 0.3f}, {"release", 50.0f}}},
        {"template", template_uri, {{"amp", 0.8f}, {"release", 50.0f}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        Instance used(c.uri, rate), fresh(c.uri, rate);
        ASSERT_TRUE(used.ok() && fresh.ok());
        for (auto *i : {&used, &fresh})
            for (const auto &[symbol, value] : c.controls) i->control(symbol) = value;
        // Two held notes, a bend and a released note still fading.
        used.play({{0, bend(12000)}, {0, note_on(60, 100)}, {0, note_on(64, 90)}, {100, note_on(67, 80)},
                   {1900, note_off(67)}},
                  2048, {256});
        ASSERT_EQ(used.control("voices"), 3.0f);
        used.restart();
        const auto after = used.play({}, 1024, {256});
        EXPECT_EQ(rms(after), 0.0) << "a held note sounds on after activate";
        EXPECT_EQ(used.control("voices"), 0.0f);

        const auto got = used.play({{0, note_on(57, 127)}}, 4096, {256});
        fresh.play({}, 1024, {256});
        const auto want = fresh.play({{0, note_on(57, 127)}}, 4096, {256});
        ASSERT_GT(rms(want), 0.01);
        const int64_t d = first_difference(got, want);
        EXPECT_EQ(d, -1) << "the first note after activate differs from a new instance's at frame " << d / 2;
    }
}

// Note-on with velocity 0 is a note-off, on any channel; a note-off's own
// velocity does not matter.
TEST(Lv2Bridge, NoteOnWithVelocityZeroIsANoteOff) {
    struct Case {
        const char *label;
        uint8_t channel;
        std::vector<uint8_t> off;
    };
    const Case cases[] = {
        {"note_off", 0, {0x80, 60, 0}},     {"note_off_velocity_64", 0, {0x80, 60, 64}},
        {"note_on_velocity_0", 0, {0x90, 60, 0}}, {"note_on_velocity_0_channel_5", 5, {0x95, 60, 0}},
    };
    const auto play = [](uint8_t channel, const std::vector<uint8_t> &off, std::vector<float> &voices) {
        Instance inst(template_uri, rate);
        EXPECT_TRUE(inst.ok());
        inst.control("release") = 5.0f;
        return inst.play({{0, note_on(60, 100, channel)}, {1000, off}}, 2048, {256}, {},
                         [&](int64_t) { voices.push_back(inst.control("voices")); });
    };
    std::vector<float> ref_voices;
    const auto ref = play(0, {0x80, 60, 0}, ref_voices);
    ASSERT_EQ(ref_voices.back(), 0.0f);
    ASSERT_GT(rms(ref, 0, 2000), 0.01);
    for (const auto &c : cases) {
        std::vector<float> voices;
        const auto got = play(c.channel, c.off, voices);
        EXPECT_EQ(first_difference(got, ref), -1) << c.label;
        EXPECT_EQ(voices, ref_voices) << c.label;
    }
    // Velocity 0 for a key that is not held starts nothing.
    Instance inst(template_uri, rate);
    inst.run_block({{0, note_on(60, 0)}, {10, {0x90, 62, 0}}}, 256);
    EXPECT_EQ(inst.control("voices"), 0.0f);
}

// A plugin that writes NaN: with the safety clip on, every NaN sample is
// written as 0 and its block reported on "clipped"; the other samples pass
// untouched. With the clip off the NaN passes, and is reported all the same.
// The fixture turns NaN where its "tone" is 0.95 or more.
TEST(Lv2Bridge, SafetyClipWritesNaNAsZeroAndReportsIt) {
    BundleWorld world(TORVU_LV2_FIXTURE_DIR "/validate_fixture_nan.lv2");
    std::vector<float> outs[2], flags[2];
    for (int safety = 0; safety < 2; ++safety) {
        Instance inst(world, nan_fixture_uri, rate);
        ASSERT_TRUE(inst.ok());
        inst.control("safety_clip") = float(safety);
        inst.control("tone") = 0.5f;
        std::vector<MidiEvent> none;
        inst.run_block({{0, note_on(57, 127)}}, 256);
        for (int block = 0; block < 12; ++block) {
            // tone up to 1 for blocks 3 to 6: it ramps over each block.
            inst.control("tone") = block >= 3 && block < 7 ? 1.0f : 0.5f;
            inst.run_block(none, 256);
            for (uint32_t i = 0; i < 256; ++i) outs[safety].insert(outs[safety].end(), {inst.left()[i], inst.right()[i]});
            flags[safety].push_back(inst.control("clipped"));
        }
    }
    size_t nans = 0, heard = 0;
    for (size_t i = 0; i < outs[0].size(); ++i) {
        const float raw = outs[0][i], safe = outs[1][i];
        if (std::isnan(raw)) {
            ++nans;
            uint32_t bits;
            std::memcpy(&bits, &safe, 4);
            ASSERT_EQ(bits, 0u) << "sample " << i << " is not written as 0";
        } else {
            heard += raw != 0.0f;
            ASSERT_EQ(std::memcmp(&raw, &safe, 4), 0) << "sample " << i << " was touched";
        }
    }
    EXPECT_GT(nans, 256u);
    EXPECT_GT(heard, 1000u);
    for (size_t b = 0; b < flags[0].size(); ++b) {
        bool has_nan = false;
        for (size_t i = b * 512; i < (b + 1) * 512; ++i) has_nan = has_nan || std::isnan(outs[0][i]);
        EXPECT_EQ(flags[0][b], has_nan ? 1.0f : 0.0f) << "block " << b << ", clip off";
        EXPECT_EQ(flags[1][b], has_nan ? 1.0f : 0.0f) << "block " << b << ", clip on";
    }
}

}  // namespace
