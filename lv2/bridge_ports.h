// The port layout of an LV2 bundle made from a zq plugin, shared by the
// Turtle generator (which writes it) and the bridge (which reads it), so the
// two can never disagree.
//
//   0                 MIDI in (atom sequence)
//   1, 2              audio out, left and right
//   3 ...             one control per parameter, 0 ... 1
//   ...               one control per modulation input, set on each new note
//   release           release fade, ms
//   bend range        pitch-bend range, semitones
//   level             output level, dB
//   safety clip       on: the output is clipped at +-1
//   voices (out)      records sounding at the end of the block
//   clipped (out)     1 when a sample of the last block was beyond +-1
//   audio in          last, and only for plugins that read an input
//
// Header-only, no allocation: the bridge includes it too.
#pragma once

#include <cstdint>

namespace torvu::lv2 {

// The URIs of every bundle start with this.
inline constexpr const char *uri_base = "urn:torvu:lv2:";

// The fixed controls: range and default.
struct ControlRange {
    const char *symbol;
    const char *name;
    float min, max, def;
};
inline constexpr ControlRange release_control{"release", "release (ms)", 0.0f, 5000.0f, 5.0f};
inline constexpr ControlRange bend_range_control{"bend_range", "pitch-bend range (semitones)", 0.0f,
                                                 48.0f, 2.0f};
inline constexpr ControlRange level_control{"level", "level (dB)", -60.0f, 12.0f, 0.0f};
inline constexpr ControlRange safety_control{"safety_clip", "safety clip at +-1", 0.0f, 1.0f, 1.0f};

// Records the pool holds: notes sounding at once (beyond it the oldest is
// stolen), plus as many again for their fades.
inline constexpr uint32_t max_voices = 32;

// Stolen notes fade out over this many milliseconds.
inline constexpr double steal_ms = 2.0;

// Parameters or modulation inputs beyond this are refused (no real plugin
// comes near it; it bounds the port count and the bridge's tables).
inline constexpr uint32_t max_params = 4096;

struct PortLayout {
    uint32_t num_params = 0, num_mods = 0;
    bool audio_in = false;

    static constexpr uint32_t midi_in = 0;
    static constexpr uint32_t out_left = 1;
    static constexpr uint32_t out_right = 2;
    static constexpr uint32_t first_param = 3;

    constexpr uint32_t first_mod() const { return first_param + num_params; }
    constexpr uint32_t release() const { return first_mod() + num_mods; }
    constexpr uint32_t bend_range() const { return release() + 1; }
    constexpr uint32_t level() const { return release() + 2; }
    constexpr uint32_t safety() const { return release() + 3; }
    constexpr uint32_t voices_out() const { return release() + 4; }
    constexpr uint32_t clipped_out() const { return release() + 5; }
    // Only meaningful when `audio_in`.
    constexpr uint32_t input() const { return release() + 6; }
    constexpr uint32_t count() const { return release() + 6 + (audio_in ? 1u : 0u); }
};

}  // namespace torvu::lv2
