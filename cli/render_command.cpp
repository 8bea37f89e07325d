// zqhost render LIB -o OUT.wav: plays a note or a MIDI file through a
// plugin and writes the sound (WAV or FLAC) and, on request, a picture of it.
#include "cli_util.h"
#include "commands.h"
#include "render_options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if TORVU_HAVE_RENDER
#include "render_crash.h"

#include <io/audio_io.h>
#include <midi/midi_score.h>
#include <files/output_file.h>
#include <io/picture.h>
#include <plugin/plugin_library.h>
#include <render/render_engine.h>
#include <render/render_job.h>
#include <render/render_plan.h>
#include <common/decibels.h>
#include <common/text_out.h>
#include <voices/plugin_call.h>
#include <voices/thread_pool.h>

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <unistd.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/ioctl.h>
#endif
#endif

namespace torvu::cli {
namespace {

#if TORVU_HAVE_RENDER

namespace host = torvu::host;

// The longest render, in seconds of sound.
constexpr double max_render_seconds = host::max_render_seconds;
// A picture shows the whole render: keep it to an hour at 48 kHz.
constexpr int64_t max_picture_frames = int64_t(48000) * 3600;

// The options as typed: CLI11 writes into these fields, and parse_render() turns them into a
// checked request. The initial values are also the defaults that --help shows where an option
// captures them.
struct RenderArgs {
    std::string path, output, midi, input, png, png_size = "1200x720", png_scale = "linear";
    int note = 60, velocity = 100;
    double seconds = 2.0;
    RenderOptionValues values;
    std::string container;
    uint32_t threads = 0;           // 0: chosen from the score
    // Tells a typed --format from the default value, which look the same in values.format. The
    // callback sets it, and output_container's result decides what it means.
    bool format_given = false;
    std::vector<std::string> params, mods, automations, ccs;
    bool rate_given = false;  // otherwise an --input file sets the rate
};

// "1:05" or "1:02:03".
std::string clock_text(double seconds) {
    // Rounds to whole seconds first, so 59.6 gives "1:00" and never "0:60". A negative time counts
    // as 0.
    const long t = long(std::max(0.0, std::round(seconds)));
    char b[32];
    // For 3723 seconds the hours are 1, the minutes 3723 / 60 % 60 = 62 % 60 = 2 and the seconds
    // 3, which prints "1:02:03".
    if (t >= 3600) std::snprintf(b, sizeof b, "%ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
    else std::snprintf(b, sizeof b, "%ld:%02ld", t / 60, t % 60);
    return b;
}

// Whether stderr is a terminal (on Windows a console: NUL is a character
// device too, but no console).
bool stderr_is_terminal() {
#if defined(_WIN32)
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return ::isatty(STDERR_FILENO) != 0;
#endif
}

// The columns of the terminal stderr shows in, or 0 when it does not say.
int terminal_columns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    // Both edges of the window are inside it, so a window from column 0 to 79 has 80 columns.
    return info.srWindow.Right - info.srWindow.Left + 1;
#else
    struct winsize ws{};
    // The call can succeed and still give 0 columns; the caller treats that like a failure.
    return ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? int(ws.ws_col) : 0;
#endif
}

// A bar on stderr, redrawn in place with the time spent and an estimate of
// the time left; only used when stderr is a terminal. The line stays
// narrower than the terminal, since a line that wraps is not redrawn by a
// carriage return: the bar is 40 wide, less in a narrow terminal.
class ProgressBar {
public:
    // The clock starts when the bar is made, so it should be made right before the render it
    // times.
    ProgressBar() : start_(std::chrono::steady_clock::now()) {
        // With 80 columns the bar is 80 - 56 = 24 wide. With 120 it is held at 40, and with 50 it
        // is raised to 10. When the width is unknown it stays 40.
        const int columns = terminal_columns();
        // The text around the bar takes at most 55 columns; one more is kept free.
        if (columns > 0) width_ = std::clamp(columns - 56, 10, 40);
    }
    // May be called as often as the renderer likes: it draws when the whole percent or the whole
    // second has changed, and returns at once otherwise.
    void update(double fraction) {
        const int width = width_;
        // Keeps filled between 0 and width below, so the padding width - filled is never negative.
        fraction = std::clamp(fraction, 0.0, 1.0);
        // Rounded down, so 99.9% shows as 99 and 100 appears only when the render has reached its
        // end.
        const int percent = static_cast<int>(std::floor(fraction * 100));
        // The estimate assumes the rate so far holds: 30 s spent at a fraction of 0.25 leaves 30 *
        // 0.75 / 0.25 = 90 s, shown as "1:30".
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        const long second = long(elapsed);
        if (percent == last_ && second == last_second_) return;
        last_ = percent;
        last_second_ = second;
        const int filled = static_cast<int>(std::lround(fraction * width));
        // The rate so far gives the time left; none before 1% is done.
        const std::string left = fraction >= 0.01 ? clock_text(elapsed * (1.0 - fraction) / fraction) : "?";
        // The first `filled` characters of the literal are printed, then an empty string padded to
        // the rest of the width. The literal has 40 marks, so a wider bar would need a longer one.
        // The spaces at the end cover what a longer previous line left behind, as when "1:00:00"
        // becomes "59:59".
        std::fprintf(stderr, "\rrendering [%.*s%*s] %3d%%  %s elapsed, %s left   ", filled,
                     "########################################", width - filled, "", percent,
                     clock_text(elapsed).c_str(), left.c_str());
        std::fflush(stderr);
    }
    void finish() {
        // Blanks the line and returns to its start, so that the next message begins on an empty
        // line. With 80 columns it writes 24 + 55 = 79 spaces, one short of wrapping. Nothing is
        // written when no bar was ever drawn.
        if (last_ >= 0) std::fprintf(stderr, "\r%*s\r", width_ + 55, "");
    }

private:
    std::chrono::steady_clock::time_point start_;
    int width_ = 40;
    // -1 matches no percent, so the first update draws; finish() also reads it as "nothing drawn
    // yet".
    int last_ = -1;
    long last_second_ = -1;
};

// A render as the command line asks for it, checked as far as it can be
// without the plugin.
struct ParsedRender {
    // Kept apart from the request because the plugin is loaded from it before a plan exists.
    std::string library;
    host::RenderRequest request;
    // Already open, and null without --input. The render reads from it block by block, so it must
    // live until the render ends.
    std::shared_ptr<host::MonoAudioReader> input;
};

// The file type: --container, else the output name's extension.
host::Container output_container(const RenderArgs &a) {
    // --container wins over the extension, so "-o take.bin --container flac" writes FLAC.
    if (!a.container.empty()) {
        std::string c = a.container;
        // tolower is defined for unsigned char values only, hence the cast: a byte above 127 may
        // be negative as a plain char.
        for (auto &ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Putting the name behind "x." turns it into a path, so the option accepts what the
        // extension lookup accepts: "FLAC" becomes "x.flac".
        const auto named = host::container_for_path("x." + c);
        if (!named || c.empty())
            throw UsageError("--container must be wav, flac, ogg or mp3, not '" + a.container + "'");
        return *named;
    }
    // Without --container the output's name has to settle the type; if it cannot, the user is told
    // before any plugin code runs.
    if (const auto by_name = host::container_for_path(a.output)) return *by_name;
    throw UsageError("-o " + a.output + ": the extension ." + host::file_extension(a.output).value_or("") +
                     " names no file type zqhost writes; use .wav, .flac, .ogg or .mp3, "
                     "or give --container");
}

// Everything that can be checked without the plugin, in the order the
// user hears about it.
ParsedRender parse_render(const RenderArgs &a) {
    // Runs before the library is loaded, so a mistake in the options is reported without running
    // any of the plugin's code. Nothing is written to the output here, and problems leave as
    // exceptions that the callback turns into exit statuses.
    ParsedRender p;
    p.library = a.path;
    host::RenderRequest &q = p.request;
    // Whether the plugin has a parameter of this name cannot be known yet. A name given twice
    // stays as two entries, in the order given.
    for (const auto &t : a.params) {
        const NamedValue v = parse_assignment(t, "--param");
        q.params.emplace_back(v.name, v.value);
    }
    for (const auto &t : a.mods) {
        const NamedValue v = parse_assignment(t, "--mod");
        q.mods.emplace_back(v.name, v.value);
    }
    for (const auto &t : a.automations) {
        NamedAutomation v = parse_automation(t, "--automate");
        q.automations.push_back({std::move(v.name), std::move(v.points)});
    }
    for (const auto &t : a.ccs) {
        const NamedControl v = parse_control(t, "--cc");
        q.controls.push_back({uint8_t(v.number), v.name, v.low, v.high});
    }

    // An output that is one of the inputs would destroy it; two outputs on
    // one file would lose one of them.
    try {
        // Options that were not given are passed as empty paths. The check comes before any output
        // is opened, while the inputs are still whole.
        host::refuse_same_files({{"--input", a.input}, {"--midi", a.midi}, {"LIB", a.path}},
                                {{"-o", a.output}, {"--png", a.png}});
    } catch (const host::SameFileError &e) {
        // Turned into a UsageError so that it exits with 2 like the other mistakes on the command
        // line.
        throw UsageError(e.what());
    }

    const host::Container container = output_container(a);
    auto format = host::sample_format_named(a.values.format);
    if (!format) throw UsageError(bad_format_message(a.values.format));
    // Picks out containers with integer samples only, such as FLAC. Without --format the
    // container's default is taken and a note says so; with "--format f32" the render is refused;
    // s16 or s24 is kept as asked.
    if (!host::container_holds_float(container) && !host::container_is_lossy(container)) {
        if (!a.format_given) {
            // A container that holds PCM only gets 24-bit samples unless told.
            format = host::default_format(container);
            std::fprintf(stderr, "zqhost: note: %s holds PCM only: writing 24-bit samples (--format s16 for 16-bit)\n",
                         host::container_name(container));
        } else if (*format == host::SampleFormat::f32) {
            throw UsageError(std::string(host::container_name(container)) +
                             " holds PCM only: give --format s24 or --format s16");
        }
    }
    // A lossy type takes no sample format, so giving one is an error rather than being ignored.
    // Without --format the default value stays in place and goes into the check below.
    if (host::container_is_lossy(container) && a.format_given)
        throw UsageError(std::string("--format does not apply to ") + host::container_name(container) +
                         ", which has its own sample format");
    // Last of the format checks, when container and format are final: the installed libsndfile may
    // have been built without some of the types.
    if (!host::can_write(container, *format))
        throw UsageError(std::string("this build's libsndfile cannot write ") + host::container_name(container) +
                         (host::container_is_lossy(container) ? "" : std::string(" with ") + host::format_name(*format) +
                                                                      " samples"));
    q.path = a.output;
    q.format = *format;
    q.container = container;
    q.png = a.png;
    if (a.png_scale == "linear") q.png_scale = host::WaveScale::linear;
    else if (a.png_scale == "db") q.png_scale = host::WaveScale::db;
    else throw UsageError("--png-scale must be linear or db, not '" + a.png_scale + "'");
    // Without --png the size stays 0 by 0 and --png-size is not even parsed, so a bad size goes
    // unnoticed until a picture is asked for.
    q.png_width = q.png_height = 0;
    if (!a.png.empty())
        std::tie(q.png_width, q.png_height) =
            parse_picture_size(a.png_size, "--png-size", host::picture_min_width, host::picture_min_height);

    // The starting point is --rate or its default. An input file may replace it below, so the
    // checks on the rate come after that.
    q.sample_rate = a.values.rate;
    if (!a.input.empty()) {
        // Opened now, while a relative path still means what the user typed; the plugin may change
        // the working folder when it loads.
        p.input = std::make_shared<host::MonoAudioReader>(a.input);
        const int in_rate = p.input->sample_rate();
        // A file's rate meets the same limits as --rate.
        if (in_rate < min_rate || in_rate > max_rate)
            throw host::InputFileError("--input " + a.input + " is at " + std::to_string(in_rate) +
                                       " Hz; zqhost renders at " + std::to_string(min_rate) + " to " +
                                       std::to_string(max_rate) + " Hz");
        // A 44100 Hz input without --rate makes the whole render run at 44100 Hz, because the
        // input is not resampled here.
        if (!a.rate_given) q.sample_rate = float(in_rate);
        // After the line above, the two can differ only when --rate was given: a 44100 Hz input
        // with --rate 48000 is refused, and the message names the rate that would work.
        if (float(in_rate) != q.sample_rate)
            throw UsageError("--input " + a.input + " is at " + std::to_string(in_rate) +
                             " Hz but the render runs at " + std::to_string(int(q.sample_rate)) +
                             " Hz; give --rate " + std::to_string(in_rate));
    }
    // --rate is a whole number (checked as it is read); the file must hold it too.
    if (!host::container_holds_rate(container, long(q.sample_rate)))
        throw UsageError(std::string(host::container_name(container)) + " holds " +
                         host::container_rates_text(container) + ", not " + std::to_string(long(q.sample_rate)) +
                         " Hz: give another --rate, or write .wav");

    q.midi = a.midi;
    q.bend_range = a.values.bend_range;
    // The option's range of 0 to 127 makes the narrowing to 8 bits lossless, and the same holds
    // for the velocity. With --midi these two still carry their defaults, since the options
    // exclude each other.
    q.notes = {uint8_t(a.note)};
    q.velocity = uint8_t(a.velocity);
    q.seconds = a.seconds;
    q.max_block = a.values.max_block;
    q.voices = a.values.voices;
    q.release_ms = a.values.release_ms;
    q.note_start = a.values.note_start;
    q.threads = a.threads;
    q.tail_seconds = a.values.tail;
    q.gain_db = a.values.gain_db;
    q.normalize_dbfs = a.values.normalize_dbfs;
    return p;
}

// Parameters run from 0 to 1. The plugin stores any float, so a value
// outside is played as given, but the user hears about it.
void warn_outside_range(const host::RenderRequest &q) {
    // Returns whether it warned, so that callers can stop after one warning for an option.
    const auto warn_range = [](const std::string &where, const std::string &name, float v) {
        // Both ends count as inside. The test asks for "inside" rather than "outside" because NaN
        // fails every comparison and so ends in the warning too.
        if (v >= 0.0f && v <= 1.0f) return false;
        std::fprintf(stderr, "zqhost: warning: %s: %s is %s, outside its range 0 to 1; it is played as given\n",
                     printable(where).c_str(), printable(name).c_str(), readable_float(v).c_str());
        return true;
    };
    // Each --param is a separate option on the command line, so each gets its own warning.
    for (const auto &[name, v] : q.params) warn_range("--param", name, v);
    for (const auto &t : q.automations)
        for (const auto &pt : t.points)
            if (warn_range("--automate", t.param, pt.second)) break;  // once per line
    for (const auto &c : q.controls) {
        // The high end is looked at only when the low end was fine, so a mapping from -0.5 to 2
        // gives one warning, about -0.5.
        if (!warn_range("--cc " + std::to_string(c.number), c.param, c.low))
            warn_range("--cc " + std::to_string(c.number), c.param, c.high);
    }
}

// An input file that holds no sound is played as silence, with a word.
void warn_empty_input(const std::string &path, const host::MonoAudioReader *input) {
    // The pointer is null when no --input was given, and then there is nothing to say.
    if (input && input->frames() == 0)
        std::fprintf(stderr, "zqhost: warning: --input %s holds no frames: the plugin's input is silent\n",
                     printable(path).c_str());
}

// The score, with what the MIDI file's reader had to say about it.
host::Score read_score(const host::RenderRequest &q) {
    // For a single note the score comes from the request alone; the warnings below concern a MIDI
    // file.
    host::Score score = host::plan_score(q);
    if (!q.midi.empty()) {
        for (const auto &w : score.warnings)
            std::fprintf(stderr, "zqhost: warning: %s: %s\n", printable(q.midi).c_str(), printable(w).c_str());
        // A file without notes is not an error: the render goes on and may turn out silent.
        if (score.notes.empty()) std::fprintf(stderr, "zqhost: warning: %s has no notes\n", printable(q.midi).c_str());
    }
    return score;
}

// Refuses a render longer than the limits; returns its least length in frames.
int64_t check_length(const host::RenderRequest &q, const host::Score &score) {
    // The sound streams to the file, so only a bound on the time (and the
    // file's size) remains: a day of sound at the render's rate.
    int64_t longest = score.end;
    // A note may end after the score's own end, so the later of the two counts. A tail can make
    // the render longer still, which is why this is a least length.
    for (const auto &n : score.notes) longest = std::max(longest, n.end);
    // At 48 kHz a day is 48000 * 86400 = 4,147,200,000 frames, more than a signed 32-bit integer
    // holds, so the count is 64-bit throughout.
    const int64_t max_frames = int64_t(std::llround(double(q.sample_rate) * max_render_seconds));
    // A render of exactly the limit is allowed.
    if (longest > max_frames)
        throw UsageError("the render would be " + std::to_string(longest) + " frames long; at most " +
                         std::to_string(max_frames) + " (24 hours at " + std::to_string(int(q.sample_rate)) +
                         " Hz) are rendered");
    // A file type that cannot hold the whole render is refused before it
    // starts (the writer also stops at the limit, should a tail reach it).
    const int64_t file_frames = host::max_frames(q.container, q.format, 2);
    // A negative count means that the file type sets no limit. The 2 passed above is the number of
    // channels.
    if (file_frames >= 0 && longest > file_frames)
        throw UsageError("the render would be " + std::to_string(longest) + " frames long; a " +
                         host::container_name(q.container) + " file holds at most " + std::to_string(file_frames) +
                         " frames of " + host::format_name(q.format) + " stereo: write .flac, or render less");
    // The bound is 172,800,000 frames whatever the rate, so at 96 kHz a picture covers half an
    // hour.
    if (!q.png.empty() && longest > max_picture_frames)
        throw UsageError("the render would be " + std::to_string(longest) + " frames long; with --png at most " +
                         std::to_string(max_picture_frames) + " (one hour at 48 kHz) are rendered");
    return longest;
}

// Renders the plan, with a bar for renders that take a moment (over 10 s
// of sound), on a terminal only.
host::RenderResult render_showing_progress(const std::shared_ptr<host::Plugin> &plugin, const host::Score &score,
                                           host::RenderPlan &plan, int64_t longest) {
    // Made even when it will not be shown; it costs a clock reading and a question to the
    // terminal, and it must outlive the render that calls it.
    ProgressBar bar;
    // At 48 kHz the bar appears above 480,000 frames. When stderr goes to a file or a pipe, the
    // carriage returns would only clutter it.
    const bool show_progress = stderr_is_terminal() && longest > int64_t(10 * plan.settings.pool.sample_rate);
    // The callback refers to the local bar, so it is valid only until this function returns.
    if (show_progress) plan.settings.progress = [&bar](double f) { bar.update(f); };
    host::RenderResult res = host::render_job(plugin, score, plan.settings, plan.output);
    // Clears the bar before report() writes its warnings to the same stderr.
    if (show_progress) bar.finish();
    // The plan belongs to the caller and lives on, so the reference to the bar is taken out of it.
    plan.settings.progress = nullptr;
    return res;
}

// The warnings on the sound, then the summary line, measured on what the
// file holds (see AudioWriter::written).
void report(const host::RenderRequest &q, const host::RenderResult &res, const std::string &shown_output,
            const std::string &shown_png) {
    // --normalize was given but no gain came back, which means that there was no level to scale.
    if (q.normalize_dbfs && !res.normalize_gain_db)
        std::fprintf(stderr, "zqhost: warning: the render is silent: --normalize left it as it is\n");
    // sig measures the sound as rendered and out what went into the file. They part when samples
    // are cut or converted: a signal may peak above full scale while the file does not.
    const host::AudioStats &sig = res.signal, &out = res.written;
    const bool lossy = host::container_is_lossy(q.container);
    // True for integer samples, which cannot hold NaN or infinity. Float files can, and so keep
    // them.
    const bool pcm = !lossy && q.format != host::SampleFormat::f32;
    const host::SoundVerdict verdict = host::sound_verdict(res);
    const std::string non_finite = sig.non_finite > 0 ? host::non_finite_text(sig) : std::string();
    if (sig.non_finite > 0) {
        std::string fate = "the file keeps them";
        // All of them NaN, none of them NaN, or a mix: with 3 non-finite samples of which 3 are
        // NaN, only the replacement by 0 is named.
        if (lossy || pcm)
            fate = sig.nan == sig.non_finite ? "NaN is written as 0"
                   : sig.nan == 0            ? "infinity is written as full scale"
                                             : "NaN is written as 0, infinity as full scale";
        std::fprintf(stderr, "zqhost: warning: the render holds %s (%s)\n", non_finite.c_str(), fate.c_str());
    }
    // The verdict covers two cases, told apart in the message: a peak that is there but very low,
    // and samples that are all 0.
    if (verdict == host::SoundVerdict::silent)
        std::fprintf(stderr, "zqhost: warning: the render is silent (%s)\n",
                     out.peak > 0 ? ("peak " + host::dbfs_text(out.peak) + ", below -120 dBFS").c_str()
                                  : "every sample is 0");
    // Empty when there is no gain to suggest, and then the advice stays empty as well. The text is
    // built once and used in the warning and again in the summary.
    const std::optional<double> fit = host::fitting_gain_db(res, q.gain_db);
    std::string advice;
    if (fit) {
        char b[96];
        std::snprintf(b, sizeof b, "; --gain %.1f would fit (or --normalize -1)", *fit);
        advice = b;
    }
    // The two clipping warnings exclude each other. Here samples passed full scale but none was
    // cut, so the file still holds them and a lower gain later can bring them back.
    if (res.clipped == 0 && sig.over > 0)
        std::fprintf(stderr, "zqhost: warning: the render clips: %s samples above full scale (peak %s)%s\n",
                     host::grouped(sig.over).c_str(), host::dbfs_text(sig.peak).c_str(), advice.c_str());
    // Here the samples were cut on the way into the file, so the loss is final. The peak named is
    // that of the signal, since the file's own peak no longer shows how far it went over.
    if (res.clipped > 0)
        std::fprintf(stderr,
                     "zqhost: warning: the render clips in %s: %s samples beyond full scale were cut to it "
                     "(the signal peaks at %s)%s\n",
                     lossy ? host::container_name(q.container) : host::format_name(q.format),
                     host::grouped(res.clipped).c_str(), host::dbfs_text(sig.peak).c_str(), advice.c_str());

    // The summary goes to stderr when the sound itself goes to stdout.
    FILE *summary = res.to_standard_output ? stderr : stdout;
    // Lossy files have no sample format to name, so the text is empty. Otherwise the space belongs
    // to it, which keeps the summary free of double blanks.
    const std::string fmt_text = lossy ? std::string() : std::string(host::format_name(q.format)) + " ";
    // The length comes from the frames actually rendered, tail included: 96000 frames at 48000 Hz
    // print as 2.000 s.
    std::fprintf(summary, "%s: %.3f s, %d Hz, stereo, %s%s", shown_output.c_str(),
                 double(res.stats.frames) / double(q.sample_rate), int(q.sample_rate), fmt_text.c_str(),
                 host::container_name(q.container));
    if (sig.non_finite > 0) std::fprintf(summary, ", %s", non_finite.c_str());
    // With no finite sample there is no peak or RMS to report, so the whole part is left out.
    if (out.finite > 0) {
        const char *rest = sig.non_finite > 0 ? " of the rest" : "";
        if (out.peak < host::silence_peak)
            std::fprintf(summary, ", %s (%s)", sig.non_finite > 0 ? "the rest silent" : "silent",
                         out.peak > 0 ? ("peak " + host::dbfs_text(out.peak)).c_str() : "every sample 0");
        else
            std::fprintf(summary, ", peak %s%s, RMS %s%s", host::dbfs_text(out.peak).c_str(),
                         res.clipped > 0 ? " (clipped)" : "", host::dbfs_text(out.rms).c_str(), rest);
    }
    if (res.clipped > 0)
        std::fprintf(summary, "; clipped %s samples, signal peak %s before clipping",
                     host::grouped(res.clipped).c_str(), host::dbfs_text(sig.peak).c_str());
    if (fit) std::fprintf(summary, "%s", advice.c_str());
    // The + flag prints the sign for a rise as well as for a cut, for example "+3.2 dB".
    if (res.normalize_gain_db) std::fprintf(summary, "; normalized by %+.1f dB", *res.normalize_gain_db);
    if (!q.png.empty()) std::fprintf(summary, "; picture %s (%dx%d)", shown_png.c_str(), q.png_width, q.png_height);
    std::fprintf(summary, "\n");
}

// The order of the steps matters: options are checked and paths made absolute before the library
// is loaded, names are matched to the plugin when the plan is made, and length is checked before
// rendering starts. Failures leave as exceptions for the callback to report.
int run_render(const RenderArgs &a) {
    ParsedRender p = parse_render(a);
    // The files opened after the plugin is loaded, resolved before it is
    // (the input is open already); the summary names them as given.
    const std::string shown_output = p.request.path, shown_png = p.request.png;
    // --input needs no such step since its reader is open. The library's path stays as typed
    // because it is used by the load itself.
    p.request.path = absolute_path(p.request.path);
    p.request.png = absolute_path(p.request.png);
    p.request.midi = absolute_path(p.request.midi);
    const host::RenderRequest &q = p.request;
    // A crash of the plugin from here on is reported, leaves no temporary
    // file and exits 4.
    report_plugin_crashes(p.library, q.sample_rate);
    std::shared_ptr<host::Plugin> plugin;
    {
        // For as long as the scope lives, a crash is blamed on the call named here. The braces end
        // it right after the load, so later crashes are not put down to start-up code.
        host::PluginCallScope call("zq_plugin_init (or the library's start-up code)");
        plugin = host::Plugin::load(p.library);
    }
    // The plugin's own name is known only after the load; until then a crash report has just the
    // library's path.
    name_crashing_plugin(p.library, plugin->name());

    // A lambda called on the spot: it confines the crash scope to this one call and still lets
    // plan be initialised directly from the result.
    host::RenderPlan plan = [&] {
        host::PluginCallScope call("get_param_name, get_param_reset or get_mod_name");
        return host::plan_render(*plugin, q);
    }();
    // Comes after the plan was made, so a request that the planning refuses gives its error
    // without these warnings in front of it.
    warn_outside_range(q);
    warn_empty_input(a.input, p.input.get());
    // The lambda holds its own share of the reader, so the file stays open as long as the plan
    // does. It ignores the position it is given and reads on from where it stopped, so blocks must
    // be asked for in order, each once.
    if (p.input) {
        // Read as the render goes: one block in memory at a time.
        plan.settings.input_reader = [input = p.input](int64_t, float *mono, uint32_t n) { input->read(mono, n); };
    }
    const host::Score score = read_score(q);
    // The length depends on the score, so it could not be checked with the other options; it is
    // still settled before any sound is made.
    const int64_t longest = check_length(q, score);
    host::plan_for_score(plan, q, score);
    // Messages raised while the output is written take the same form as the warnings above.
    plan.output.warn = [](const std::string &w) {
        std::fprintf(stderr, "zqhost: warning: %s\n", printable(w).c_str());
    };

    const host::RenderResult res = render_showing_progress(plugin, score, plan, longest);
    // Gets the paths as the user typed them; the request now holds the absolute ones.
    report(q, res, shown_output, shown_png);
    {
        // Letting go of the plugin can run its exit code, so this step has a crash scope too. It
        // comes after the report, so a crash here does not cost the user the summary.
        host::PluginCallScope call("plugin_exit");
        plugin.reset();
    }
    // The file is written either way; NaN or infinity in the sound is a
    // failure found, silence only a warning.
    return host::sound_verdict(res) == host::SoundVerdict::non_finite ? exit_failure : exit_ok;
}

void add_render(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("render", "Render a note or a MIDI file through a plugin into "
                                             "a WAV or FLAC file, optionally with a picture");
    // Shared with the callback, because CLI11 fills the fields after this function has returned.
    auto a = std::make_shared<RenderArgs>();
    cmd->add_option("LIB", a->path, with_library_suffix("Plugin library ({lib})"))->required();
    cmd->add_option("-o,--output", a->output, "Output audio file: .wav, .flac, .ogg or .mp3 (- for standard output)")->required();
    // The option is kept so that the single-note options can exclude it: --note, --velocity or
    // --seconds together with --midi is refused during the parse.
    auto *midi = cmd->add_option("--midi", a->midi, "Play this MIDI file instead of one note");
    cmd->add_option("--note", a->note, "MIDI note number of the single note")
        ->capture_default_str()->check(CLI::Range(0, 127))->excludes(midi);
    cmd->add_option("--velocity", a->velocity, "Velocity 1..127 (scales the output; 127 is unity)")
        ->capture_default_str()->check(CLI::Range(1, 127))->excludes(midi);
    // finite_number is checked as well as the range because NaN is neither below nor above a
    // bound. The lower limit of 0.001 keeps the note from having no length.
    cmd->add_option("--seconds", a->seconds, "Length of the single note before its release")
        ->capture_default_str()
        ->check(finite_number())
        ->check(CLI::Range(0.001, max_render_seconds))
        ->excludes(midi);
    cmd->add_option("--param", a->params, "Set a parameter before rendering: NAME=VALUE (repeatable)");
    cmd->add_option("--mod", a->mods, "Set a modulation input after each note-on: NAME=VALUE (repeatable)");
    cmd->add_option("--automate", a->automations,
                    "Move a parameter along straight lines: NAME=T:V,T:V,... (seconds:value)");
    cmd->add_option("--cc", a->ccs,
                    "Map a MIDI controller onto a parameter: N=NAME or N=NAME:LOW:HIGH "
                    "(0 gives LOW, 127 gives HIGH; default 0:1)");
    add_voice_options(*cmd, a->values, RenderCommand::render);
    // A typed 0 is refused by the range, so a 0 in the field means that the option was not given
    // and the count is chosen from the score.
    cmd->add_option("--threads", a->threads,
                    "Threads rendering the voices of each block (default: every core for a MIDI file, "
                    "1 for a single note); the sound is the same bits for any count")
        ->check(CLI::Range(1u, 256u));
    add_level_options(*cmd, a->values, RenderCommand::render);
    cmd->add_option("--input", a->input, "Audio file fed to plugins that read an input (first channel)");
    add_format_option(*cmd, a->values, RenderCommand::render);
    cmd->add_option("--container", a->container, "wav, flac, ogg or mp3 (default: from the output's extension)");
    // Kept so that --png-scale can require it; --png-size has a default and no such tie.
    auto *png = cmd->add_option("--png", a->png, "Also write a picture: waveform, notes and spectrogram");
    cmd->add_option("--png-size", a->png_size, "Picture size WIDTHxHEIGHT")->capture_default_str();
    cmd->add_option("--png-scale", a->png_scale,
                    "The picture's waveform: linear (scaled to its peak) or db (its level in dBFS, "
                    "down to -60 dB)")
        ->capture_default_str()
        ->needs(png);
    cmd->footer(with_library_suffix(
        "A single note starts at 0 and ends after --seconds, then fades over --release.\n"
        "Blocks are --block frames, split where notes, bends, controllers or automation\n"
        "points fall. Each note starts with every ramp on its target, so it sounds the\n"
        "same at every block size; --note-start ramp leaves that step out and lets the\n"
        "first block glide from the voice's previous values, as a host without it does\n"
        "(the sound then depends on the block size).\n"
        "\n"
        "Files: the type follows the output's extension (a name without one is a WAV).\n"
        "Each file appears only when the render has succeeded: it is written as a hidden\n"
        "'.NAME.zqhost-partial-PID-XXXXXX' beside the file and renamed over it; Ctrl-C,\n"
#if defined(_WIN32)
        "Ctrl-Break, closing the console or a crash of the plugin remove it; one left by\n"
        "a killed run (Task Manager, a power cut) is named in a warning.\n"
        "A device name such as NUL is written in place; -o - writes to standard output\n"
        "(the summary then goes to stderr).\n"
#else
        "SIGTERM, SIGHUP, SIGQUIT, SIGPIPE or a crash of the plugin remove it (a signal\n"
        "set to be ignored stays ignored); one left by a killed run (SIGKILL, a power\n"
        "cut) is named in a warning.\n"
        "A symbolic link is followed and its target replaced; a device or a FIFO (such\n"
        "as /dev/null) is written in place; -o - writes to standard output (the summary\n"
        "then goes to stderr), and so do /dev/stdout and /dev/fd/N to their descriptor,\n"
        "where it stands (a file it was redirected to is appended to, not replaced).\n"
#endif
        "An output that is one of the inputs is refused. An empty --input is played as\n"
        "silence, with a warning.\n"
        "Parameters run from 0 to 1; values outside are played as given, with a warning.\n"
        "\n"
        "Picture: the waveform scaled to its peak, or with --png-scale db its level in\n"
        "dBFS (peak and RMS over 20 ms, 0 dBFS at the top, -60 dB at the bottom); the\n"
        "notes on a pitch axis named at each C (C4 is MIDI note 60), each bent note with\n"
        "a line at its bent pitch; the automation and controllers on their 0..1 range;\n"
        "and a spectrogram with its dB colour scale.\n"
        "\n"
        "Examples:\n"
        "  zqhost render torvu_osc_voice_1b{lib} --note 45 --seconds 2 -o a2.wav --png a2.png\n"
        "  zqhost render torvu_osc_voice_1b{lib} --midi phrase.mid --param fm=0.3 \\\n"
        "      --automate cutoff=0:0.2,2:0.8 --cc 74=res:0.2:0.9 -o phrase.flac\n"
        "  zqhost render torvu_osc_voice_1b{lib} --midi song.mid --threads 8 --normalize -1 \\\n"
        "      --tail 2 -o song.wav\n"
        "  zqhost render torvu_test_template_1_0xfb2dc1ba{lib} --input drums.wav --note 57 \\\n"
        "      --rate 44100 -o mixed.wav\n"
        "\n"
        "The summary measures what the file holds: PCM as its integers, float WAV as\n"
        "its floats, Ogg Vorbis and MP3 as the clipped samples given to the encoder.\n"
        "A render peaking below -120 dBFS is called silent (a warning, exit 0); NaN or\n"
        "infinity is counted and the file still written (exit 1). A clipped render gets\n"
        "the --gain that would fit. .flac without --format writes 24-bit PCM.\n"
        "\n"
        "Exit status: 0 ok, 1 the output cannot be written or the sound holds NaN or\n"
        "infinity (the file is written), 2 a usage error (bad value, a rate the file\n"
        "cannot hold, unknown parameter or modulation name, an output that is an input\n"
        "or another output, an extension of no known type), 3 a library, MIDI or audio\n"
        "file that cannot be loaded, 4 the plugin crashed: the message names the plugin,\n"
        "its slot (note_on, prepare_block, process_replace, set_param_value, ...) and\n"
        "the time in the score, and no output file is made or replaced."));
    // cmd is a plain pointer, which is fine because the app owns the subcommand and is itself the
    // one that runs this callback.
    cmd->callback([a, cmd, &exit_code] {
        // Works on a copy, so the two flags below are set without changing what CLI11 filled in.
        RenderArgs args = *a;
        // Counting how often the option was given tells "--rate 48000" from a default of the same
        // value. The shared option helpers register these two names, so a renamed option has to be
        // renamed here as well.
        args.rate_given = cmd->count("--rate") > 0;
        args.format_given = cmd->count("--format") > 0;
        exit_code = run_reporting_errors([&] {
            // The inner handlers take the three errors that need a status of their own. Anything
            // else, such as a library that does not load or an unknown parameter name, passes on
            // to run_reporting_errors.
            try {
                return run_render(args);
            } catch (const UsageError &e) {
                std::fprintf(stderr, "zqhost: error: %s\n", printable(e.what()).c_str());
                return static_cast<int>(exit_usage);
            } catch (const host::OutputFileError &e) {
                std::fprintf(stderr, "zqhost: error: %s\n", printable(e.what()).c_str());
                // The request was fine but the file could not be written, so this counts as a
                // failure and not as a usage error.
                return static_cast<int>(exit_failure);
            } catch (const host::InputFileError &e) {
                std::fprintf(stderr, "zqhost: error: %s\n", printable(e.what()).c_str());
                // An unreadable --input or MIDI file gets the same status as a library that cannot
                // be loaded.
                return static_cast<int>(exit_load);
            }
        });
    });
}

#else  // no render engine in this build

// The command stays in --help on builds without the render engine, so the user learns why it does
// not work instead of hearing that it is unknown.
void add_render(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("render", "Render a note or a MIDI file (not built for this platform)");
    // Accepts whatever options a real render would take; otherwise the parse would stop at the
    // first one and the message below would never be shown.
    cmd->allow_extras();
    cmd->footer("Rendering needs libsndfile, FFTW and Cairo, which this build does not have.");
    cmd->callback([&exit_code] {
        std::fprintf(stderr, "zqhost: error: render is not in this build (it needs libsndfile, FFTW "
                             "and Cairo)\n");
        // Set directly, without run_reporting_errors, because nothing in this callback opens a
        // file or loads a plugin.
        exit_code = exit_usage;
    });
}

#endif

// Serves both versions of add_render, of which a build has one. 20 puts the command between info
// (10) and batch (25).
const command_registration render_registration{20, add_render};

}  // namespace
}  // namespace torvu::cli
