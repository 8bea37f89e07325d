// Standard MIDI files: a reader over a byte buffer that refuses what it
// cannot read with the byte offset and the reason, never reading outside
// the buffer, and a wrapper that reads a file from disk into it.
//
// What it reads:
//   * Formats 0 and 1: every track plays at once, on one tempo map made of
//     the tempo events of all tracks. Format 2 (independent sequences):
//     the tracks play one after the other, each starting where the one
//     before it ended (at its end-of-track event), on one tempo map.
//   * Timing in ticks per quarter note (1 to 32767); SMPTE timing (frames
//     per second) is refused. The tempo starts at 120 bpm.
//   * Channel messages, with running status. Note on and off, control
//     change and pitch bend are kept; key pressure, program change and
//     channel pressure are skipped over their data bytes. A data byte of
//     0x80 or more inside a message is refused.
//   * Sysex (F0) and escape (F7) events and meta events (FF), skipped over
//     their length; tempo (FF 51, 3 bytes) builds the tempo map; end of
//     track (FF 2F) ends the track, and what follows it in the chunk is
//     ignored. Running status survives them, as many files expect.
//   * Chunks other than MThd and MTrk are skipped. Reading stops after as
//     many tracks as the header announces; what follows is ignored.
//   * A track whose chunk ends after a complete event but without an
//     end-of-track event ends after its last event (with a warning).
// Limits that bound memory and time: files up to max_file_bytes, at most
// max_events kept events, variable-length numbers of at most 4 bytes, and
// nothing later than max_seconds.
//
//   Thread     both readers keep no state between calls: any thread, several
//              at once.
//   Real-time  they allocate (and read_midi_file reads the disk): not on the
//              audio thread.
//   Ownership  parse_midi_file reads the `size` bytes at `data` during the
//              call and keeps no pointer; the MidiFile returned is the
//              caller's, a plain value.
//   Units      times in seconds from the start of the file, on the tempo
//              map; ticks in the file's own units (ticks_per_quarter per
//              quarter note); channels 0 to 15 and data bytes 0 to 127 as
//              the file holds them (a pitch bend's data1 is its low 7 bits,
//              data2 its high 7 bits).
#pragma once

#include <io/input_file_error.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace torvu::host {

// A file that is not a readable standard MIDI file. offset() is the byte
// of the file where the fault was found; the message names it ("byte 22:
// track claims 300 bytes, file has 2 left").
class MidiFormatError : public InputFileError {
public:
    MidiFormatError(uint64_t offset, const std::string &message)
        : InputFileError(message), offset_(offset) {}
    uint64_t offset() const { return offset_; }

private:
    uint64_t offset_;
};

struct MidiFile {
    static constexpr uint64_t max_file_bytes = uint64_t(64) << 20;
    static constexpr size_t max_events = size_t(1) << 21;  // channel messages and tempo changes
    static constexpr double max_seconds = 24.0 * 3600.0;

    // A kept channel message: note off (0x80), note on (0x90), control
    // change (0xB0) or pitch bend (0xE0).
    struct Event {
        double seconds = 0.0;  // from the start of the file, on the tempo map
        uint64_t tick = 0;     // from the start of the file (format 2: of the first track)
        uint64_t offset = 0;   // byte of the file where the event starts
        uint16_t track = 0;    // 0-based, in file order of the MTrk chunks
        uint8_t status = 0;    // message kind, high nibble: 0x80, 0x90, 0xB0 or 0xE0
        uint8_t channel = 0;   // 0..15
        uint8_t data1 = 0, data2 = 0;  // 0..127
    };

    uint16_t format = 0;             // 0, 1 or 2
    uint16_t tracks = 0;             // MTrk chunks read
    uint16_t ticks_per_quarter = 0;  // 1..32767
    // In time order; events at the same time in track order, then in the
    // order of their track.
    std::vector<Event> events;
    double length_seconds = 0.0;     // the latest event or end of track of any track
    std::vector<std::string> warnings;
};

// Reads a standard MIDI file held in memory. Throws MidiFormatError.
MidiFile parse_midi_file(const uint8_t *data, size_t size);

// Reads `path` (a regular file of at most max_file_bytes). Throws
// InputFileError whose message starts "cannot read MIDI file <path>: ";
// a format fault is a MidiFormatError with the same message.
MidiFile read_midi_file(const std::string &path);

}  // namespace torvu::host
