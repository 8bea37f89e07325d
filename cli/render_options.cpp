/*
 * Binds the shared options of the two commands to the fields of one RenderOptionValues through
 * CLI11. The add functions only declare the options; CLI11 runs the checks and fills the record
 * later, while it parses, so the record must outlive the parse. The checks see the text as typed,
 * and the first one that returns a message stops the parse. RenderCommand chooses the help wording
 * and, for the tail, also the upper limit.
 */
#include "render_options.h"

#include "cli_util.h"

#include <cmath>
#include <cstdlib>

namespace torvu::cli {

namespace {

const char *for_command(RenderCommand c, const char *render, const char *batch) {
    return c == RenderCommand::render ? render : batch;
}

// A file's header holds its rate in whole hertz: 44100.5 would render at
// one rate and play at another.
CLI::Validator whole_hertz() {
    // A CLI11 check returns an empty string to accept the text and a message to refuse it.
    return CLI::Validator(
        [](std::string &text) -> std::string {
            const char *s = text.c_str();
            char *end = nullptr;
            const double v = std::strtod(s, &end);
            // Only a finite number with a fraction is refused here: 44100.5 differs from its floor
            // 44100, while 48000 and 48000.0 pass. Text that starts with no number leaves `end` at
            // `s` and passes, as does infinity, so that the neighbouring checks report those.
            if (end != s && std::isfinite(v) && v != std::floor(v))
                return "'" + text + "' is not a whole number of Hz; a file holds its rate in whole hertz";
            return {};
        },
        "HZ");
}

}  // namespace

// capture_default_str copies the field's value into the help at the time of this call, so `v` must
// already hold its defaults.
void add_voice_options(CLI::App &cmd, RenderOptionValues &v, RenderCommand c) {
    cmd.add_option("--rate", v.rate, "Sample rate in Hz, a whole number (FLAC: up to 655350, Ogg: up to 200000, "
                                     "MP3: the MPEG rates 8000 to 48000)")
        ->capture_default_str()
        ->check(finite_number())
        ->check(whole_hertz())
        ->check(CLI::Range(float(min_rate), float(max_rate)));
    cmd.add_option("--block", v.max_block,
                   for_command(c, "Largest block in frames (blocks are split at events)", "Largest block in frames"))
        ->capture_default_str()->check(CLI::Range(1u, max_block_frames));
    cmd.add_option("--voices", v.voices, "Notes held at once; more steal the oldest")
        ->capture_default_str()->check(CLI::Range(1u, max_voices));
    cmd.add_option("--release", v.release_ms, "Fade-out after each note ends, in ms (0: cut)")
        ->capture_default_str()->check(finite_number())->check(CLI::Range(0.0, max_release_ms));
    cmd.add_option("--note-start", v.note_start,
                   for_command(c,
                               "jump: each note's ramps start on its own values (prepare_block with 0 frames "
                               "after note_on); ramp: no jump, the first block glides from the voice's old values",
                               "jump: each note's ramps start on its own values; ramp: the first block glides "
                               "from the voice's old values (as zqhost render)"))
        ->capture_default_str()
        ->check(CLI::IsMember({"jump", "ramp"}));
}

// The tail, gain and normalize fields are optionals and show no captured default: an option left
// out stays empty, which the command can tell apart from a given 0.
void add_level_options(CLI::App &cmd, RenderOptionValues &v, RenderCommand c) {
    cmd.add_option("--tail", v.tail,
                   for_command(c,
                               "Seconds rendered after the last note ends (default: until the voices have faded, "
                               "or stayed below -120 dBFS for 100 ms, at most 5 s)",
                               "Seconds rendered after the last note ends (default: until the voices have faded, "
                               "at most 5 s)"))
        ->check(finite_number())
        ->check(CLI::Range(0.0, c == RenderCommand::render ? max_render_tail_seconds : max_batch_tail_seconds));
    // The option is kept in `gain` because --normalize names it below, so it has to be added
    // first.
    auto *gain = cmd.add_option("--gain", v.gain_db,
                                for_command(c, "Gain in dB on the whole render", "Gain in dB on every job"))
                     ->check(finite_number())
                     ->check(CLI::Range(-max_gain_db, max_gain_db));
    // CLI11 refuses a command line that has both options. The level may not exceed 0 dBFS, full
    // scale; -1 asks for a peak of about 0.891.
    cmd.add_option("--normalize", v.normalize_dbfs,
                   for_command(c,
                               "Scale the render so its peak is at this level in dBFS (e.g. -1); a second pass "
                               "over the rendered sound",
                               "Scale each job so its peak is at this level in dBFS (e.g. -1)"))
        ->check(finite_number())
        ->check(CLI::Range(min_normalize_dbfs, 0.0))
        ->excludes(gain);
    cmd.add_option("--bend-range", v.bend_range,
                   for_command(c, "Pitch bend range in semitones", "Pitch bend range of MIDI files, in semitones"))
        ->capture_default_str()->check(finite_number())->check(CLI::Range(0.0f, max_bend_range));
}

// No check is attached, so the parse accepts whatever text is given and stores it in `format`
// unchanged.
void add_format_option(CLI::App &cmd, RenderOptionValues &v, RenderCommand c) {
    cmd.add_option("--format", v.format,
                   for_command(c, "Sample format of WAV and FLAC: f32, s24 or s16 (FLAC: s24 or s16; default s24)",
                               "Sample format: f32, s24 or s16 (.flac jobs: s24 unless s16 is given)"))
        ->capture_default_str();
}

std::string bad_format_message(const std::string &format) {
    return "--format must be f32, s24 or s16, not '" + format + "'";
}

}  // namespace torvu::cli
