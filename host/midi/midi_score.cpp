/*
 * Turns the time-ordered events of a MIDI file into a score counted in frames. A note-on appends
 * an open note and queues its index, and a note-off closes the oldest one queued for that channel
 * and key. Bends and controls are copied across in the same pass, which relies on the events being
 * in time order.
 */
#include "midi_score.h"

#include "midi_file.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

namespace torvu::host {

Score read_midi(const std::string &path, float sample_rate, float bend_semitones) {
    return midi_score(read_midi_file(path), sample_rate, bend_semitones);
}

Score midi_score(const MidiFile &file, float sample_rate, float bend_semitones) {
    const auto to_frame = [&](double seconds) {
        return static_cast<int64_t>(std::llround(seconds * double(sample_rate)));
    };
    Score score;
    score.warnings = file.warnings;
    // Notes held per (channel, key), oldest first.
    std::map<int, std::deque<size_t>> held;
    for (const MidiFile::Event &e : file.events) {
        const int channel = e.channel;
        const int64_t frame = to_frame(e.seconds);
        if (e.status == 0x90 && e.data2 > 0) {
            Score::Note n;
            n.start = frame;
            // -1 marks a note still held; the loop after the events replaces it.
            n.end = -1;
            n.key = e.data1;
            n.velocity = e.data2;
            n.channel = e.channel;
            // Keys stay below 128, so the sum is unique: channel 1, key 60 gives 188. An index
            // stays valid when the notes vector reallocates.
            held[channel * 128 + e.data1].push_back(score.notes.size());
            score.notes.push_back(n);
        } else if (e.status == 0x80 || e.status == 0x90) {
            auto &h = held[channel * 128 + e.data1];
            if (!h.empty()) {
                score.notes[h.front()].end = frame;
                h.pop_front();
            }
        } else if (e.status == 0xE0) {
            const int v = (e.data2 << 7) | e.data1;
            // The centre 8192 gives 0, 0 gives the full bend down, and 16383 falls just short of
            // the full bend up.
            score.bends.push_back({frame, e.channel, float(double(v - 8192) / 8192.0 * double(bend_semitones))});
        } else if (e.status == 0xB0) {
            score.controls.push_back({frame, e.channel, e.data1, e.data2});
        }
    }
    const int64_t end = to_frame(file.length_seconds);
    // A note starting on the last frame still gets one frame.
    for (auto &n : score.notes)
        if (n.end < 0) n.end = std::max(end, n.start + 1);
    score.end = end;
    return score;
}

}  // namespace torvu::host
