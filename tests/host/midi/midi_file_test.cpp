// The MIDI file reader on files built byte by byte: valid files with the
// events and times they hold, malformed ones with the byte and the reason
// given, the limits on time and event count, the file wrapper, and the
// committed files (the seed corpus and the reproducers of past crashes).
#include <gtest/gtest.h>

#include <midi/midi_file.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using torvu::host::InputFileError;
using torvu::host::MidiFile;
using torvu::host::MidiFormatError;
using torvu::host::parse_midi_file;
using torvu::host::read_midi_file;
using Bytes = std::vector<uint8_t>;

// ------------------------------------------------------------ file pieces

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes header(uint16_t format, uint16_t tracks, uint16_t division) {
    return {'M', 'T', 'h', 'd', 0, 0, 0, 6, uint8_t(format >> 8), uint8_t(format), uint8_t(tracks >> 8),
            uint8_t(tracks), uint8_t(division >> 8), uint8_t(division)};
}

Bytes chunk(const char *id, const Bytes &body) {
    return cat({Bytes(id, id + 4), be32(uint32_t(body.size())), body});
}
Bytes track(const Bytes &body) { return chunk("MTrk", body); }

const Bytes eot = {0x00, 0xFF, 0x2F, 0x00};
Bytes track_eot(const Bytes &body) { return track(cat({body, eot})); }

// One track at 96 ticks per quarter (at 120 bpm a tick is 1/192 s); the
// track body starts at byte 22.
Bytes one_track(const Bytes &body) { return cat({header(0, 1, 96), track(body)}); }

// ------------------------------------------------------------ valid files

struct Ev {
    double seconds;
    uint16_t track;
    uint8_t status, channel, data1, data2;
};

struct ValidCase {
    const char *label;
    Bytes file;
    std::vector<Ev> events;
    double length_seconds;
    std::vector<std::string> warnings;  // each found in one warning, in order
};

void PrintTo(const ValidCase &c, std::ostream *os) { *os << c.label; }

constexpr double tick96 = 0.5 / 96;  // one tick at 96 per quarter and 120 bpm

const std::vector<ValidCase> &valid_cases() {
    static const std::vector<ValidCase> cases = {
        {"note_on_off",
         one_track(cat({{0x00, 0x90, 60, 100, 0x60, 0x80, 60, 64}, eot})),
         {{0, 0, 0x90, 0, 60, 100}, {96 * tick96, 0, 0x80, 0, 60, 64}},
         0.5,
         {}},
        // The status of the last channel message applies to data bytes
        // that follow without one, also after meta and sysex events.
        {"running_status",
         one_track(cat({{0x00, 0x93, 60, 100, 0x30, 62, 90, 0x30, 60, 0, 0x00, 0xFF, 0x01, 0x01, 'x', 0x30, 62,
                         0, 0x00, 0xF0, 0x01, 0xF7, 0x00, 64, 1},
                        eot})),
         {{0, 0, 0x90, 3, 60, 100},
          {48 * tick96, 0, 0x90, 3, 62, 90},
          {96 * tick96, 0, 0x90, 3, 60, 0},
          {144 * tick96, 0, 0x90, 3, 62, 0},
          {144 * tick96, 0, 0x90, 3, 64, 1}},
         144 * tick96,
         {}},
        // A sysex event with a two-byte length, a sysex split into an F0
        // and an F7 packet, and an escape carrying real-time bytes.
        {"sysex_and_escape",
         one_track(cat({{0x00, 0xF0, 0x81, 0x00},
                        Bytes(128, 0x11),
                        {0x00, 0xF0, 0x02, 0x43, 0x12, 0x10, 0xF7, 0x02, 0x00, 0xF7, 0x00, 0xF7, 0x03, 0xF8, 0xFA,
                         0xFC, 0x00, 0x90, 60, 100},
                        eot})),
         {{16 * tick96, 0, 0x90, 0, 60, 100}},
         16 * tick96,
         {}},
        // The tempo halves at tick 96 in the first track and applies to
        // the notes of the second track.
        {"tempo_change_across_tracks",
         cat({header(1, 2, 96), track_eot({0x60, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40}),
              track_eot({0x00, 0x90, 60, 100, 0x60, 0x90, 62, 100, 0x60, 0x80, 60, 0, 0x30, 0x80, 62, 0})}),
         {{0, 1, 0x90, 0, 60, 100}, {0.5, 1, 0x90, 0, 62, 100}, {1.5, 1, 0x80, 0, 60, 0},
          {2.0, 1, 0x80, 0, 62, 0}},
         2.0,
         {}},
        // Two tempo changes on one tick: the later one holds.
        {"tempo_twice_on_one_tick",
         one_track(cat({{0x00, 0xFF, 0x51, 0x03, 0x03, 0xD0, 0x90, 0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x60,
                         0x90, 60, 100},
                        eot})),
         {{1.0, 0, 0x90, 0, 60, 100}},
         1.0,
         {}},
        // Events on the same tick come in track order; a track ends at its
        // own end-of-track event, and the file at the latest one.
        {"format1_three_tracks",
         cat({header(1, 3, 96), track_eot({0x10, 0xB1, 74, 20}), track_eot({0x10, 0xE2, 0x00, 0x40}),
              track(cat({{0x00, 0x90, 60, 1, 0x10, 0x91, 61, 2}, {0x40, 0xFF, 0x2F, 0x00}}))}),
         {{0, 2, 0x90, 0, 60, 1}, {16 * tick96, 0, 0xB0, 1, 74, 20}, {16 * tick96, 1, 0xE0, 2, 0x00, 0x40},
          {16 * tick96, 2, 0x90, 1, 61, 2}},
         80 * tick96,
         {}},
        // A track chunk that ends after a complete event but without an
        // end-of-track event ends there.
        {"missing_end_of_track",
         one_track({0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0}),
         {{0, 0, 0x90, 0, 60, 100}, {0.5, 0, 0x80, 0, 60, 0}},
         0.5,
         {"track 1 has no end-of-track event"}},
        // However many tracks lack one, one warning names the first few.
        {"tracks_without_end_of_track",
         cat({header(1, 10, 96), track({}), track_eot({}), track({}), track({}), track({}), track({}), track({}),
              track({}), track({}), track({0x00, 0x90, 60, 100})}),
         {{0, 9, 0x90, 0, 60, 100}},
         0.0,
         {"9 tracks (1, 3, 4, 5, 6, 7, 8, 9, ...) have no end-of-track event"}},
        {"zero_length_track",
         cat({header(1, 2, 96), track({}), track_eot({0x00, 0x90, 60, 100})}),
         {{0, 1, 0x90, 0, 60, 100}},
         0.0,
         {"track 1 has no end-of-track event"}},
        // Key pressure (2 data bytes), program change and channel pressure
        // (1 each) are skipped, running status included.
        {"skipped_messages",
         one_track(cat({{0x00, 0xA0, 60, 10, 0x00, 20, 30, 0x00, 0xC5, 7, 0x00, 8, 0x00, 0xD0, 99, 0x00, 98,
                         0x08, 0xE0, 0x7F, 0x7F},
                        eot})),
         {{8 * tick96, 0, 0xE0, 0, 0x7F, 0x7F}},
         8 * tick96,
         {}},
        // Unknown chunks before, between and after the tracks, a header
        // longer than 6 bytes and bytes after the last track are skipped.
        {"unknown_chunks",
         cat({{'M', 'T', 'h', 'd', 0, 0, 0, 8, 0, 1, 0, 2, 0, 96, 0xAA, 0xBB}, chunk("XFIH", {1, 2, 3}),
              track_eot({0x00, 0x90, 60, 100}), chunk("MTrx", {0x00, 0x90}), track_eot({0x00, 0x90, 61, 100}),
              chunk("junk", {}), {0xDE, 0xAD}}),
         {{0, 0, 0x90, 0, 60, 100}, {0, 1, 0x90, 0, 61, 100}},
         0.0,
         {}},
        // Meta events of every other kind are skipped by their length; what
        // follows the end of the track in its chunk is not read.
        {"meta_events_and_bytes_after_end",
         one_track(cat({{0x00, 0xFF, 0x03, 0x04, 'l', 'e', 'a', 'd', 0x00, 0xFF, 0x58, 0x04, 4, 2, 24, 8, 0x00,
                         0xFF, 0x7F, 0x81, 0x00},
                        Bytes(128, 0x90),
                        {0x00, 0x90, 60, 100, 0x10, 0xFF, 0x2F, 0x00, 0x00, 0x90, 61, 100, 0xF4}})),
         {{0, 0, 0x90, 0, 60, 100}},
         16 * tick96,
         {}},
        // Format 2: each track starts where the one before it ended.
        {"format2_one_after_another",
         cat({header(2, 2, 96), track(cat({{0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0}, {0x60, 0xFF, 0x2F, 0x00}})),
              track_eot({0x00, 0x90, 62, 100})}),
         {{0, 0, 0x90, 0, 60, 100}, {0.5, 0, 0x80, 0, 60, 0}, {1.0, 1, 0x90, 0, 62, 100}},
         1.0,
         {}},
        {"format0_with_two_tracks",
         cat({header(0, 2, 96), track_eot({0x00, 0x90, 60, 100}), track_eot({0x60, 0x90, 61, 100})}),
         {{0, 0, 0x90, 0, 60, 100}, {0.5, 1, 0x90, 0, 61, 100}},
         0.5,
         {"format 0 file with 2 tracks"}},
        // The longest delta time (4 bytes, 2^28 - 1 ticks) at 1 tick per
        // quarter and 1 us per quarter; the largest division.
        {"longest_delta",
         cat({header(0, 1, 1), track_eot({0x00, 0xFF, 0x51, 0x03, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 1, 1})}),
         {{268435455e-6, 0, 0x90, 0, 1, 1}},
         268435455e-6,
         {}},
        {"division_32767",
         cat({header(0, 1, 32767), track_eot({0x81, 0xFF, 0x7F, 0x90, 1, 1})}),
         {{0.5, 0, 0x90, 0, 1, 1}},
         0.5,
         {}},
    };
    return cases;
}

class MidiValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(MidiValid, GivesItsEventsTimesAndWarnings) {
    const ValidCase &c = GetParam();
    const MidiFile f = parse_midi_file(c.file.data(), c.file.size());
    ASSERT_EQ(f.events.size(), c.events.size());
    for (size_t i = 0; i < c.events.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        const MidiFile::Event &e = f.events[i];
        const Ev &x = c.events[i];
        EXPECT_NEAR(e.seconds, x.seconds, 1e-12);
        EXPECT_EQ(e.track, x.track);
        EXPECT_EQ(int(e.status), int(x.status));
        EXPECT_EQ(int(e.channel), int(x.channel));
        EXPECT_EQ(int(e.data1), int(x.data1));
        EXPECT_EQ(int(e.data2), int(x.data2));
        // The offset points at the event's delta time.
        ASSERT_LT(e.offset, c.file.size());
    }
    EXPECT_NEAR(f.length_seconds, c.length_seconds, 1e-12);
    ASSERT_EQ(f.warnings.size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i)
        EXPECT_NE(f.warnings[i].find(c.warnings[i]), std::string::npos) << f.warnings[i];
}

INSTANTIATE_TEST_SUITE_P(Files, MidiValid, ::testing::ValuesIn(valid_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(MidiHeader, FormatTracksAndDivisionAreKept) {
    const Bytes f = cat({header(1, 2, 480), track_eot({}), chunk("XFIH", {}), track_eot({})});
    const MidiFile m = parse_midi_file(f.data(), f.size());
    EXPECT_EQ(m.format, 1);
    EXPECT_EQ(m.tracks, 2);
    EXPECT_EQ(m.ticks_per_quarter, 480);
    // The offset of an event is where its delta time starts.
    const Bytes g = one_track(cat({{0x00, 0xFF, 0x01, 0x00, 0x05, 0x90, 60, 1, 0x00, 61, 1}, eot}));
    const MidiFile n = parse_midi_file(g.data(), g.size());
    ASSERT_EQ(n.events.size(), 2u);
    EXPECT_EQ(n.events[0].offset, 26u);
    EXPECT_EQ(n.events[1].offset, 30u);
    EXPECT_EQ(n.events[1].tick, 5u);
}

// --------------------------------------------------------- malformed files

struct BadCase {
    const char *label;
    Bytes file;
    uint64_t offset;
    const char *message;  // after "byte N: "
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.label; }

const std::vector<BadCase> &bad_cases() {
    static const std::vector<BadCase> cases = {
        {"empty", {}, 0, "not a MIDI file"},
        {"riff", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, 0, "not a MIDI file"},
        {"header_truncated_in_length", {'M', 'T', 'h', 'd', 0, 0}, 4, "the file ends inside the header's length"},
        {"header_too_short", {'M', 'T', 'h', 'd', 0, 0, 0, 5, 0, 0, 0, 1, 0}, 4, "header of 5 bytes"},
        {"header_longer_than_file", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1}, 8,
         "header claims 6 bytes, file has 4 left"},
        {"format_3", cat({header(3, 1, 96), track_eot({})}), 8, "format 3 is not a MIDI file format"},
        {"no_tracks", header(0, 0, 96), 10, "the header announces no tracks"},
        {"smpte_division", cat({header(0, 1, 0xE728), track_eot({})}), 12,
         "SMPTE timing (25 frames per second, 40 ticks per frame) is not supported"},
        {"division_0", cat({header(0, 1, 0), track_eot({})}), 12, "0 ticks per quarter note"},
        {"header_only", header(0, 1, 96), 14, "the file ends after 0 of the 1 tracks its header announces"},
        {"fewer_tracks_than_announced", cat({header(1, 3, 96), track_eot({}), track_eot({})}), 38,
         "the file ends after 2 of the 3 tracks"},
        {"chunk_header_truncated", cat({header(0, 1, 96), {'M', 'T', 'r'}}), 14,
         "the file ends inside a chunk header (3 bytes left)"},
        {"track_longer_than_file", cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(300), {0x00, 0x90}}), 22,
         "track claims 300 bytes, file has 2 left"},
        {"track_length_beyond_32_bits", cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(0xFFFFFFFF)}), 22,
         "track claims 4294967295 bytes, file has 0 left"},
        {"unknown_chunk_longer_than_file", cat({header(0, 1, 96), {'X', 'F', 'I', 'H'}, be32(9), {1}}), 22,
         "chunk \"XFIH\" claims 9 bytes, file has 1 left"},
        {"unprintable_chunk_longer_than_file", cat({header(0, 1, 96), {0, 1, 'X', 0xFF}, be32(9)}), 22,
         "chunk 0x00 0x01 0x58 0xFF claims 9 bytes"},
        {"vlq_of_5_bytes", one_track({0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 100}), 22,
         "delta time longer than 4 bytes"},
        {"vlq_truncated", one_track({0x00, 0x90, 60, 100, 0x81}), 27, "the track ends inside the delta time"},
        {"delta_without_event", one_track({0x00, 0x90, 60, 100, 0x00}), 27,
         "the track ends after a delta time, before its event"},
        {"running_status_without_status", one_track({0x00, 60, 100}), 23,
         "data byte 0x3C where an event starts, with no running status"},
        // Meta and sysex events set no running status.
        {"running_status_after_meta_only", one_track({0x00, 0xFF, 0x01, 0x00, 0x00, 60, 100}), 27,
         "with no running status"},
        {"note_on_truncated", one_track({0x00, 0x90, 60}), 25, "the track ends inside a note-on event"},
        {"program_change_truncated", one_track({0x00, 0xC0}), 24, "the track ends inside a program change event"},
        {"status_inside_note_on", one_track({0x00, 0x90, 60, 0x90, 0x00}), 25,
         "0x90 inside a note-on event, where a data byte (below 0x80) belongs"},
        {"status_inside_running_bend", one_track({0x00, 0xE0, 0, 64, 0x00, 5, 0x85}), 28,
         "inside a pitch bend event"},
        {"status_inside_control_change", one_track({0x00, 0xB0, 0xFF, 0}), 24, "0xFF inside a control change event"},
        {"sysex_longer_than_track", one_track({0x00, 0xF0, 0x05, 0x01, 0x02}), 25,
         "sysex event claims 5 bytes, track has 2 left"},
        {"escape_longer_than_track", one_track({0x00, 0xF7, 0x83, 0x00, 0x01}), 26,
         "escape event (F7) claims 384 bytes, track has 1 left"},
        {"sysex_length_of_5_bytes", one_track({0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), 24,
         "sysex length longer than 4 bytes"},
        {"escape_length_truncated", one_track({0x00, 0xF7, 0x81}), 25, "the track ends inside the escape length"},
        {"meta_truncated", one_track({0x00, 0xFF}), 24, "the track ends inside a meta event"},
        {"meta_length_truncated", one_track({0x00, 0xFF, 0x01}), 25, "the track ends inside the meta event length"},
        {"meta_longer_than_track", one_track({0x00, 0xFF, 0x01, 0x10, 'a'}), 26,
         "meta event 0x01 claims 16 bytes, track has 1 left"},
        {"tempo_of_2_bytes", one_track({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}), 26, "tempo event of 2 bytes"},
        {"tempo_of_0", one_track({0x00, 0xFF, 0x51, 0x03, 0, 0, 0}), 26, "tempo of 0 microseconds"},
        {"system_common_status", one_track({0x00, 0xF4, 0x00}), 23, "status 0xF4 is not an event of a MIDI file"},
        {"real_time_status", one_track({0x00, 0xF8}), 23, "status 0xF8 is not an event"},
        // Over a day: 2^28 - 1 quarters at 16.8 s each.
        {"event_beyond_a_day",
         cat({header(0, 1, 1), track_eot({0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90,
                                          1, 1})}),
         29, "s into the file; at most 86400 s (a day) are read"},
        {"end_of_track_beyond_a_day",
         cat({header(0, 1, 1),
              track({0x00, 0xFF, 0x51, 0x03, 0xFF, 0xFF, 0xFF, 0x00, 0x90, 1, 1, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF,
                     0x2F, 0x00})}),
         33, "at most 86400 s"},
        // A later track's fault is found though an earlier track is fine.
        {"fault_in_second_track", cat({header(1, 2, 96), track_eot({0x00, 0x90, 60, 100}), track({0x00, 0x90, 60})}),
         41, "the track ends inside a note-on event"},
    };
    return cases;
}

class MidiMalformed : public ::testing::TestWithParam<BadCase> {};

TEST_P(MidiMalformed, RefusedWithTheByteAndTheReason) {
    const BadCase &c = GetParam();
    try {
        parse_midi_file(c.file.data(), c.file.size());
        FAIL() << "accepted";
    } catch (const MidiFormatError &e) {
        EXPECT_EQ(e.offset(), c.offset) << e.what();
        const std::string prefix = "byte " + std::to_string(c.offset) + ": ";
        EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Files, MidiMalformed, ::testing::ValuesIn(bad_cases()),
                         [](const auto &info) { return std::string(info.param.label); });

// A tempo is three bytes: every other length of an FF 51 event is refused
// at its first data byte, however many bytes the track has for it. The
// bytes are 1,000,000 microseconds per quarter (and a fourth and fifth
// byte after them), so a tempo wrongly taken from a longer event would
// move the note at tick 96 from 0.5 s to 1 s.
TEST(MidiMalformed, TempoOfAnyLengthButThreeIsRefused) {
    const Bytes tempo_bytes = {0x0F, 0x42, 0x40, 0x00, 0x00};
    for (uint8_t length = 0; length <= 5; ++length) {
        SCOPED_TRACE("tempo of " + std::to_string(length) + " bytes");
        const Bytes file = one_track(cat({{0x00, 0xFF, 0x51, length},
                                          Bytes(tempo_bytes.begin(), tempo_bytes.begin() + length),
                                          {0x60, 0x90, 60, 100},
                                          eot}));
        if (length == 3) {
            const MidiFile f = parse_midi_file(file.data(), file.size());
            ASSERT_EQ(f.events.size(), 1u);
            EXPECT_NEAR(f.events[0].seconds, 1.0, 1e-12);
            continue;
        }
        try {
            parse_midi_file(file.data(), file.size());
            ADD_FAILURE() << "accepted";
        } catch (const MidiFormatError &e) {
            EXPECT_EQ(e.offset(), 26u) << e.what();
            EXPECT_EQ(std::string(e.what()),
                      "byte 26: tempo event of " + std::to_string(length) + " bytes; a tempo has 3");
        }
    }
}

// Every prefix of a valid file is refused or read, never read beyond: the
// copy is exactly as long as the prefix, so a sanitizer build catches a
// byte read past it.
TEST(MidiMalformed, EveryTruncationIsRefusedOrRead) {
    for (const ValidCase &c : valid_cases()) {
        SCOPED_TRACE(c.label);
        for (size_t n = 0; n < c.file.size(); ++n) {
            const Bytes cut(c.file.begin(), c.file.begin() + long(n));
            try {
                const MidiFile f = parse_midi_file(cut.data(), cut.size());
                EXPECT_LE(f.events.size(), c.events.size()) << n;
            } catch (const MidiFormatError &e) {
                EXPECT_LE(e.offset(), n) << e.what();
            }
        }
    }
}

TEST(MidiLimits, EventCountIsBounded) {
    // max_events control changes with running status fit; one more does not.
    const auto file = [](size_t events) {
        Bytes body = {0x00, 0xB0, 1, 1};
        body.reserve(events * 3 + 8);
        for (size_t i = 1; i < events; ++i) body.insert(body.end(), {0x00, 1, 1});
        return one_track(cat({body, eot}));
    };
    const Bytes fits = file(MidiFile::max_events);
    EXPECT_EQ(parse_midi_file(fits.data(), fits.size()).events.size(), MidiFile::max_events);
    const Bytes over = file(MidiFile::max_events + 1);
    try {
        parse_midi_file(over.data(), over.size());
        FAIL() << "accepted";
    } catch (const MidiFormatError &e) {
        EXPECT_EQ(e.offset(), 22u + 4u + 3u * (MidiFile::max_events - 1)) << e.what();
        EXPECT_NE(std::string(e.what()).find("more than 2097152 events"), std::string::npos) << e.what();
    }
    // Tempo changes count too.
    Bytes tempos;
    for (size_t i = 0; i <= MidiFile::max_events; ++i) tempos.insert(tempos.end(), {0x00, 0xFF, 0x51, 3, 7, 0xA1, 0x20});
    const Bytes t = one_track(tempos);
    EXPECT_THROW(parse_midi_file(t.data(), t.size()), MidiFormatError);
}

TEST(MidiLimits, BufferLargerThanTheFileLimitIsRefused) {
    Bytes big = one_track({});
    big.resize(MidiFile::max_file_bytes + 1);
    try {
        parse_midi_file(big.data(), big.size());
        FAIL() << "accepted";
    } catch (const MidiFormatError &e) {
        EXPECT_EQ(e.offset(), 0u);
        EXPECT_NE(std::string(e.what()).find("at most 67108864 (64 MiB)"), std::string::npos) << e.what();
    }
}

// --------------------------------------------------------------- the file

void write(const fs::path &p, const Bytes &b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
}

TEST(MidiReadFile, ReadsOrNamesTheFileAndTheFault) {
    zqhost_test::ScratchDir dir;
    write(dir.path() / "ok.mid", valid_cases()[0].file);
    write(dir.path() / "bad.mid", bad_cases()[0].file);
    const Bytes over = cat({header(0, 1, 96), {'M', 'T', 'r', 'k'}, be32(300), {0x00, 0x90}});
    write(dir.path() / "over.mid", over);
    // Larger than the limit: refused by its size, before it is read.
    { std::ofstream(dir.path() / "huge.mid", std::ios::binary).write("MThd", 4); }
    fs::resize_file(dir.path() / "huge.mid", MidiFile::max_file_bytes + 1);

    EXPECT_EQ(read_midi_file(dir.file("ok.mid")).events.size(), 2u);
    struct Case {
        const char *name;
        const char *message;
        bool format_fault;
    };
    for (const Case &c : {Case{"absent.mid", ": no such file", false}, Case{"", ": no such file", false},
                          Case{".", ": not a regular file", false},
                          Case{"huge.mid", ": larger than the 64 MiB a MIDI file may have", false},
                          Case{"bad.mid", ": byte 0: not a MIDI file (it does not start with \"MThd\")", true},
                          Case{"over.mid", ": byte 22: track claims 300 bytes, file has 2 left", true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = *c.name ? (c.name == std::string(".") ? dir.path().string() : dir.file(c.name)) : "";
        try {
            read_midi_file(path);
            FAIL() << "accepted";
        } catch (const InputFileError &e) {
            EXPECT_EQ(std::string(e.what()), "cannot read MIDI file " + path + c.message);
            EXPECT_EQ(dynamic_cast<const MidiFormatError *>(&e) != nullptr, c.format_fault);
        }
    }
}

// ------------------------------------------------------- committed files

const fs::path corpus_dir = TORVU_MIDI_CORPUS_DIR;
const fs::path regressions_dir = TORVU_MIDI_REGRESSIONS_DIR;

Bytes read_bytes(const fs::path &p) {
    const std::string s = zqhost_test::read_file(p);
    return Bytes(s.begin(), s.end());
}

// The seed corpus (for fuzzing) is the tables above, one file per case:
// valid_<label>.mid and bad_<label>.mid. With TORVU_WRITE_MIDI_CORPUS=1
// in the environment this test writes them first.
TEST(MidiCorpus, HoldsEveryCaseOfTheTables) {
    const bool write_them = std::getenv("TORVU_WRITE_MIDI_CORPUS") != nullptr;
    size_t files = 0;
    const auto check = [&](const std::string &name, const Bytes &bytes) {
        const fs::path p = corpus_dir / name;
        if (write_them) write(p, bytes);
        EXPECT_TRUE(fs::exists(p)) << p << " is missing: run with TORVU_WRITE_MIDI_CORPUS=1";
        EXPECT_EQ(read_bytes(p), bytes) << p << " differs from its case: run with TORVU_WRITE_MIDI_CORPUS=1";
        ++files;
    };
    for (const ValidCase &c : valid_cases()) check(std::string("valid_") + c.label + ".mid", c.file);
    for (const BadCase &c : bad_cases()) check(std::string("bad_") + c.label + ".mid", c.file);
    size_t present = 0;
    for (const auto &e : fs::directory_iterator(corpus_dir)) present += e.path().extension() == ".mid";
    EXPECT_EQ(present, files) << "files in " << corpus_dir << " that no case has";
}

// Files that crashed or over-read the former reader (libsmf): a track
// without an end-of-track event, an F7 escape, a track claiming more bytes
// than the file has; and a division of 0.
TEST(MidiRegressions, ReadOrRefusedAsBefore) {
    struct Case {
        const char *file;
        size_t size;
        int events;            // -1: refused
        uint64_t offset;
        const char *message;   // in the error or the one warning; "" for none
    };
    const Case cases[] = {
        {"no_end_of_track.mid", 26, 1, 0, "track 1 has no end-of-track event"},
        {"f7_escape.mid", 67, 4, 0, ""},
        {"track_longer_than_file.mid", 24, -1, 22, "byte 22: track claims 300 bytes, file has 2 left"},
        {"division_0.mid", 26, -1, 12, "byte 12: 0 ticks per quarter note"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes b = read_bytes(regressions_dir / c.file);
        ASSERT_EQ(b.size(), c.size);
        if (c.events >= 0) {
            const MidiFile f = parse_midi_file(b.data(), b.size());
            EXPECT_EQ(f.events.size(), size_t(c.events));
            if (*c.message) {
                ASSERT_EQ(f.warnings.size(), 1u);
                EXPECT_NE(f.warnings[0].find(c.message), std::string::npos) << f.warnings[0];
            } else {
                EXPECT_TRUE(f.warnings.empty());
            }
        } else {
            try {
                parse_midi_file(b.data(), b.size());
                FAIL() << "accepted";
            } catch (const MidiFormatError &e) {
                EXPECT_EQ(e.offset(), c.offset);
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
    }
}

}  // namespace
