// The options `zqhost render` and `zqhost batch` share: the voices (rate,
// block, voices, release, note start), the levels (tail, gain, normalize,
// bend range) and the sample format, declared once with their limits. Each
// command adds them in groups, so that its own options stand between them in
// its help, and gets their values in one record.
#pragma once

#include <CLI/CLI.hpp>
#include <common/decibels.h>
#include <render/render_limits.h>

#include <cstdint>
#include <optional>
#include <string>

namespace torvu::cli {

// The limits of the options (render/render_limits.h).
inline constexpr int min_rate = host::min_rate;
inline constexpr int max_rate = host::max_rate;
inline constexpr uint32_t max_block_frames = host::max_block_frames;
inline constexpr uint32_t max_voices = host::max_voices;
inline constexpr double max_release_ms = host::max_release_ms;
inline constexpr double max_render_tail_seconds = host::max_render_tail_seconds;
inline constexpr double max_batch_tail_seconds = host::max_batch_tail_seconds;
inline constexpr double max_gain_db = host::max_gain_db;
inline constexpr double min_normalize_dbfs = host::min_normalize_dbfs;
inline constexpr float max_bend_range = host::max_bend_range;

// The command whose help the options get.
enum class RenderCommand { render, batch };

struct RenderOptionValues {
    float rate = 48000.0f;
    uint32_t max_block = 256, voices = 16;
    double release_ms = 5.0;
    std::string note_start = "jump";
    std::optional<double> tail, gain_db, normalize_dbfs;
    float bend_range = 2.0f;
    std::string format = "f32";
};

// --rate, --block, --voices, --release, --note-start.
void add_voice_options(CLI::App &cmd, RenderOptionValues &v, RenderCommand c);
// --tail, --gain, --normalize (not with --gain), --bend-range.
void add_level_options(CLI::App &cmd, RenderOptionValues &v, RenderCommand c);
// --format (its text is checked by the command: see bad_format_message).
void add_format_option(CLI::App &cmd, RenderOptionValues &v, RenderCommand c);

// The message for a --format that names no sample format.
std::string bad_format_message(const std::string &format);

}  // namespace torvu::cli
