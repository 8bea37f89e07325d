// A note's sound does not depend on the block size: every note starts with
// its ramps on their targets, so a voice begins from the note's own values
// whether its first block is 1 frame long or 4096. The template is compared
// bit for bit; the oscillator, whose second shaper turns the smallest
// difference into a different waveform after a while, by peak and RMS. The
// setting is one where the glide from a cleared record is loud: without the
// jump the same measures spread by tens of dB, which the last case checks
// so that the tolerance keeps meaning something.
#include "render_support.h"

#include <io/audio_io.h>
#include <midi/midi_score.h>
#include <render/render_engine.h>

#include <cstring>

namespace render_test {
namespace {

using torvu::host::NoteStart;
using torvu::host::RenderSettings;
using torvu::host::Score;

const uint32_t block_sizes[] = {1, 7, 64, 100, 256, 333, 1000, 4096};

Score::Note note(int64_t start, int64_t end, uint8_t key, uint8_t velocity = 127) {
    Score::Note n;
    n.start = start;
    n.end = end;
    n.key = key;
    n.velocity = velocity;
    return n;
}

// The oscillator setting of the loud glide: a bright, resonant voice.
RenderSettings osc_settings(const torvu::host::Plugin &p) {
    RenderSettings s;
    s.params = {{p.param_index("fm"), 0.4f},
                {p.param_index("vsync_off"), 0.5f},
                {p.param_index("res"), 0.3f},
                {p.param_index("color"), 0.2f}};
    return s;
}

Score one_note() {
    Score s;
    s.notes = {note(0, 48000, 57)};
    return s;
}

struct Level {
    double peak_db, rms_db;
};

Level level(const std::vector<float> &x) {
    const auto st = torvu::host::measure(x);
    return {20 * std::log10(std::max(st.peak, 1e-30)), 20 * std::log10(std::max(st.rms, 1e-30))};
}

std::vector<float> render_at(const std::shared_ptr<torvu::host::Plugin> &p, const Score &score,
                             RenderSettings s, uint32_t block, NoteStart start) {
    s.pool.max_block = block;
    s.pool.note_start = start;
    return torvu::host::render(p, score, s);
}

TEST(BlockSize, TemplateNotesAreTheSameBitsAtEveryBlockSize) {
    auto p = torvu::host::Plugin::load(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH);
    RenderSettings s;
    s.pool.release_ms = 3.0;
    s.params = {{0, 0.7f}};
    s.pool.mods = {{0, -0.1f}};
    // Overlapping notes, so records are reused with the last note's ramps
    // on them, and a stolen voice's record too.
    s.pool.voices = 2;
    Score score;
    score.notes = {note(0, 9000, 57), note(2000, 5000, 64, 90), note(4100, 12000, 69, 60),
                   note(5000, 7001, 72), note(9000, 15000, 45, 127)};
    const auto ref = render_at(p, score, s, 256, NoteStart::jump);
    ASSERT_GT(peak(ref), 0.01);
    for (uint32_t b : block_sizes) {
        const auto out = render_at(p, score, s, b, NoteStart::jump);
        ASSERT_EQ(out.size(), ref.size()) << "block " << b;
        size_t differ = 0, first = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::memcmp(&out[i], &ref[i], sizeof(float)) != 0 && differ++ == 0) first = i;
        EXPECT_EQ(differ, 0u) << "block " << b << ", first at float " << first;
    }
}

struct OscCase {
    const char *label;
    bool phrase;  // the example phrase, else one note of 1 s
};

class OscBlockSize : public ::testing::TestWithParam<OscCase> {};

TEST_P(OscBlockSize, PeakAndRmsAgreeWithinHalfADecibel) {
    auto p = torvu::host::Plugin::load(TORVU_OSC_VOICE_1B_PATH);
    const RenderSettings s = osc_settings(*p);
    const Score score = GetParam().phrase ? torvu::host::read_midi(EXAMPLE_PHRASE_PATH, s.pool.sample_rate) : one_note();
    const Level ref = level(render_at(p, score, s, 256, NoteStart::jump));
    ASSERT_GT(ref.peak_db, -80.0) << "the setting is silent and shows nothing";
    for (uint32_t b : block_sizes) {
        const Level l = level(render_at(p, score, s, b, NoteStart::jump));
        EXPECT_NEAR(l.peak_db, ref.peak_db, 0.5) << "peak at block " << b;
        EXPECT_NEAR(l.rms_db, ref.rms_db, 0.5) << "RMS at block " << b;
    }
}

// Without the jump the first block glides from the cleared record, over a
// time the block size decides: the measure above sees it plainly.
TEST_P(OscBlockSize, WithoutTheJumpTheLevelFollowsTheBlockSize) {
    auto p = torvu::host::Plugin::load(TORVU_OSC_VOICE_1B_PATH);
    const RenderSettings s = osc_settings(*p);
    const Score score = GetParam().phrase ? torvu::host::read_midi(EXAMPLE_PHRASE_PATH, s.pool.sample_rate) : one_note();
    const Level small = level(render_at(p, score, s, 64, NoteStart::ramp));
    const Level large = level(render_at(p, score, s, 4096, NoteStart::ramp));
    EXPECT_GT(std::fabs(large.peak_db - small.peak_db), 6.0);
}

INSTANTIATE_TEST_SUITE_P(Osc, OscBlockSize,
                         ::testing::Values(OscCase{"one_note", false}, OscCase{"phrase", true}),
                         [](const auto &info) { return std::string(info.param.label); });

}  // namespace
}  // namespace render_test
