// The score the render engine gets from a MIDI file: the example phrase
// gives the notes, bends and controller changes, frame for frame, that the
// former reader (libsmf) gave, kept in phrase_<rate>.score; and a note that
// is never ended lasts until the end of the file, one frame at least.
#include <gtest/gtest.h>

#include <io/audio_io.h>
#include <midi/midi_score.h>

#include <cstdio>
#include <string>

#include "run_program.h"

namespace {

using torvu::host::Score;

// One line per note ("note START END KEY VELOCITY CHANNEL"), bend ("bend
// FRAME CHANNEL SEMITONES") and control change ("cc FRAME CHANNEL NUMBER
// VALUE"), in that order, then the warnings.
std::string text(const Score &s) {
    std::string out;
    char line[128];
    for (const auto &n : s.notes) {
        std::snprintf(line, sizeof line, "note %lld %lld %d %d %d\n", (long long)n.start, (long long)n.end, n.key,
                      n.velocity, n.channel);
        out += line;
    }
    for (const auto &b : s.bends) {
        std::snprintf(line, sizeof line, "bend %lld %d %.9g\n", (long long)b.frame, b.channel, double(b.semitones));
        out += line;
    }
    for (const auto &c : s.controls) {
        std::snprintf(line, sizeof line, "cc %lld %d %d %d\n", (long long)c.frame, c.channel, c.number, c.value);
        out += line;
    }
    for (const auto &w : s.warnings) out += "warning " + w + "\n";
    return out;
}

TEST(MidiScore, ExamplePhraseGivesTheScoreItAlwaysGave) {
    for (const int rate : {48000, 44100}) {
        SCOPED_TRACE(rate);
        const std::string expect =
            zqhost_test::read_file(std::string(TORVU_MIDI_TEST_DIR) + "/phrase_" + std::to_string(rate) + ".score");
        ASSERT_FALSE(expect.empty());
        EXPECT_EQ(text(torvu::host::read_midi(EXAMPLE_PHRASE_PATH, float(rate), 2.0f)), expect);
    }
}

TEST(MidiScore, NoteWithoutEndLastsToTheEndOfTheFile) {
    // A note-on at tick 0 and nothing after it, not even an end of track.
    const Score s = torvu::host::read_midi(std::string(TORVU_MIDI_TEST_DIR) + "/regressions/no_end_of_track.mid",
                                           48000.0f, 2.0f);
    EXPECT_EQ(text(s), "note 0 1 60 100 0\nwarning track 1 has no end-of-track event; it ends after its last event\n");
}

}  // namespace
