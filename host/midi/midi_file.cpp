/*
 * Turns the bytes of a Standard MIDI File into one list of note, control change and pitch bend
 * events, sorted by tick and timed in seconds. Data flows in two passes: each MTrk chunk is read
 * into events and tempo changes counted in ticks, then a tempo map built from all tracks' changes
 * gives the seconds. The second pass has to wait for the last track, because a tempo change in one
 * track also times the events of the others. Malformed input ends the parse with a MidiFormatError
 * carrying a byte offset, while oddities that still allow a reading become warnings in the result.
 */
#include "midi_file.h"

#include <common/wide_path.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace torvu::host {

namespace {

constexpr uint32_t default_tempo_us = 500000;  // 120 bpm

// Puts the offset both in the exception and in its text, so a caller can use the number without
// parsing the message. It never returns, so code after a failed check may rely on that check.
[[noreturn]] void fail(uint64_t at, const std::string &what) {
    throw MidiFormatError(at, "byte " + std::to_string(at) + ": " + what);
}

std::string hex(uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", unsigned(b));
    return s;
}

std::string num(uint64_t v) { return std::to_string(v); }

uint32_t be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
// Each byte is widened to unsigned before its shift; a plain uint8_t would promote to int, and a
// top byte of 0x80 or more would shift into the sign bit.
uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Expects a channel status, 0x80 to 0xEF, which is why the default case can stand for 0xE0 alone.
const char *message_name(uint8_t status) {
    switch (status & 0xF0) {
    case 0x80: return "note-off";
    case 0x90: return "note-on";
    case 0xA0: return "key pressure";
    case 0xB0: return "control change";
    case 0xC0: return "program change";
    case 0xD0: return "channel pressure";
    default: return "pitch bend";
    }
}

// A chunk's four-letter name as text, or in hex when it is not printable.
std::string chunk_name(const uint8_t *id) {
    std::string s = "\"";
    for (int i = 0; i < 4; ++i) {
        // One unprintable byte, or a quote that would blur the quoted name, drops the text
        // gathered so far and shows all four bytes in hex.
        if (id[i] < 0x20 || id[i] > 0x7E || id[i] == '"') {
            std::string h;
            for (int j = 0; j < 4; ++j) h += (j ? " " : "") + hex(id[j]);
            return h;
        }
        s += char(id[i]);
    }
    return s + "\"";
}

// A tempo change at an absolute tick. The list stays in file order until TempoMap sorts it.
struct Tempo {
    uint64_t tick;
    uint32_t us_per_quarter;
};

// Where each track ends, for the length and the time limit.
struct TrackEnd {
    uint64_t tick;
    uint64_t offset;  // the end-of-track event, or the end of the chunk
    size_t events_end;  // one past the track's last event in the event list
    bool has_end_event;
};

// One warning for the tracks without an end-of-track event, naming the
// first few (1-based).
std::string missing_end_warning(const std::vector<uint32_t> &tracks) {
    if (tracks.size() == 1)
        return "track " + num(tracks[0]) + " has no end-of-track event; it ends after its last event";
    std::string list;
    // Names at most 8 tracks to keep the warning short: with 10 such tracks it lists eight
    // numbers, then ", ...", after the full count of 10.
    const size_t shown = std::min<size_t>(tracks.size(), 8);
    for (size_t i = 0; i < shown; ++i) list += (i ? ", " : "") + num(tracks[i]);
    if (shown < tracks.size()) list += ", ...";
    return num(tracks.size()) + " tracks (" + list +
           ") have no end-of-track event; each ends after its last event";
}

// One MTrk chunk's bytes [pos, end) of the file, read into `f.events` and
// `tempos`, its ticks counted from `tick`.
class TrackReader {
public:
    TrackReader(const uint8_t *data, size_t pos, size_t end, uint16_t track, MidiFile &f,
                std::vector<Tempo> &tempos)
        : d_(data), pos_(pos), end_(end), track_(track), f_(f), tempos_(tempos) {}

    // Reads events until an end-of-track event or the end of the chunk, adding each delta time to
    // `tick`. The sum cannot wrap: a file of at most 64 MiB holds fewer than 2^26 deltas, each
    // below 2^28. The returned tick is where the track ends, including a delta time that leads
    // only to the end event.
    TrackEnd read(uint64_t tick) {
        // 0 means that no channel message has come yet in this track; it cannot be mistaken for a
        // stored status, which is at least 0x80. Being local, it never carries over from one track
        // to the next.
        uint8_t running = 0;
        bool ended = false;
        uint64_t end_offset = end_;
        while (pos_ < end_) {
            // The offset of the delta time, not of the status byte, so it is valid even for an
            // event that has no status byte of its own.
            const size_t event_at = pos_;
            tick += vlq("delta time");
            if (pos_ == end_) fail(pos_, "the track ends after a delta time, before its event");
            // Only looked at here, not consumed: under running status this byte is data, and
            // channel_message must still find it at pos_.
            uint8_t status = d_[pos_];
            if (status >= 0x80) {
                ++pos_;
            } else if (running) {
                status = running;  // running status: the byte is the first data byte
            } else {
                fail(pos_, "data byte " + hex(status) + " where an event starts, with no running status");
            }
            if (status < 0xF0) {
                running = status;
                channel_message(status, tick, event_at);
            } else if (status == 0xF0 || status == 0xF7) {
                const uint32_t n = vlq(status == 0xF0 ? "sysex length" : "escape length");
                skip(n, status == 0xF0 ? "sysex event" : "escape event (F7)");
            } else if (status == 0xFF) {
                if (pos_ == end_) fail(pos_, "the track ends inside a meta event");
                const uint8_t type = d_[pos_++];
                const uint32_t n = vlq("meta event length");
                const size_t body = pos_;
                // The body is skipped, and so checked against the chunk's end, before its type
                // matters. Unknown meta events thus pass by, and the tempo bytes read below are
                // known to lie inside the track.
                skip(n, "meta event " + hex(type));
                if (type == 0x51) {
                    if (n != 3) fail(body, "tempo event of " + num(n) + " bytes; a tempo has 3");
                    const uint32_t us = uint32_t(d_[body]) << 16 | uint32_t(d_[body + 1]) << 8 | d_[body + 2];
                    // A tempo of 0 would give every later tick the same time, so it is refused.
                    if (us == 0) fail(body, "tempo of 0 microseconds per quarter note");
                    count_event(event_at);
                    tempos_.push_back({tick, us});
                } else if (type == 0x2F) {
                    ended = true;
                    end_offset = event_at;
                    break;  // anything after the end of the track is not read
                }
            } else {
                // The status byte has already been consumed, so its own offset is one back.
                fail(pos_ - 1,
                     "status " + hex(status) + " is not an event of a MIDI file (only channel messages, "
                     "F0, F7 and FF are)");
            }
        }
        return TrackEnd{tick, end_offset, f_.events.size(), ended};
    }

private:
    // A variable-length number: 7 bits a byte, high bit set on all but the
    // last, at most 4 bytes (28 bits).
    uint32_t vlq(const char *what) {
        const size_t at = pos_;
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ == end_) fail(pos_, std::string("the track ends inside the ") + what);
            const uint8_t b = d_[pos_++];
            // For example the bytes 0x81 0x48 give 1, then 1 << 7 | 0x48 = 200. Four bytes fill 28
            // bits, so the shift never loses any.
            v = v << 7 | (b & 0x7Fu);
            if (!(b & 0x80)) return v;
        }
        fail(at, std::string(what) + " longer than 4 bytes");
    }

    void skip(uint32_t n, const std::string &what) {
        // Compares with the bytes left rather than testing pos_ + n, which could overflow where
        // size_t has 32 bits. pos_ never passes end_, so the difference cannot wrap.
        if (n > end_ - pos_)
            fail(pos_, what + " claims " + num(n) + " bytes, track has " + num(end_ - pos_) + " left");
        pos_ += n;
    }

    // Kept events and tempo changes share one limit across all tracks, which bounds the memory of
    // both lists. It must be called before the item is added.
    void count_event(size_t at) {
        if (f_.events.size() + tempos_.size() >= MidiFile::max_events)
            fail(at, "more than " + num(MidiFile::max_events) + " events; a file may hold at most that many");
    }

    // Reads the data bytes of one channel message and stores it if it is of a kept kind.
    // `event_at` becomes the event's offset, used later when its time turns out to be out of
    // range.
    void channel_message(uint8_t status, uint64_t tick, size_t event_at) {
        // The mask matches 0xC0 to 0xDF, the two kinds with a single data byte.
        const int n = (status & 0xE0) == 0xC0 ? 1 : 2;  // program change and channel pressure: 1
        uint8_t data[2] = {0, 0};
        for (int i = 0; i < n; ++i) {
            if (pos_ == end_) fail(pos_, std::string("the track ends inside a ") + message_name(status) + " event");
            const uint8_t b = d_[pos_];
            if (b >= 0x80)
                fail(pos_, hex(b) + " inside a " + message_name(status) +
                               " event, where a data byte (below 0x80) belongs");
            data[i] = b;
            ++pos_;
        }
        const uint8_t kind = status & 0xF0;
        // Key pressure, program change and channel pressure are dropped only after their bytes are
        // consumed, so the next delta time is read from the right place. They do not count towards
        // the event limit.
        if (kind != 0x80 && kind != 0x90 && kind != 0xB0 && kind != 0xE0) return;
        count_event(event_at);
        MidiFile::Event e;
        e.tick = tick;
        e.offset = event_at;
        e.track = track_;
        // Only the kind is kept, with the channel split off. A note-on with velocity 0 stays a
        // note-on here, so users of the list have to treat it as a release themselves.
        e.status = kind;
        e.channel = status & 0x0F;
        e.data1 = data[0];
        e.data2 = data[1];
        f_.events.push_back(e);
    }

    const uint8_t *d_;
    size_t pos_, end_;
    uint16_t track_;
    MidiFile &f_;
    std::vector<Tempo> &tempos_;
};

// Seconds of a tick on a tempo map: each segment starts at a tempo change,
// with the seconds of its first tick.
class TempoMap {
public:
    TempoMap(std::vector<Tempo> changes, uint16_t ticks_per_quarter) : ppq_(ticks_per_quarter) {
        // The last change on a tick wins; changes on one tick keep file order.
        std::stable_sort(changes.begin(), changes.end(),
                         [](const Tempo &a, const Tempo &b) { return a.tick < b.tick; });
        // A first segment at tick 0 means every tick has a segment to belong to. A change at tick
        // 0 replaces its tempo below instead of adding a second segment there.
        segments_.push_back({0, default_tempo_us, 0.0});
        for (const Tempo &t : changes) {
            if (t.tick == segments_.back().tick) {
                segments_.back().us_per_quarter = t.us_per_quarter;
            } else {
                // Uses the segments built so far, which works because the changes are sorted: the
                // last segment is the one that runs up to this tick.
                const double s = seconds(t.tick);
                segments_.push_back({t.tick, t.us_per_quarter, s});
            }
        }
    }
    double seconds(uint64_t tick) const {
        // Finds the first segment starting after `tick`; the one before it holds the tick, so a
        // tick exactly on a change belongs to the new tempo. With 480 ticks per quarter at 500000
        // us, tick 960 is at 1 s; if the tempo becomes 1000000 there, tick 1440 is at 1 + 480 /
        // 480 = 2 s.
        const auto after = std::upper_bound(segments_.begin(), segments_.end(), tick,
                                            [](uint64_t t, const Segment &s) { return t < s.tick; });
        const Segment &s = *(after - 1);
        return s.seconds + double(tick - s.tick) * (double(s.us_per_quarter) / (double(ppq_) * 1000000.0));
    }

private:
    // `seconds` is the time at which the segment starts, so a lookup needs no sum over earlier
    // segments.
    struct Segment {
        uint64_t tick;
        uint32_t us_per_quarter;
        double seconds;
    };
    uint16_t ppq_;
    std::vector<Segment> segments_;
};

}  // namespace

// Checks each length against the bytes that remain before reading behind it, so `pos` never passes
// `size`. Throws MidiFormatError on the first fault; tracks without an end event and surplus
// tracks in a format 0 file only add warnings.
MidiFile parse_midi_file(const uint8_t *data, size_t size) {
    if (size > MidiFile::max_file_bytes)
        fail(0, "the file has " + num(size) + " bytes; at most " + num(MidiFile::max_file_bytes) +
                    " (64 MiB) are read");
    if (size < 4 || std::memcmp(data, "MThd", 4) != 0)
        fail(0, "not a MIDI file (it does not start with \"MThd\")");
    if (size < 8) fail(4, "the file ends inside the header's length");
    const uint32_t header_len = be32(data + 4);
    if (header_len < 6) fail(4, "header of " + num(header_len) + " bytes; it has at least 6");
    // With at least 6 header bytes present, the three 16-bit fields below are in bounds. A longer
    // header is accepted and its extra bytes are skipped.
    if (header_len > size - 8)
        fail(8, "header claims " + num(header_len) + " bytes, file has " + num(size - 8) + " left");
    MidiFile f;
    const uint32_t format = be16(data + 8), ntracks = be16(data + 10), division = be16(data + 12);
    if (format > 2) fail(8, "format " + num(format) + " is not a MIDI file format (0, 1 or 2)");
    if (ntracks == 0) fail(10, "the header announces no tracks");
    if (division & 0x8000) {
        // The high byte is the frame rate, negated in two's complement: 0xE7 is -25, reported as
        // 25 frames per second.
        const int fps = -int(int8_t(division >> 8));
        fail(12, "SMPTE timing (" + num(uint64_t(fps)) + " frames per second, " + num(division & 0xFF) +
                     " ticks per frame) is not supported; only ticks per quarter note are");
    }
    if (division == 0) fail(12, "0 ticks per quarter note");
    f.format = uint16_t(format);
    f.ticks_per_quarter = uint16_t(division);

    std::vector<Tempo> tempos;
    std::vector<TrackEnd> ends;
    uint64_t tick0 = 0;  // where a format 2 track starts
    size_t pos = 8 + size_t(header_len);
    // Stops once the announced number of tracks is read, so bytes after the last one are ignored.
    // Chunks other than MTrk are stepped over without being counted.
    while (f.tracks < ntracks) {
        if (pos == size)
            fail(pos, "the file ends after " + num(f.tracks) + " of the " + num(ntracks) +
                          " tracks its header announces");
        if (size - pos < 8)
            fail(pos, "the file ends inside a chunk header (" + num(size - pos) + " bytes left)");
        const bool is_track = std::memcmp(data + pos, "MTrk", 4) == 0;
        const uint32_t len = be32(data + pos + 4);
        const size_t body = pos + 8;
        if (len > size - body)
            fail(body, (is_track ? std::string("track") : "chunk " + chunk_name(data + pos)) + " claims " +
                           num(len) + " bytes, file has " + num(size - body) + " left");
        if (is_track) {
            TrackReader r(data, body, body + len, f.tracks, f, tempos);
            ends.push_back(r.read(tick0));
            // Format 2 tracks are laid end to end, each starting at the tick where the one before
            // ended. In formats 0 and 1 tick0 stays 0 and all tracks run side by side.
            if (format == 2) tick0 = ends.back().tick;
            ++f.tracks;
        }
        pos = body + len;
    }
    std::vector<uint32_t> without_end;
    for (size_t t = 0; t < ends.size(); ++t)
        if (!ends[t].has_end_event) without_end.push_back(uint32_t(t + 1));
    if (!without_end.empty()) f.warnings.push_back(missing_end_warning(without_end));
    if (format == 0 && f.tracks > 1)
        f.warnings.push_back("a format 0 file with " + num(f.tracks) + " tracks; they play together");

    // Times on the tempo map, each in bounds; the events of each track and
    // then its end come in file order, so the first fault found is the
    // first in the file.
    const TempoMap map(std::move(tempos), f.ticks_per_quarter);
    const auto check = [](double s, uint64_t at) {
        // Written as a negated comparison so that a NaN would fail as well.
        if (!(s <= MidiFile::max_seconds))
            fail(at, "this falls " + num(uint64_t(s)) + " s into the file; at most " +
                         num(uint64_t(MidiFile::max_seconds)) + " s (a day) are read");
    };
    // Runs on across the tracks, since events_end counts in the shared list. This needs the events
    // still in file order, so the sort has to come after the loop.
    size_t e = 0;
    for (const TrackEnd &t : ends) {
        for (; e < t.events_end; ++e) {
            f.events[e].seconds = map.seconds(f.events[e].tick);
            check(f.events[e].seconds, f.events[e].offset);
        }
        const double end_s = map.seconds(t.tick);
        check(end_s, t.offset);
        // The length is that of the track ending last, so silence between the last note and the
        // end of a track counts.
        f.length_seconds = std::max(f.length_seconds, end_s);
    }
    // Merges the tracks into one timeline. Being stable, it leaves events on the same tick in file
    // order: by track, then as written in the track.
    std::stable_sort(f.events.begin(), f.events.end(),
                     [](const MidiFile::Event &a, const MidiFile::Event &b) { return a.tick < b.tick; });
    return f;
}

// Loads the whole file and parses it. Failures to get at the bytes throw InputFileError, faults in
// the bytes throw MidiFormatError, and both messages name the path.
MidiFile read_midi_file(const std::string &path) {
    const std::string prefix = "cannot read MIDI file " + path + ": ";
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path native = native_path(path);
    const fs::file_status st = fs::status(native, ec);
    if (ec || !fs::exists(st)) throw InputFileError(prefix + "no such file");
    if (!fs::is_regular_file(st)) throw InputFileError(prefix + "not a regular file");
    const uintmax_t size = fs::file_size(native, ec);
    if (ec) throw InputFileError(prefix + ec.message());
    const auto too_large = [&] {
        return InputFileError(prefix + "larger than the " + num(MidiFile::max_file_bytes >> 20) +
                              " MiB a MIDI file may have");
    };
    // Refuses an oversized file before reading any of it; the check in the loop covers one that
    // grows later.
    if (size > MidiFile::max_file_bytes) throw too_large();
    std::ifstream in(native, std::ios::binary);
    if (!in) throw InputFileError(prefix + "cannot open it");
    // Read until the end, not just the size found above, in case the file
    // grows meanwhile; but never beyond the limit.
    std::vector<uint8_t> bytes;
    char chunk[65536];
    while (in) {
        in.read(chunk, sizeof chunk);
        // The last block is usually short and sets the stream's fail state, yet its bytes count,
        // so the loop goes by gcount() and tests the stream only before the next read.
        const std::streamsize got = in.gcount();
        if (got <= 0) break;
        if (bytes.size() + size_t(got) > MidiFile::max_file_bytes) throw too_large();
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    // Tests bad() alone, because reaching the end of the file normally sets failbit too and is no
    // error here.
    if (in.bad()) throw InputFileError(prefix + "read error");
    try {
        // An empty file arrives with size 0 and possibly a null pointer; the parser's size test
        // rejects it before touching the data.
        return parse_midi_file(bytes.data(), bytes.size());
    } catch (const MidiFormatError &e) {
        // Thrown anew to put the path in front of the message, with the offset kept as it was.
        throw MidiFormatError(e.offset(), prefix + e.what());
    }
}

}  // namespace torvu::host
