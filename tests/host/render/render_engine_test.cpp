// The render engine driven directly: where blocks start and end, what is
// called on which voice, release fades, voice stealing, automation, pitch
// bend and MIDI file reading. The template plugin is the voice here: its
// output is deterministic and it sounds from the first frame.
#include "render_support.h"

#include <io/audio_io.h>
#include <midi/midi_score.h>
#include <render/render_engine.h>

#include <cstring>
#include <map>
#include <set>

namespace render_test {
namespace {

using torvu::host::Automation;
using torvu::host::RenderSettings;
using torvu::host::RenderStats;
using torvu::host::Score;
using torvu::host::TraceCall;

std::shared_ptr<torvu::host::Plugin> template_plugin() {
    return torvu::host::Plugin::load(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH);
}

Score::Note note(int64_t start, int64_t end, uint8_t key, uint8_t velocity = 127, uint8_t channel = 0) {
    Score::Note n;
    n.start = start;
    n.end = end;
    n.key = key;
    n.velocity = velocity;
    n.channel = channel;
    return n;
}

struct Traced {
    std::vector<float> out;
    std::vector<TraceCall> calls;
    RenderStats stats;
};

// A triangle on the left, a falling saw on the right, "level" (index 0)
// scaling both.
std::shared_ptr<torvu::host::Plugin> stereo_plugin() { return torvu::host::Plugin::load(STEREO_FIXTURE_PATH); }

Traced run(const Score &score, const RenderSettings &s, int64_t length = 0,
           const std::shared_ptr<torvu::host::Plugin> &plugin = template_plugin()) {
    Traced t;
    t.out = torvu::host::render(plugin, score, s, length, &t.stats,
                                [&](const TraceCall &c) { t.calls.push_back(c); });
    return t;
}

std::vector<TraceCall> of_kind(const Traced &t, TraceCall::Kind k) {
    std::vector<TraceCall> v;
    for (const auto &c : t.calls)
        if (c.kind == k) v.push_back(c);
    return v;
}

TEST(Automation, StraightLinesHeldAtTheEnds) {
    const Automation a{0, {{1.0, 0.0f}, {2.0, 1.0f}, {2.0, 5.0f}, {4.0, 3.0f}}};
    const struct {
        double t;
        float v;
    } cases[] = {{0.0, 0.0f}, {1.0, 0.0f}, {1.25, 0.25f}, {1.5, 0.5f}, {2.5, 4.5f}, {4.0, 3.0f}, {9.0, 3.0f}};
    for (const auto &c : cases) EXPECT_FLOAT_EQ(a.value_at(c.t), c.v) << "t=" << c.t;
    // A jump: two points at one time go straight to the second value.
    EXPECT_FLOAT_EQ(a.value_at(2.0), 5.0f);
    EXPECT_FLOAT_EQ((Automation{0, {}}).value_at(1.0), 0.0f);
}

TEST(RenderEngine, BlocksSplitAtEveryEventAndPairPrepareWithProcess) {
    RenderSettings s;
    s.pool.sample_rate = 8000.0f;
    s.pool.max_block = 64;
    s.pool.release_ms = 0.0;
    s.pool.mods = {{0, 0.1f}};
    s.control_maps = {{74, 0, 0.2f, 0.6f}};
    s.automations = {Automation{0, {{0.1, 0.3f}, {0.15, 0.5f}}}};  // frames 800 and 1200
    Score score;
    score.notes = {note(0, 333, 57), note(150, 1300, 60), note(901, 1000, 64)};
    score.bends = {{517, 0, 1.0f}};
    score.controls = {{700, 0, 74, 127}, {1111, 0, 7, 10}};  // the second is not mapped
    const Traced t = run(score, s);
    ASSERT_EQ(t.out.size(), 1300u * 2);

    const std::set<int64_t> events{0, 150, 333, 517, 700, 800, 901, 1000, 1111, 1200};
    // Every prepare_block is followed by a process of the same frames on the same voice.
    std::map<int64_t, uint32_t> blocks;  // start -> frames
    for (size_t i = 0; i < t.calls.size(); ++i) {
        if (t.calls[i].kind != TraceCall::prepare_block) continue;
        ASSERT_LT(i + 1, t.calls.size());
        const TraceCall &p = t.calls[i], &q = t.calls[i + 1];
        ASSERT_EQ(q.kind, TraceCall::process) << "at frame " << p.frame;
        EXPECT_EQ(q.voice, p.voice);
        EXPECT_EQ(q.index, p.index);
        EXPECT_EQ(q.frame, p.frame);
        ASSERT_GE(p.index, 1u);
        ASSERT_LE(p.index, s.pool.max_block);
        if (blocks.count(p.frame)) EXPECT_EQ(blocks[p.frame], p.index) << "voices disagree on a block";
        blocks[p.frame] = p.index;
    }
    // Blocks tile the render and start on every event; none runs past one.
    int64_t at = 0;
    for (const auto &[start, n] : blocks) {
        EXPECT_EQ(start, at) << "gap or overlap";
        for (int64_t e : events) EXPECT_FALSE(e > start && e < start + n) << "block " << start << " crosses " << e;
        at = start + n;
    }
    EXPECT_EQ(at, 1300);
    for (int64_t e : events)
        if (e < 1300) EXPECT_EQ(blocks.count(e), 1u) << "no block starts at event " << e;

    // note_on at the note's frame, the modulation right after it.
    const auto ons = of_kind(t, TraceCall::note_on);
    ASSERT_EQ(ons.size(), 3u);
    EXPECT_EQ(ons[0].frame, 0);
    EXPECT_EQ(ons[1].frame, 150);
    EXPECT_EQ(ons[2].frame, 901);
    for (size_t i = 0; i < t.calls.size(); ++i)
        if (t.calls[i].kind == TraceCall::note_on) {
            ASSERT_LT(i + 1, t.calls.size());
            EXPECT_EQ(t.calls[i + 1].kind, TraceCall::set_mod);
            EXPECT_EQ(t.calls[i + 1].voice, t.calls[i].voice);
            EXPECT_EQ(t.calls[i + 1].value, 0.1f);
        }

    // Parameter writes: the controller at its frame mapped onto 0.2..0.6,
    // automation at the value for the end of the block it precedes.
    std::map<int64_t, float> params;
    for (const auto &c : of_kind(t, TraceCall::set_param)) params[c.frame] = c.value;
    EXPECT_FLOAT_EQ(params.at(700), 0.6f);
    ASSERT_EQ(blocks.count(1000), 1u);
    const int64_t end_of_1000 = 1000 + blocks[1000];
    EXPECT_FLOAT_EQ(params.at(1000), 0.3f + 0.2f * float(end_of_1000 - 800) / 400.0f);
    // At 1111 only the automation writes (controller 7 is not mapped).
    std::vector<float> at_1111;
    for (const auto &c : of_kind(t, TraceCall::set_param))
        if (c.frame == 1111) at_1111.push_back(c.value);
    ASSERT_EQ(at_1111.size(), 1u);
    EXPECT_FLOAT_EQ(at_1111[0], 0.3f + 0.2f * float(1111 + blocks[1111] - 800) / 400.0f);

    // Pitch: equal temperament from the key, plus the bend from frame 517.
    for (const auto &c : of_kind(t, TraceCall::prepare_block)) {
        if (c.frame >= 150 && c.frame < 1300 && c.voice == ons[1].voice) {
            const float expect = torvu::host::note_to_hz(c.frame >= 517 ? 61.0 : 60.0);
            EXPECT_EQ(c.value, expect) << "frame " << c.frame;
        }
    }
    EXPECT_FLOAT_EQ(torvu::host::note_to_hz(69.0), 440.0f);
    EXPECT_FLOAT_EQ(torvu::host::note_to_hz(57.0), 220.0f);
}

TEST(RenderEngine, BendFollowsItsChannelOnly) {
    RenderSettings s;
    s.pool.sample_rate = 8000.0f;
    s.pool.release_ms = 0.0;
    Score score;
    score.notes = {note(0, 400, 60, 127, 0), note(0, 400, 60, 127, 1)};
    score.bends = {{100, 1, -2.0f}};
    const Traced t = run(score, s);
    const auto ons = of_kind(t, TraceCall::note_on);
    ASSERT_EQ(ons.size(), 2u);
    for (const auto &c : of_kind(t, TraceCall::prepare_block)) {
        const bool bent = c.voice == ons[1].voice && c.frame >= 100;
        EXPECT_EQ(c.value, torvu::host::note_to_hz(bent ? 58.0 : 60.0)) << c.voice << " at " << c.frame;
    }
}

TEST(RenderEngine, ReleaseFadesLinearlyThenFreesTheVoice) {
    RenderSettings s;
    s.pool.sample_rate = 8000.0f;
    s.pool.max_block = 50;
    s.pool.release_ms = 10.0;  // 80 frames
    Score faded_score, raw_score;
    faded_score.notes = {note(0, 500, 69)};
    raw_score.notes = {note(0, 580, 69)};
    RenderSettings cut = s;
    cut.pool.release_ms = 0.0;
    const Traced faded = run(faded_score, s), raw = run(raw_score, cut);
    ASSERT_EQ(faded.out.size(), 580u * 2);
    ASSERT_EQ(raw.out.size(), 580u * 2);
    for (size_t i = 0; i < 500 * 2; ++i) ASSERT_EQ(faded.out[i], raw.out[i]) << "before the release, float " << i;
    double largest = 0;
    for (int k = 0; k < 80; ++k) {
        const double g = 1.0 - k / 80.0;
        for (int ch = 0; ch < 2; ++ch) {
            const size_t i = size_t(500 + k) * 2 + size_t(ch);
            EXPECT_NEAR(faded.out[i], raw.out[i] * g, 1e-6) << "release frame " << k;
            largest = std::max(largest, double(std::fabs(raw.out[i])));
        }
    }
    ASSERT_GT(largest, 0.01) << "the fade is over silence and shows nothing";
    const auto frees = of_kind(faded, TraceCall::free_voice);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].frame, 580);

    // With no release the voice stops on the note's end: the render is as
    // long as the note, and in a longer render the rest is silence.
    EXPECT_EQ(run(faded_score, cut).out.size(), 500u * 2);
    const Traced cut_t = run(faded_score, cut, 600);
    ASSERT_EQ(cut_t.out.size(), 600u * 2);
    for (size_t i = 0; i < 500 * 2; ++i) ASSERT_EQ(cut_t.out[i], raw.out[i]) << i;
    for (size_t i = 500 * 2; i < 600 * 2; ++i) ASSERT_EQ(cut_t.out[i], 0.0f) << i;
    const auto cut_frees = of_kind(cut_t, TraceCall::free_voice);
    ASSERT_EQ(cut_frees.size(), 1u);
    EXPECT_EQ(cut_frees[0].frame, 500);
}

TEST(RenderEngine, FullPoolStealsTheOldestWithAShortFade) {
    RenderSettings s;
    s.pool.sample_rate = 8000.0f;
    s.pool.max_block = 32;
    s.pool.voices = 2;
    s.pool.release_ms = 0.0;
    s.pool.steal_ms = 2.0;  // 16 frames
    Score score;
    score.notes = {note(0, 1000, 57), note(100, 1000, 60), note(200, 1000, 64), note(300, 1000, 67)};
    const Traced t = run(score, s);
    EXPECT_EQ(t.stats.pool.stolen, 2);
    const auto steals = of_kind(t, TraceCall::steal);
    const auto ons = of_kind(t, TraceCall::note_on);
    ASSERT_EQ(steals.size(), 2u);
    ASSERT_EQ(ons.size(), 4u);
    // The third note takes the first note's place, the fourth the second's.
    EXPECT_EQ(steals[0].frame, 200);
    EXPECT_EQ(steals[0].voice, ons[0].voice);
    EXPECT_EQ(steals[0].index, 57u);
    EXPECT_EQ(steals[1].frame, 300);
    EXPECT_EQ(steals[1].voice, ons[1].voice);
    // New notes start on time, on a record that is not still fading.
    EXPECT_EQ(ons[2].frame, 200);
    EXPECT_NE(ons[2].voice, ons[0].voice);
    EXPECT_NE(ons[2].voice, ons[1].voice);
    std::map<uint32_t, int64_t> freed;
    for (const auto &c : of_kind(t, TraceCall::free_voice))
        if (!freed.count(c.voice)) freed[c.voice] = c.frame;
    // The fade ends at the end of the block that reaches 16 frames.
    EXPECT_GE(freed.at(ons[0].voice), 216);
    EXPECT_LT(freed.at(ons[0].voice), 216 + 32);
    EXPECT_EQ(t.stats.pool.max_voices, 3u);
    // The stolen voice is no longer processed after it was freed.
    for (const auto &c : of_kind(t, TraceCall::process))
        if (c.voice == ons[0].voice && c.frame >= freed.at(ons[0].voice))
            EXPECT_GE(c.frame, 300) << "record rendered after it was freed";
}

// A burst of notes on one frame (a hostile MIDI file can hold 100,000)
// keeps the pool at `voices` held plus max_fading_voices fading records:
// the fade nearest its end makes room, and every note still starts on time.
TEST(RenderEngine, ABurstOfNotesKeepsThePoolBounded) {
    RenderSettings s;
    s.pool.sample_rate = 8000.0f;
    s.pool.max_block = 64;
    s.pool.voices = 4;
    s.pool.release_ms = 0.0;
    s.pool.steal_ms = 50.0;  // 400 frames: every stolen note is still fading
    Score score;
    constexpr int burst = 5000;
    for (int i = 0; i < burst; ++i) score.notes.push_back(note(10, 200, static_cast<uint8_t>(36 + i % 48)));
    const Traced t = run(score, s);
    EXPECT_LE(t.stats.pool.max_voices, s.pool.voices + torvu::host::max_fading_voices);
    EXPECT_EQ(t.stats.pool.stolen, burst - int64_t(s.pool.voices));
    EXPECT_EQ(t.stats.pool.cut_fades, burst - int64_t(s.pool.voices) - int64_t(torvu::host::max_fading_voices));
    std::set<uint32_t> records;
    for (const auto &c : of_kind(t, TraceCall::note_on)) {
        EXPECT_EQ(c.frame, 10);
        records.insert(c.voice);
    }
    EXPECT_EQ(of_kind(t, TraceCall::note_on).size(), size_t(burst));
    EXPECT_EQ(records.size(), size_t(s.pool.voices + torvu::host::max_fading_voices));
}

TEST(RenderEngine, AReleasingVoiceIsNeverStolen) {
    RenderSettings s;
    s.pool.sample_rate = 8000.0f;
    s.pool.max_block = 32;
    s.pool.voices = 1;
    s.pool.release_ms = 10.0;  // 80 frames
    Score score;
    // The second note starts while the first is still fading out.
    score.notes = {note(0, 100, 57), note(120, 400, 60)};
    const Traced t = run(score, s);
    EXPECT_EQ(t.stats.pool.stolen, 0);
    EXPECT_TRUE(of_kind(t, TraceCall::steal).empty());
    EXPECT_EQ(t.stats.pool.max_voices, 2u);
    const auto ons = of_kind(t, TraceCall::note_on);
    ASSERT_EQ(ons.size(), 2u);
    EXPECT_EQ(ons[1].frame, 120);
    EXPECT_NE(ons[1].voice, ons[0].voice);
    // The first note's fade runs its full length from full gain.
    const auto releases = of_kind(t, TraceCall::release);
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases[0].frame, 100);
    EXPECT_EQ(releases[0].voice, ons[0].voice);
    EXPECT_EQ(releases[0].value, 80.0f);
    const auto frees = of_kind(t, TraceCall::free_voice);
    ASSERT_GE(frees.size(), 1u);
    EXPECT_EQ(frees[0].voice, ons[0].voice);
    // Blocks 100-120, 120-152 and 152-184 make 84 frames: it ends with the last.
    EXPECT_EQ(frees[0].frame, 184);
}

// A voice left sounding alone is copied, not added to, from the frame where
// the fade before it ends, even inside a block: a finished fade adds no +0
// that would turn the voice's -0 into +0. At level 0 the fixture's left
// channel is 0 times its triangle, zeros of both signs.
TEST(RenderEngine, AVoiceAloneAfterAFadeKeepsTheSignOfZero) {
    RenderSettings s;
    s.pool.max_block = 256;
    s.pool.release_ms = 1.0;  // 48 frames
    s.params = {{0, 0.0f}};
    Score both, alone;
    both.notes = {note(0, 100, 57), note(100, 400, 64)};
    alone.notes = {note(100, 400, 64)};
    const Traced a = run(both, s, 0, stereo_plugin()), b = run(alone, s, 0, stereo_plugin());
    ASSERT_EQ(a.out.size(), b.out.size());
    int negative_zeros = 0;
    for (size_t i = 2 * 148; i < a.out.size(); ++i) {
        ASSERT_EQ(std::signbit(a.out[i]), std::signbit(b.out[i])) << "sample " << i;
        ASSERT_EQ(a.out[i], b.out[i]) << "sample " << i;
        negative_zeros += a.out[i] == 0.0f && std::signbit(a.out[i]);
    }
    EXPECT_GT(negative_zeros, 10) << "the fixture shows nothing without zeros of both signs";
}

// Voices are summed channel by channel: the mix of two notes is, per
// channel, each note rendered alone, added.
TEST(RenderEngine, LeftAndRightAreMixedSeparately) {
    RenderSettings s;
    s.pool.max_block = 100;
    s.pool.release_ms = 2.0;
    Score both, first, second;
    first.notes = {note(0, 300, 57, 127)};
    second.notes = {note(50, 250, 64, 64)};
    both.notes = {first.notes[0], second.notes[0]};
    const auto plugin = stereo_plugin();
    const Traced mix = run(both, s, 0, plugin);
    const int64_t frames = int64_t(mix.out.size() / 2);
    const Traced a = run(first, s, frames, plugin), b = run(second, s, frames, plugin);
    ASSERT_EQ(mix.out.size(), a.out.size());
    ASSERT_EQ(mix.out.size(), b.out.size());
    size_t differ = 0;
    for (size_t i = 0; i < mix.out.size(); ++i) {
        ASSERT_EQ(mix.out[i], a.out[i] + b.out[i]) << (i % 2 ? "right" : "left") << " of frame " << i / 2;
        if (i % 2 == 0) differ += mix.out[i] != mix.out[i + 1];
    }
    EXPECT_GT(differ, mix.out.size() / 4) << "the fixture's channels should differ";
}

// Voices rendered on several threads, into buffers of their own, summed
// in record order: the same bits as one thread, through steals, cut
// fades, bends and parameter writes between blocks.
TEST(RenderEngine, ThreadsGiveTheBitsOfOneThread) {
    auto osc = torvu::host::Plugin::load(TORVU_OSC_VOICE_1B_PATH);
    RenderSettings s;
    s.pool.sample_rate = 16000.0f;
    s.pool.max_block = 96;
    s.pool.voices = 6;
    s.pool.steal_ms = 20.0;
    s.pool.release_ms = 15.0;
    s.params = {{osc->param_index("fm"), 0.3f}};
    s.automations = {Automation{osc->param_index("cutoff"), {{0.0, 0.2f}, {0.5, 0.8f}}}};
    Score score;
    for (int i = 0; i < 60; ++i)
        score.notes.push_back(note(int64_t(i) * 131, int64_t(i) * 131 + 700 + (i % 5) * 300,
                                   static_cast<uint8_t>(40 + (i * 7) % 36), static_cast<uint8_t>(40 + i), uint8_t(i % 3)));
    score.bends = {{1000, 1, 1.5f}, {3000, 2, -1.0f}};
    RenderStats one_stats;
    const auto one = torvu::host::render(osc, score, s, 0, &one_stats);
    ASSERT_GT(one_stats.pool.stolen, 0);
    ASSERT_GT(peak(one), 1e-3);
    for (uint32_t threads : {2u, 3u, 8u}) {
        s.threads = threads;
        const auto many = torvu::host::render(osc, score, s);
        ASSERT_EQ(many.size(), one.size());
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << threads << " threads";
    }
}

// Scores dense with events, where each voice takes its own note starts
// and blocks through a batch and the threads meet only at parameter
// writes: the bits, the length and the counts of one thread, for every
// thread count and a few block sizes. Controllers every few frames,
// notes a few frames long with steals and cut fades, bends, automation,
// an input read as the render goes, and the default tail.
TEST(RenderEngine, ThreadsGiveTheBitsOfOneThreadOnScoresDenseWithEvents) {
    auto osc = torvu::host::Plugin::load(TORVU_OSC_VOICE_1B_PATH);
    auto tpl = template_plugin();
    struct Case {
        const char *name;
        std::shared_ptr<torvu::host::Plugin> plugin;
        Score score;
        RenderSettings settings;
    };
    std::vector<Case> cases;
    {
        // Eight-note chords under a controller every 5 frames.
        Case c{"chords under a controller", osc, {}, {}};
        c.settings.pool.sample_rate = 16000.0f;
        c.settings.pool.voices = 8;
        c.settings.control_maps = {{1, osc->param_index("cutoff"), 0.2f, 0.9f}};
        for (int chord = 0; chord < 3; ++chord)
            for (int k = 0; k < 8; ++k)
                c.score.notes.push_back(note(chord * 4000, chord * 4000 + 3900, uint8_t(40 + 3 * k + chord), 90));
        // Every 5 frames under the first chord (too little work between
        // two for more than one thread), every 400 after it.
        for (int64_t f = 0; f < 12000; f += f < 4000 ? 5 : 400)
            c.score.controls.push_back({f, 0, 1, uint8_t((f / 5) % 128)});
        cases.push_back(c);
    }
    {
        // Notes of 3 to 40 frames, four voices, stealing and cutting fades,
        // bends every 70 frames on two channels and the cutoff automated.
        Case c{"short notes, steals, bends, automation", osc, {}, {}};
        c.settings.pool.sample_rate = 16000.0f;
        c.settings.pool.voices = 4;
        c.settings.pool.steal_ms = 60.0;
        c.settings.pool.release_ms = 2.0;
        c.settings.automations = {Automation{osc->param_index("cutoff"), {{0.2, 0.3f}, {0.6, 0.7f}}}};
        for (int i = 0; i < 600; ++i)
            c.score.notes.push_back(note(int64_t(i) * 17, int64_t(i) * 17 + 3 + (i * 13) % 38,
                                         uint8_t(36 + (i * 7) % 48), uint8_t(1 + (i * 29) % 127), uint8_t(i % 2)));
        for (int i = 0; i < 140; ++i) c.score.bends.push_back({int64_t(i) * 70, uint8_t(i % 2), float(i % 9) * 0.5f - 2.0f});
        cases.push_back(c);
    }
    {
        // The template with an input read as the render goes: 16 notes
        // held (enough work for several threads), notes a few frames apart
        // among them, and the default tail after them.
        Case c{"template, input, tail", tpl, {}, {}};
        c.settings.pool.sample_rate = 8000.0f;
        c.settings.pool.voices = 24;
        c.settings.pool.release_ms = 300.0;  // a tail longer than the quiet time that could end it
        c.settings.input_reader = [](int64_t frame, float *mono, uint32_t n) {
            for (uint32_t i = 0; i < n; ++i) mono[i] = float((frame + i) % 37) / 37.0f - 0.5f;
        };
        for (int k = 0; k < 16; ++k) c.score.notes.push_back(note(0, 60000, uint8_t(40 + 2 * k), uint8_t(20 + k)));
        for (int i = 0; i < 500; ++i)
            c.score.notes.push_back(note(20000 + int64_t(i) * 9, 20000 + int64_t(i) * 9 + 4 + i % 30,
                                         uint8_t(50 + i % 20), 100));
        cases.push_back(c);
    }
    for (auto &c : cases)
        for (uint32_t block : {1u, 37u, 256u}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            c.settings.pool.max_block = block;
            c.settings.threads = 1;
            RenderStats one_stats;
            const auto one = torvu::host::render(c.plugin, c.score, c.settings, 0, &one_stats);
            ASSERT_GT(peak(one), 1e-3);
            for (uint32_t threads : {2u, 3u, 8u}) {
                c.settings.threads = threads;
                RenderStats stats;
                const auto many = torvu::host::render(c.plugin, c.score, c.settings, 0, &stats);
                ASSERT_EQ(many.size(), one.size()) << threads << " threads";
                EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << threads << " threads";
                EXPECT_EQ(stats.frames, one_stats.frames);
                EXPECT_EQ(stats.pool.blocks, one_stats.pool.blocks);
                EXPECT_EQ(stats.pool.stolen, one_stats.pool.stolen);
                EXPECT_EQ(stats.pool.cut_fades, one_stats.pool.cut_fades);
                EXPECT_EQ(stats.pool.max_voices, one_stats.pool.max_voices);
            }
        }
}

TEST(RenderEngine, RejectsSettingsOutOfRange) {
    Score score;
    score.notes = {note(0, 100, 60)};
    const struct {
        const char *label;
        void (*edit)(RenderSettings &);
    } cases[] = {
        {"block_0", [](RenderSettings &s) { s.pool.max_block = 0; }},
        {"voices_0", [](RenderSettings &s) { s.pool.voices = 0; }},
        {"rate_0", [](RenderSettings &s) { s.pool.sample_rate = 0.0f; }},
        {"param_index", [](RenderSettings &s) { s.params = {{1, 0.5f}}; }},
        {"mod_index", [](RenderSettings &s) { s.pool.mods = {{1, 0.5f}}; }},
        {"automation_index", [](RenderSettings &s) { s.automations = {Automation{3, {{0, 1}}}}; }},
        {"cc_index", [](RenderSettings &s) { s.control_maps = {{1, 2, 0, 1}}; }},
    };
    for (const auto &c : cases) {
        RenderSettings s;
        c.edit(s);
        EXPECT_THROW(torvu::host::render(template_plugin(), score, s), std::invalid_argument) << c.label;
    }
}

TEST(MidiFile, NotesBendsAndControllersInFrames) {
    Scratch dir;
    const std::string path = dir.file("m.mid");
    // 96 ticks per beat at 120 bpm: one tick is 250 frames at 48 kHz.
    MidiBuilder()
        .event(0, {0x90, 60, 100})
        .event(10, {0x91, 60, 80})          // same key, other channel
        .event(20, {0x90, 60, 90})          // same key again on channel 0
        .event(30, {0x80, 60, 0})           // ends the oldest on channel 0
        .event(40, {0x90, 60, 0})           // velocity 0: ends the next one
        .event(41, {0x80, 61, 0})           // nothing to end
        .event(50, {0xE1, 0x00, 0x40})      // centre
        .event(51, {0xE1, 0x7F, 0x7F})      // top
        .event(52, {0xE1, 0x00, 0x00})      // bottom
        .event(60, {0xB0, 74, 33})
        .event(96, {0x81, 60, 0})
        .event(100, {0x90, 72, 127})        // never ended: runs to the end
        .event(192, {0xFF, 0x01, 0x01, 'x'})  // a text event late in the file
        .write(path);
    const Score s = torvu::host::read_midi(path, 48000.0f, 2.0f);
    ASSERT_EQ(s.notes.size(), 4u);
    const struct {
        int64_t start, end;
        int key, velocity, channel;
    } expect[] = {{0, 30 * 250, 60, 100, 0}, {10 * 250, 96 * 250, 60, 80, 1},
                  {20 * 250, 40 * 250, 60, 90, 0}, {100 * 250, 192 * 250, 72, 127, 0}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(s.notes[i].start, expect[i].start);
        EXPECT_EQ(s.notes[i].end, expect[i].end);
        EXPECT_EQ(s.notes[i].key, expect[i].key);
        EXPECT_EQ(s.notes[i].velocity, expect[i].velocity);
        EXPECT_EQ(s.notes[i].channel, expect[i].channel);
    }
    ASSERT_EQ(s.bends.size(), 3u);
    EXPECT_EQ(s.bends[0].frame, 50 * 250);
    EXPECT_EQ(s.bends[0].channel, 1);
    EXPECT_FLOAT_EQ(s.bends[0].semitones, 0.0f);
    EXPECT_FLOAT_EQ(s.bends[1].semitones, 2.0f * 8191.0f / 8192.0f);
    EXPECT_FLOAT_EQ(s.bends[2].semitones, -2.0f);
    ASSERT_EQ(s.controls.size(), 1u);
    EXPECT_EQ(s.controls[0].frame, 60 * 250);
    EXPECT_EQ(s.controls[0].number, 74);
    EXPECT_EQ(s.controls[0].value, 33);
}

TEST(MidiFile, UnreadableFilesAreInputErrors) {
    Scratch dir;
    std::ofstream(dir.file("junk.mid")) << "not midi at all";
    // A header that promises a track, and no track after it.
    auto header_only = MidiBuilder().bytes();
    header_only.resize(14);
    std::ofstream(dir.file("header.mid"), std::ios::binary)
        .write(reinterpret_cast<const char *>(header_only.data()), std::streamsize(header_only.size()));
    std::ofstream(dir.file("empty.mid"));
    for (const char *name : {"junk.mid", "header.mid", "empty.mid", "absent.mid"}) {
        EXPECT_THROW(torvu::host::read_midi(dir.file(name), 48000.0f), torvu::host::InputFileError) << name;
    }
    EXPECT_THROW(torvu::host::read_midi(dir.path().string(), 48000.0f), torvu::host::InputFileError);
}

}  // namespace
}  // namespace render_test
