// The MIDI file reader over any bytes. Beyond not crashing or reading
// outside the buffer (AddressSanitizer), a refusal must be a
// MidiFormatError whose offset lies within the file and whose message
// starts with that byte ("byte N: ..."), and a file read must hold only
// what the reader promises: format 0, 1 or 2, ticks per quarter 1..32767,
// at most max_events kept channel messages of the four kept kinds with
// channels and data bytes in range, each starting inside the file, at
// finite times from 0 to max_seconds, in time order and within the file's
// length; in formats 0 and 1 (one tempo map over one time line) a later
// time never has an earlier tick.
#include <midi/midi_file.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using torvu::host::MidiFile;

[[noreturn]] void fail(const char *what, size_t index) {
    std::fprintf(stderr, "MIDI reader check failed: %s (event %zu)\n", what, index);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    MidiFile f;
    try {
        f = torvu::host::parse_midi_file(data, size);
    } catch (const torvu::host::MidiFormatError &e) {
        if (e.offset() > size) fail("a fault placed beyond the end of the file", 0);
        const std::string prefix = "byte " + std::to_string(e.offset()) + ": ";
        if (std::string(e.what()).compare(0, prefix.size(), prefix) != 0) fail("a refusal that does not start with its byte", 0);
        return 0;
    }
    if (f.format > 2) fail("format beyond 2", 0);
    if (f.ticks_per_quarter < 1 || f.ticks_per_quarter > 32767) fail("ticks per quarter out of range", 0);
    if (f.events.size() > MidiFile::max_events) fail("more events than the limit", 0);
    if (!(f.length_seconds >= 0 && f.length_seconds <= MidiFile::max_seconds)) fail("length out of range", 0);
    for (size_t i = 0; i < f.events.size(); ++i) {
        const MidiFile::Event &e = f.events[i];
        const uint8_t s = e.status;
        if (s != 0x80 && s != 0x90 && s != 0xB0 && s != 0xE0) fail("a kept event of another kind", i);
        if (e.channel > 15 || e.data1 > 127 || e.data2 > 127) fail("a channel or data byte out of range", i);
        if (e.offset >= size) fail("an event starting outside the file", i);
        if (e.track >= f.tracks) fail("an event of a track not read", i);
        if (!std::isfinite(e.seconds) || e.seconds < 0 || e.seconds > MidiFile::max_seconds)
            fail("an event time out of range", i);
        if (e.seconds > f.length_seconds) fail("an event after the file's length", i);
        if (i > 0) {
            const MidiFile::Event &p = f.events[i - 1];
            if (e.seconds < p.seconds) fail("events out of time order", i);
            if (f.format < 2 && p.seconds < e.seconds && e.tick < p.tick) fail("a later time at an earlier tick", i);
        }
    }
    return 0;
}
