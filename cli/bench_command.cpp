// zqhost bench LIB: what one voice of a plugin costs, and how many voices
// keep up with real time on one core and on all of them.
#include "cli_util.h"
#include "commands.h"

#include <bench/bench.h>
#include <plugin/plugin_library.h>
#include <support/simd_path.h>

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace torvu::cli {
namespace {

// Measures one plugin through run_bench and prints the result as a table or as one JSON object.
// The callback in add_bench loads the plugin, copies the parsed BenchArgs into the host's options,
// runs the measurement to its end and only then calls print_text or print_json. Both printers read
// the same BenchResult, so a new figure has to be added to each of them. The render path is not
// part of that result: it is worked out in this process when printing.
struct BenchArgs {
    std::string path;
    float rate = 48000.0f;
    uint32_t block = 256;
    double seconds = 1.0;
    // 0 means no --threads was given, which leaves the choice of one per hardware thread to the
    // bench.
    unsigned threads = 0;
    bool json = false;
};

// The render path this project's plugins take in this process: they choose
// it from TORVU_SIMD and the processor when their descriptor is built, by
// support/simd_path.h, and so does this. (The plugin interface has no slot
// that reports it; a plugin that refused TORVU_SIMD gave no descriptor and
// bench has stopped before this.)
std::string render_path() { return torvu::support::simd_path_name(torvu::support::detect_simd_path()); }

std::string render_path_reason() {
    const char *forced = std::getenv("TORVU_SIMD");
    // A variable that is set but empty counts as not set.
    if (forced != nullptr && *forced != '\0') return "forced by TORVU_SIMD";
    return "the widest this processor runs";
}

void print_text(const torvu::host::Plugin &plugin, const torvu::host::BenchResult &r) {
    std::printf("%s (%s), %s Hz, blocks of %u frames\n", printable(plugin.name()).c_str(),
                printable(plugin.id()).c_str(), readable_float(r.sample_rate).c_str(), r.block);
    std::printf("render path of this project's plugins: %s (%s)\n", render_path().c_str(),
                render_path_reason().c_str());
    // The share of a core is the inverse of the real-time factor: a factor of 50 means 100 / 50 =
    // 2% of one core. A factor of 0 prints 0% instead of dividing by zero.
    std::printf("one voice: %.1f ns per frame, real-time factor %.1f (%.2f%% of one core)\n\n",
                r.ns_per_frame, r.realtime_factor,
                r.realtime_factor > 0 ? 100.0 / r.realtime_factor : 0.0);
    std::printf("  %-10s %7s %7s %16s %20s\n", "cores", "threads", "rendered", "voice-frames/s",
                "voices in real time");
    // Voice-frames per second are all voices' frames over the elapsed time: 48,000,000 frames in 2
    // s give 24,000,000. The column widths here must match those of the heading above. Voices are
    // rounded down, because %.0f alone would turn 812.9 into 813, one more than keeps up.
    const auto row = [&](const char *label, const torvu::host::BenchRun &run) {
        const double fps = run.elapsed_s > 0 ? double(run.voice_frames) / run.elapsed_s : 0;
        std::printf("  %-10s %7u %7u %16.0f %20.0f\n", label, run.threads, run.voices, fps,
                    std::floor(run.realtime_voices));
    };
    row("one", r.one_core);
    row("all", r.all_cores);
    if (!r.output_finite) std::printf("\nwarning: the output contained NaN or infinity\n");
}

// Unlike the table, it gives realtime_voices with its fraction, so a reader of the JSON does its
// own rounding.
std::string run_json(const torvu::host::BenchRun &run) {
    return "{\"threads\": " + std::to_string(run.threads) +
           ", \"voices\": " + std::to_string(run.voices) +
           ", \"voice_frames\": " + std::to_string(run.voice_frames) +
           ", \"seconds\": " + json_double(run.elapsed_s) +
           ", \"realtime_voices\": " + json_double(run.realtime_voices) + "}";
}

// The commas are written by hand, so a field added at the end must move the one that is now
// missing after output_finite. Text values go through json_string, which a path with quotes or
// backslashes needs.
void print_json(const BenchArgs &a, const torvu::host::Plugin &plugin,
                const torvu::host::BenchResult &r) {
    std::string out = "{\n";
    out += "  \"library\": " + json_string(a.path) + ",\n";
    out += "  \"id\": " + json_string(plugin.id()) + ",\n";
    out += "  \"sample_rate\": " + json_float(r.sample_rate) + ",\n";
    out += "  \"block\": " + std::to_string(r.block) + ",\n";
    out += "  \"render_path\": " + json_string(render_path()) + ",\n";
    out += "  \"ns_per_frame\": " + json_double(r.ns_per_frame) + ",\n";
    out += "  \"realtime_factor\": " + json_double(r.realtime_factor) + ",\n";
    out += "  \"one_core\": " + run_json(r.one_core) + ",\n";
    out += "  \"all_cores\": " + run_json(r.all_cores) + ",\n";
    // The std::string is needed because two C string pointers cannot be joined with +.
    out += std::string("  \"output_finite\": ") + (r.output_finite ? "true" : "false") + "\n";
    out += "}\n";
    // fputs, not printf, so that a percent sign in the library's path is not read as a format.
    std::fputs(out.c_str(), stdout);
}

void add_bench(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand(
        "bench", "Measure the cost of one voice and how many voices run in real time");
    auto a = std::make_shared<BenchArgs>();
    cmd->add_option("LIB", a->path, with_library_suffix("Plugin library ({lib})"))->required();
    // NaN fails neither comparison of a range test, hence the separate finite check, here and for
    // --seconds.
    cmd->add_option("--rate", a->rate, "Sample rate in Hz")
        ->capture_default_str()
        ->check(finite_number())
        ->check(CLI::Range(1.0f, 1536000.0f));
    cmd->add_option("--block", a->block, "Frames per block")
        ->capture_default_str()
        ->check(CLI::Range(1u, 65536u));
    cmd->add_option("--seconds", a->seconds, "Total measuring time in seconds")
        ->capture_default_str()
        ->check(finite_number())
        ->check(CLI::Range(0.01, 600.0));
    cmd->add_option("--threads", a->threads,
                    "Threads for the all-cores run (default: one per hardware thread)")
        ->check(CLI::Range(1u, 1024u));
    cmd->add_flag("--json", a->json, "Print one JSON object instead of the table");
    cmd->footer(with_library_suffix(
        "Each voice plays a held A3 from one shared instance. The real-time factor is the\n"
        "seconds of sound one voice renders per second of computing; \"voices in real\n"
        "time\" counts voices rendered in parallel threads, each thread its own voices.\n"
        "Timings vary from run to run; use a longer --seconds for steadier numbers.\n"
        "\n"
        "Examples:\n"
        "  zqhost bench torvu_osc_voice_1b{lib}\n"
        "  zqhost bench torvu_osc_voice_1b{lib} --rate 96000 --block 64 --seconds 3\n"
        "  zqhost bench torvu_test_template_1_0xfb2dc1ba{lib} --threads 4 --json\n"));
    // Captures the shared pointer by value, since CLI11 runs this after add_bench has returned and
    // its own copy is gone.
    cmd->callback([a, &exit_code] {
        exit_code = run_reporting_errors([&] {
            auto plugin = torvu::host::Plugin::load(a->path);
            torvu::host::BenchOptions o;
            o.sample_rate = a->rate;
            o.block = a->block;
            o.seconds = a->seconds;
            o.threads = a->threads;
            const auto r = torvu::host::run_bench(plugin, o);
            if (a->json) print_json(*a, *plugin, r);
            else print_text(*plugin, r);
            // NaN or infinity in the output does not change the exit status; it shows only in the
            // table's warning or as output_finite in the JSON.
            return static_cast<int>(exit_ok);
        });
    });
}

const command_registration bench_registration{40, add_bench};

}  // namespace
}  // namespace torvu::cli
