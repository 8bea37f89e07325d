// What a render plays: notes, bends and controller changes in frames, and
// the parameter automation and controller maps that shape it.
//
// These are plain values:
//   Thread     a value may be read from any number of threads at once
//              (value_at is const and keeps no state); writing one while
//              another thread reads it is the caller's to prevent.
//   Real-time  value_at allocates nothing and does not block: O(log n) in
//              the number of points.
//   Ownership  each value owns its vectors and strings.
//   Units      frames at the render's rate, seconds for automation,
//              parameters by index into the plugin's descriptor.
//
// Plain values: made on one thread and read by a render (render_to reads
// them during the call only). Automation::value_at is pure and neither
// allocates nor locks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// What to play, in frames at the render rate.
struct Score {
    struct Note {
        int64_t start = 0, end = 0;  // end is the first frame of the release
        uint8_t key = 60;
        uint8_t velocity = 100;      // 1..127
        uint8_t channel = 0;
    };
    struct Bend {
        int64_t frame = 0;
        uint8_t channel = 0;
        float semitones = 0.0f;
    };
    struct Control {
        int64_t frame = 0;
        uint8_t channel = 0;
        uint8_t number = 0;  // MIDI controller number
        uint8_t value = 0;   // 0..127
    };
    std::vector<Note> notes;
    std::vector<Bend> bends;
    std::vector<Control> controls;
    // The frame the score lasts to at least (a MIDI file's end of track),
    // even where its last note ends sooner; 0 when it has none.
    int64_t end = 0;
    std::vector<std::string> warnings;  // from reading the file, for the user
};

// A parameter moving along straight lines between points (seconds, value);
// held at the first value before the first point and at the last after it.
struct Automation {
    uint32_t param = 0;
    std::vector<std::pair<double, float>> points;  // sorted by time
    float value_at(double seconds) const;
};

// A MIDI controller driving a parameter: 0 maps to `low`, 127 to `high`.
struct ControlMap {
    uint8_t number = 0;
    uint32_t param = 0;
    float low = 0.0f, high = 1.0f;
};

}  // namespace torvu::host
