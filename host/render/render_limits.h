// The limits of one render as a host asks for it: the values `zqhost
// render` and `zqhost batch` accept on their command lines, and the Python
// module in its arguments, so that both refuse the same values with the
// same bounds.
//
// Plain constants: any thread, no state.
#pragma once

#include <common/decibels.h>

#include <cstdint>

namespace torvu::host {

// Sample rates a render may run at (Hz, whole numbers).
inline constexpr int min_rate = 1000;
inline constexpr int max_rate = 768000;
inline constexpr uint32_t max_block_frames = 65536;
inline constexpr uint32_t max_voices = 1024;
inline constexpr double max_release_ms = 60000.0;
// The tail: a render may ring for an hour, each job of a batch for a minute.
inline constexpr double max_render_tail_seconds = 3600.0;
inline constexpr double max_batch_tail_seconds = 60.0;
inline constexpr double max_gain_db = 200.0;  // gain within +-this
inline constexpr float max_bend_range = 48.0f;  // semitones
// The longest render, in seconds of sound, and the shortest note.
inline constexpr double max_render_seconds = 24.0 * 3600.0;
inline constexpr double min_note_seconds = 0.001;
// Threads that render the voices of one render.
inline constexpr uint32_t max_render_threads = 256;

}  // namespace torvu::host
