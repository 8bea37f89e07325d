// zqhost batch LIB [JOBS.json] -o DIR: renders many notes, chords or MIDI
// files with their own settings into a folder of files and a manifest, on
// all cores; the jobs come from a jobs file or from sweeps of notes,
// velocities and settings (a grid, or random draws from a seed). The jobs
// render in worker processes, zqhost itself with the hidden --worker option
// and the batch's own arguments, so that a plugin that crashes or hangs
// fails one job.
#include "cli_util.h"
#include "commands.h"
#include "render_options.h"

#include <CLI/CLI.hpp>
#include <batch/batch_plan.h>
#include <batch/batch_shard.h>
#include <batch/manifest_join.h>
#include <common/decibels.h>
#include <common/file_format.h>
#include <plugin/plugin_library.h>
#include <batch/sha256.h>

#if TORVU_HAVE_RENDER
#include <io/audio_io.h>
#include <files/output_file.h>
#include <batch/batch_run.h>
#include <process/child_process.h>
#include <render/render_job.h>
#include <common/command_line.h>
#include <common/text_out.h>

#include <atomic>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#endif
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace torvu::cli {
namespace {

namespace host = torvu::host;

// Turns the command line into one list of jobs, checks the list as a whole, cuts it to a shard and
// hands it to the renderer or prints it. CLI11 fills a BatchArgs through the options add_batch
// declares; the callback notes which options were typed, calls run_batch_command and turns
// refusals into exit codes. The parent and its workers take the same path from the same arguments,
// which is how both arrive at the same jobs; they part only where `worker` is tested. While the
// jobs run, the report callback counts them in `interrupted`, whose signal handler prints a text
// made beforehand.
struct BatchArgs {
    std::string path, jobs_file, out_dir;
    std::string notes, velocities, seed, random, shard, container;
    double seconds = 2.0;
    std::vector<std::string> params, mods;
    RenderOptionValues values;
    // 0 stands for no --jobs given and becomes one job per hardware thread when the run options
    // are filled.
    unsigned jobs = 0;
    // Empty means no limit; only a run with worker processes can take one.
    std::optional<double> job_timeout;
    bool resume = false, list = false, quiet = false;
    bool in_process = false, worker = false;
    bool generating = false;  // any sweep option given
    // True when --format was typed. It decides whether float samples for a .flac job are an error
    // or only earn a note.
    bool format_given = false;
};

#if TORVU_HAVE_RENDER
// What a batch says when Ctrl-C, SIGTERM or SIGHUP ends it: how many jobs
// finished, and the command that goes on from there. The text is made
// before the run; the signal handler only counts and write()s.
namespace interrupted {
// Atomic because the signal handler may read it while the report callback adds to it. Relaxed
// order is enough, since no other data is published through this number.
std::atomic<size_t> done{0};
// Plain, unlike `done`: arm() sets it before the handler is installed, and the run does not change
// it.
size_t total = 0;
std::string head = "zqhost: interrupted: ", middle, tail;

// Loops because one write may take only part of the text. A result of 0 or below ends it and drops
// the rest, as a signal handler has nowhere to report the failure.
void write_all(const char *p, size_t n) {
    while (n > 0) {
#if defined(_WIN32)
        const int w = ::_write(2, p, unsigned(n));
#else
        const ssize_t w = ::write(STDERR_FILENO, p, n);
#endif
        if (w <= 0) return;
        p += w;
        n -= size_t(w);
    }
}

// Builds the digits from the end of the buffer, because printf may not be called in a signal
// handler. For 407 it stores '7', '0', '4' in b[23], b[22], b[21] and writes the three bytes from
// 21. The do-while makes 0 print as "0", and 24 bytes hold the 20 digits of the largest 64-bit
// value.
void write_number(size_t v) {
    char b[24];
    size_t at = sizeof b;
    do {
        b[--at] = char('0' + v % 10);
        v /= 10;
    } while (v > 0 && at > 0);
    write_all(b + at, sizeof b - at);
}

// Does no allocation, locking or stdio: it only reads strings that arm() finished earlier. With 3
// of 8 jobs done it writes "zqhost: interrupted: 3 of 8 jobs done; to continue: ..." to stderr.
extern "C" void report(int) {
    write_all(head.data(), head.size());
    write_number(done.load(std::memory_order_relaxed));
    write_all(middle.data(), middle.size());
    write_number(total);
    write_all(tail.data(), tail.size());
}

// The command line as it was given (Linux: /proc/self/cmdline; Windows:
// the arguments main() got), each word quoted for a shell (on Windows as
// CreateProcess and cmd.exe read them), with --resume added.
std::string resume_command() {
    std::vector<std::string> words;
#if defined(_WIN32)
    words = program_arguments();
    if (words.empty()) words = {"zqhost", "batch"};
    bool given = false;
    for (const auto &w : words) given = given || w == "--resume";
    // Added before the quoting loop, and only when absent, so that interrupting a resumed run does
    // not pile up the option.
    if (!given) words.push_back("--resume");
    std::string line;
    for (const auto &w : words) {
        // An empty word is never plain: unquoted it would vanish from the line and shift the
        // arguments after it.
        const bool plain = !w.empty() && w.find_first_of(" \t\"&|<>^%()") == std::string::npos;
        line += (line.empty() ? "" : " ") + (plain ? w : host::windows_arg(w));
    }
    return line;
#endif
    // Where this file cannot be opened, `words` stays empty and the bare "zqhost batch" below
    // takes its place.
    if (FILE *f = std::fopen("/proc/self/cmdline", "rb")) {
        std::string all;
        char b[4096];
        // Read until nothing more comes, since files under /proc do not tell their length
        // beforehand.
        for (size_t got; (got = std::fread(b, 1, sizeof b, f)) > 0;) all.append(b, got);
        std::fclose(f);
        size_t at = 0;
        // Each argument ends in a NUL byte, so "zqhost\0batch\0" gives two words, and two NULs in
        // a row give an empty word, which is kept. A last piece without its NUL is taken as it is
        // and ends the loop.
        while (at < all.size()) {
            const size_t end = all.find('\0', at);
            words.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    if (words.empty()) words = {"zqhost", "batch"};
    std::string cmd;
    bool has_resume = false;
    for (const auto &w : words) {
        has_resume = has_resume || w == "--resume";
        cmd += (cmd.empty() ? "" : " ") + host::shell_word(w);
    }
    return has_resume ? cmd : cmd + " --resume";
}

// Call it before the run starts. It does all the string building here, where allocation is
// allowed, and installs the handler last, so the handler cannot meet a half-made text. `jobs` is
// the count after sharding.
void arm(size_t jobs) {
    total = jobs;
    done.store(0);
    middle = " of ";
    tail = " jobs done; to continue: " + printable(resume_command()) + "\n";
    host::set_interrupt_report(report);
}
}  // namespace interrupted

// The command that starts a worker: zqhost again, with --worker and the
// arguments of this batch, so that it makes the same jobs.
std::vector<std::string> worker_command(const std::string &self) {
    const auto &args = program_arguments();
    // --worker goes ahead of the user's own words, so it is read as an option even if those hold a
    // lone "--".
    std::vector<std::string> cmd{self, "batch", "--worker"};
    // The search skips the program's own name, which could itself be "batch"; the empty test keeps
    // begin() + 1 inside the vector. From {zqhost, batch, x.so, -o, out} the result is {self,
    // batch, --worker, x.so, -o, out}. Words before the subcommand are not passed on.
    const auto at = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), std::string("batch"));
    if (at == args.end()) throw std::runtime_error("cannot find the batch's own arguments for its workers");
    cmd.insert(cmd.end(), at + 1, args.end());
    return cmd;
}
#endif

// A refused sweep setting, named by the option it came from.
std::string option_message(const host::BatchSweepError &e) {
    using F = host::BatchSweepError::Fault;
    // Gives for instance "--param fm". The faults about --seconds and --random belong to no name
    // and leave this text unused.
    const std::string option = std::string(e.mod ? "--mod " : "--param ") + e.name;
    switch (e.fault) {
    case F::repeated: return option + " is given twice";
    case F::range_in_grid:
        return option + ": a range without a count is drawn from by --random; for a grid give LOW:HIGH:COUNT";
    case F::unknown_param: return option + ": the plugin has no such parameter (it has: " + e.known + ")";
    case F::seconds: return "--seconds must be 0.001.." + std::to_string(int(host::batch_max_seconds));
    case F::random_count:
        return "--random " + std::to_string(e.random_count) + ": at most " + std::to_string(host::batch_max_jobs) +
               " jobs in one batch";
    }
    // Reached by a fault that has no case above, which then keeps the exception's own text.
    return e.what();
}

// Works in a fixed order: checks that need no plugin, loading, generating, checks over the whole
// batch, sharding, then list, worker or full run. Refusals leave as exceptions, which the callback
// in add_batch maps to exit codes. The checks on names, formats and rates come before sharding, so
// each shard of a bad batch refuses it alike.
int run_batch_command(const BatchArgs &given) {
    // The files opened after the plugin is loaded (the library's digest,
    // each job's MIDI file, relative to the jobs file, and the output
    // folder), resolved before it is.
    BatchArgs a = given;
    // Workers receive the user's arguments unchanged, relative paths included, so they have to
    // start in this folder to find the same files.
    const std::string start_folder = absolute_path(".");
    // The tests for an empty jobs file and output folder further down rely on absolute_path
    // leaving an empty path empty.
    a.jobs_file = absolute_path(a.jobs_file);
    a.out_dir = absolute_path(a.out_dir);
    // Used for the digest only; the plugin itself is loaded by the path as given.
    const std::string library_file = absolute_path(a.path);
    // Everything that needs no plugin is checked first.
    host::BatchGenerator gen;
    std::vector<host::BatchJob> jobs;
    if (!a.jobs_file.empty() && a.generating)
        throw host::BatchSpecError("give a jobs file or sweep options (--notes, --velocities, --seconds, --param, "
                                   "--mod, --random, --seed, --container), not both");
    if (a.jobs_file.empty() && !a.generating)
        throw host::BatchSpecError("nothing to render: give a jobs file, or sweeps such as --notes 36:96:12");
    if (a.generating) {
        // An option that was not given leaves the generator's own default in place. Velocities
        // start at 1 because a MIDI note-on with velocity 0 means note-off.
        if (!a.notes.empty()) gen.notes = host::parse_whole_sweep(a.notes, "--notes", 0, 127);
        if (!a.velocities.empty()) gen.velocities = host::parse_whole_sweep(a.velocities, "--velocities", 1, 127);
        gen.seconds = a.seconds;
        // Only the text is parsed here. Whether the plugin has such a parameter can be told only
        // after loading, when generate_jobs gets the names.
        for (const auto &p : a.params) gen.params.push_back(host::named_sweep(p, "--param"));
        for (const auto &m : a.mods) gen.mods.push_back(host::named_sweep(m, "--mod"));
        if (!a.random.empty()) gen.random_count = host::whole_option(a.random, "--random", 1, host::batch_max_jobs);
        if (!a.seed.empty()) {
            // The grid draws nothing, so a seed without --random would have no effect and is
            // refused instead of ignored.
            if (a.random.empty()) throw host::BatchSpecError("--seed is for --random");
            gen.seed = host::whole_option(a.seed, "--seed", 0, UINT64_MAX);
        }
        if (!a.container.empty()) {
            if (a.container != "wav" && a.container != "flac" && a.container != "ogg" && a.container != "mp3")
                throw host::BatchSpecError("--container must be wav, flac, ogg or mp3, not '" + a.container + "'");
            gen.container = a.container;
        }
    } else {
        jobs = host::read_jobs_file(a.jobs_file);
    }
    host::BatchShard shard;
    // The environment lookup is passed in for the value "auto", which takes K and N from the Slurm
    // variables.
    if (!a.shard.empty()) shard = host::parse_shard(a.shard, host::process_environment);
    const uint64_t shard_k = shard.k, shard_n = shard.n;
    const auto named_format = host::sample_format_named(a.values.format);
    if (!named_format) throw host::BatchSpecError(bad_format_message(a.values.format));
    const host::SampleFormat format = *named_format;
    // --list writes no files, so it alone may go without an output folder.
    if (!a.list && a.out_dir.empty()) throw host::BatchSpecError("give the output folder: -o DIR");
    // The limit is kept by killing the worker that overruns it, which a render inside this process
    // does not allow.
    if (a.in_process && a.job_timeout)
        throw host::BatchSpecError("--job-timeout needs worker processes: it cannot be given with --in-process");

    auto plugin = host::Plugin::load(a.path);
    std::vector<std::string> param_names;
    host::BatchSettings s;
    for (const auto &p : plugin->params()) {
        param_names.push_back(p.name);
        // Every parameter's reset value goes into the shared settings, so that a job's record can
        // name the parameters the job leaves alone.
        s.param_resets.emplace_back(p.name, p.reset);
    }
    for (const auto &m : plugin->mods()) s.mod_names.push_back(m.name);
    // Waits for the plugin because a random batch also draws the parameters that no --param names,
    // and so needs the full list.
    if (a.generating) {
        try {
            jobs = host::generate_jobs(gen, param_names);
        } catch (const host::BatchSweepError &e) {
            // Rethrown as a BatchSpecError so that it ends as a usage error, worded with the
            // option the user typed.
            throw host::BatchSpecError(option_message(e));
        }
    }
    // Runs on the whole list, before sharding, so it also sees the jobs that other shards will
    // write to the same folder.
    host::check_output_names(jobs);
    // Names looked up in a table: a job may set thousands of them. A name
    // the plugin lacks goes to the plugin's own lookup, which says so.
    const std::unordered_set<std::string> param_set(param_names.begin(), param_names.end()),
        mod_set(s.mod_names.begin(), s.mod_names.end());
    size_t pcm_only_jobs = 0;
    for (const auto &j : jobs) {
        const std::string where = "job " + std::to_string(j.index) + ": ";
        try {
            for (const auto &p : j.params)
                if (!param_set.count(p.first)) plugin->param_index(p.first);
            for (const auto &m : j.mods)
                if (!mod_set.count(m.first)) plugin->mod_index(m.first);
        } catch (const host::UnknownNameError &e) {
            throw host::BatchSpecError(where + e.what());
        }
        // Empty when the name's ending is not a known container. The two checks that follow then
        // pass the job by, and the build check below refuses it.
        const auto container = host::container_for_path(j.name);
        // Picks out containers that are neither float nor lossy, such as FLAC, when the batch
        // format is f32. With --format f32 typed the job is refused; with f32 merely the default
        // it is counted for the note below and rendered as PCM.
        if (container && !host::container_holds_float(*container) && !host::container_is_lossy(*container) &&
            format == host::SampleFormat::f32) {
            if (a.format_given)
                throw host::BatchSpecError(where + j.name + ": " + host::container_name(*container) +
                                           " holds PCM only: give --format s24 or --format s16");
            ++pcm_only_jobs;
        }
        if (container && !host::container_holds_rate(*container, long(a.values.rate)))
            throw host::BatchSpecError(where + j.name + ": " + host::container_name(*container) + " holds " +
                                       host::container_rates_text(*container) + ", not " +
                                       std::to_string(long(a.values.rate)) + " Hz: give another --rate");
        if (j.normalize_dbfs && a.values.gain_db)
            throw host::BatchSpecError(where + "\"normalize\" does not go with --gain");
#if TORVU_HAVE_RENDER
        // job_format may name a format of the job's own; without a usable one the batch's stands
        // in. It matters only while the batch is at f32, because a PCM format chosen for the batch
        // is tested as it is for each job.
        const auto job_format = host::sample_format_named(host::job_format(j, {})).value_or(format);
        if (!container || !host::can_write(*container, format == host::SampleFormat::f32 ? job_format : format))
            throw host::BatchSpecError(where + j.name + ": this build cannot write " +
                                       host::container_of(j.name) + " files");
#endif
    }
    // Workers check the same list as the parent, so without this test the note would appear once
    // more for every worker.
    if (pcm_only_jobs > 0 && !a.worker)
        std::fprintf(stderr,
                     "zqhost: note: FLAC holds PCM only: %zu .flac job(s) get 24-bit samples (--format s16 for "
                     "16-bit)\n",
                     pcm_only_jobs);
    // Parameters run from 0 to 1. The plugin stores any float, so a value
    // outside is played as given, but the user hears about it: once per
    // parameter, with the first job that sets it so and how many do.
    std::vector<std::pair<std::string, std::pair<const host::BatchJob *, float>>> outside;
    // Runs parallel to `outside`: the same index means the same parameter, so both must grow
    // together.
    std::vector<size_t> outside_count;
    std::unordered_map<std::string, size_t> outside_at;  // name -> its place in `outside`
    for (const auto &j : jobs)
        for (const auto &[name, v] : j.params) {
            // Written as a test for being inside, so that NaN, which fails both comparisons, is
            // reported too.
            if (v >= 0.0f && v <= 1.0f) continue;
            // The size before the push is the place the new entry will get. If fm is 1.5 in job 2
            // and 1.8 in job 5, job 2 inserts fm at place 0 with count 1, and job 5 finds it there
            // and raises the count to 2; the warning shows job 2 and 1.5.
            const auto [it, first] = outside_at.emplace(name, outside.size());
            if (first) {
                outside.push_back({name, {&j, v}});
                outside_count.push_back(1);
            } else {
                ++outside_count[it->second];
            }
        }
    // Must stay ahead of shard_of: `outside` holds pointers into `jobs`, which is moved from
    // there.
    for (size_t i = 0; i < outside.size() && !a.worker; ++i)
        std::fprintf(stderr,
                     "zqhost: warning: %s is outside its range 0 to 1 in %zu job(s) (job %llu: %s); "
                     "it is played as given\n",
                     printable(outside[i].first).c_str(), outside_count[i],
                     static_cast<unsigned long long>(outside[i].second.first->index),
                     readable_float(outside[i].second.second).c_str());
    // Taken before sharding, for the summary's "25 of 100 jobs" and for the shard's record.
    const size_t total = jobs.size();
    // The settings have to be complete before batch_identity, job_settings and the run read them;
    // a field filled in later would be missing from the identity.
    s.rate = a.values.rate;
    s.block = a.values.max_block;
    s.voices = a.values.voices;
    s.release_ms = a.values.release_ms;
    s.bend_range = a.values.bend_range;
    s.format = a.values.format;
    s.note_start = a.values.note_start;
    s.tail_seconds = a.values.tail;
    s.gain_db = a.values.gain_db;
    s.normalize_dbfs = a.values.normalize_dbfs;
    s.plugin_id = plugin->id();
    host::FileDigest lib;
    // If the digest fails, the batch goes on without the library's hash in its settings.
    if (host::digest_file(library_file, lib)) s.library_sha256 = lib.sha256;
    // What a shard records of the whole batch, for zqhost manifest to tell
    // its shards from those of another.
    host::ShardRecord record;
    // Needs the full list, so it comes before the cut below; from its own part alone each shard
    // would work out a different identity.
    if (!a.shard.empty() && !a.list && !a.worker) record = {shard, total, host::batch_identity(jobs, s)};
    // Keeps the jobs whose number modulo N is K: of jobs 0 to 9, shard 1/4 keeps 1, 5 and 9. From
    // here on `jobs` is this shard's part, while `total` still counts the whole batch.
    jobs = host::shard_of(std::move(jobs), shard_k, shard_n);
    // Each MIDI file opened once, refused unless a regular file, digested.
    host::check_midi_inputs(jobs);

    if (a.list && !a.worker) {
        for (const auto &j : jobs) {
            // An indent of -1 keeps each job on one line. The replace handler turns bytes that are
            // not UTF-8, as a file name may hold, into a replacement character; the library's
            // default would throw and end the listing.
            std::printf("%s\n", host::job_settings(j, s, j.midi_sha256)
                                    .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                                    .c_str());
        }
        return exit_ok;
    }

#if TORVU_HAVE_RENDER
    host::BatchRunOptions o;
    o.out_dir = a.out_dir;
    o.resume = a.resume;
    o.format = format;
    // hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1.
    o.threads = a.jobs ? a.jobs : std::max(1u, std::thread::hardware_concurrency());
    // Shards may share one output folder, so each writes a manifest and a record under names of
    // its own.
    if (!a.shard.empty()) {
        o.manifest_name = host::shard_manifest_name(shard);
        o.record_name = host::shard_record_name(shard);
        o.record_text = host::shard_record_text(record);
    }
    // Placed after the generating, checking and sharding so that the worker's list agrees with the
    // parent's, and before the reporting, which is the parent's business.
    if (a.worker) return host::run_batch_worker(plugin, jobs, s, o);
    // With --in-process these three stay unset.
    if (!a.in_process) {
        o.worker_command = worker_command(host::current_executable());
        o.worker_folder = start_folder;
        o.job_timeout = a.job_timeout;
    }
    const auto report = [&](const host::BatchJobResult &r) {
        // Counted before anything else, so failed and skipped jobs are part of the number an
        // interrupt prints.
        interrupted::done.fetch_add(1, std::memory_order_relaxed);
        const std::string name = printable(r.job->name);
        if (r.status == host::BatchJobResult::failed) {
            std::fprintf(stderr, "zqhost: error: job %llu (%s): %s\n",
                         static_cast<unsigned long long>(r.job->index), name.c_str(), printable(r.error).c_str());
            return;
        }
        // non_finite_text takes an AudioStats, so one is made with just the two counts it is given
        // here.
        const host::AudioStats counts = [&] {
            host::AudioStats c;
            c.non_finite = r.non_finite;
            c.nan = r.nan;
            return c;
        }();
        if (r.sound == "non_finite")
            std::fprintf(stderr, "zqhost: error: job %llu (%s): the sound holds %s\n",
                         static_cast<unsigned long long>(r.job->index), name.c_str(),
                         host::non_finite_text(counts).c_str());
        // Comes after both error messages: --quiet drops the ordinary line of a job, not its
        // failure or its NaN.
        if (a.quiet) return;
        // NaN is counted, never shown as a level of -inf dBFS.
        std::string level, extra;
        const std::string levels = "peak " + host::dbfs_text(r.peak) + ", RMS " + host::dbfs_text(r.rms);
        if (r.sound == "silent") level = "silent";
        else if (r.non_finite > 0) level = host::non_finite_text(counts) + (r.peak > 0 ? ", " + levels + " of the rest" : "");
        else level = levels;
        if (r.clipped > 0)
            extra += ", " + host::grouped(r.clipped) + " samples clip (signal peak " + host::dbfs_text(r.signal_peak) + ")";
        // A skipped job shows "skipped" whatever its sound was; a rendered one shows ok, silent or
        // non_finite.
        const std::string word = r.status == host::BatchJobResult::skipped ? "skipped" : r.sound;
        std::printf("%-7s %s: %.3f s, %s%s\n", word.c_str(), name.c_str(), r.seconds, level.c_str(), extra.c_str());
        // Without the flush, lines sent to a pipe or a file would sit in the buffer instead of
        // showing progress.
        std::fflush(stdout);
    };
    interrupted::arm(jobs.size());
    const host::BatchSummary sum = host::run_batch(plugin, jobs, s, o, report);
    // Taken back once the run is over, so that a late Ctrl-C does not offer to continue a finished
    // batch.
    host::set_interrupt_report(nullptr);
    if (sum.removed_partials > 0)
        std::fprintf(stderr, "zqhost: removed %zu temporary file(s) that an interrupted run left in %s\n",
                     sum.removed_partials, printable(a.out_dir).c_str());
    if (sum.torn_manifest_end)
        std::fprintf(stderr, "zqhost: warning: the manifest ended in a partial line, left by a run cut short "
                             "while it wrote it; the line was left out and its job is done again if need be\n");
    if (sum.unreadable_lines > 0)
        std::fprintf(stderr, "zqhost: warning: %zu lines of the old manifest could not be read\n", sum.unreadable_lines);
    // The two numbers differ only for a shard: shard 0/4 of 100 jobs prints "25 of 100 jobs (shard
    // 0/4)".
    std::printf("batch: %zu of %zu jobs", jobs.size(), total);
    if (!a.shard.empty())
        std::printf(" (shard %llu/%llu)", static_cast<unsigned long long>(shard_k), static_cast<unsigned long long>(shard_n));
    std::printf(": %zu rendered, %zu skipped, %zu failed", sum.rendered, sum.skipped, sum.failed);
    if (sum.silent > 0 || sum.non_finite > 0)
        std::printf(" (%zu silent, %zu with NaN or infinity)", sum.silent, sum.non_finite);
    // Both counts are already inside `failed`, so the numbers in parentheses explain it and are
    // not to be added to it.
    if (sum.crashed + sum.timed_out > 0)
        std::printf(" (%zu crashed, %zu timed out)", sum.crashed, sum.timed_out);
    std::printf("; manifest %s\n", printable(sum.manifest_path).c_str());
    // A silent job is reported, not failed; NaN or infinity fails the batch,
    // as a failed, crashed or timed-out job does (those count in `failed`).
    return sum.failed > 0 || sum.non_finite > 0 ? exit_failure : exit_ok;
#else
    std::fprintf(stderr, "zqhost: error: batch renders only in a build with render (libsndfile, FFTW "
                         "and Cairo); --list shows the jobs here\n");
    return exit_usage;
#endif
}

// The options write into `a` while CLI11 parses, after this function has returned. The callback
// holds a copy of the shared pointer, which keeps the struct alive until then.
void add_batch(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("batch", "Render many notes, chords or MIDI files with their own settings "
                                            "into a folder, on all cores, with a manifest");
    auto a = std::make_shared<BatchArgs>();
    cmd->add_option("LIB", a->path, "Plugin library")->required();
    cmd->add_option("JOBS", a->jobs_file, "Jobs file (JSON); or describe the jobs with the sweep options");
    cmd->add_option("-o,--output", a->out_dir, "Output folder (made when missing)");
    auto *group = "Sweeps (instead of a jobs file)";
    cmd->add_option("--notes", a->notes, "Notes: N, N1,N2,... or FIRST:LAST[:STEP] (default 60)")->group(group);
    cmd->add_option("--velocities", a->velocities, "Velocities 1..127, as --notes (default 100)")->group(group);
    // The finite check is needed beside the range, because NaN compares false with both bounds and
    // could pass a range test.
    cmd->add_option("--seconds", a->seconds, "How long each note is held before its release")
        ->capture_default_str()->check(finite_number())->check(CLI::Range(0.001, host::batch_max_seconds))
        ->group(group);
    cmd->add_option("--param", a->params,
                    "NAME=V, NAME=V1,V2,..., NAME=LOW:HIGH:COUNT or (with --random) NAME=LOW:HIGH")
        ->group(group);
    cmd->add_option("--mod", a->mods, "A modulation input, with the values --param takes")->group(group);
    cmd->add_option("--random", a->random, "N jobs with settings drawn at random instead of the grid")->group(group);
    cmd->add_option("--seed", a->seed, "Seed of --random (default 1): the same seed draws the same jobs")->group(group);
    cmd->add_option("--container", a->container, "wav, flac, ogg or mp3: the generated names' extension (default wav)")->group(group);
    add_voice_options(*cmd, a->values, RenderCommand::batch);
    add_level_options(*cmd, a->values, RenderCommand::batch);
    add_format_option(*cmd, a->values, RenderCommand::batch);
    cmd->add_option("--jobs", a->jobs, "Jobs rendered at once (default: one per core)")->check(CLI::Range(1u, 1024u));
    // A CLI11 validator returns an empty string to accept a value and the message to refuse it.
    // Text that strtod cannot read becomes 0 and fails x > 0, as NaN does, so both are refused
    // here.
    cmd->add_option("--job-timeout", a->job_timeout,
                    "Seconds a job may render before its worker is killed and it fails as a hang "
                    "(default: no limit)")
        ->check(finite_number())
        ->check(CLI::Validator(
            [](std::string &v) {
                const double x = std::strtod(v.c_str(), nullptr);
                return x > 0 && x <= host::batch_max_job_timeout
                           ? std::string()
                           : "must be more than 0 and at most " +
                                 std::to_string(int(host::batch_max_job_timeout)) + " seconds";
            },
            "SECONDS"));
    cmd->add_flag("--in-process", a->in_process,
                  "Render every job in this process (for a debugger); a crash then ends zqhost");
    // The empty group keeps the option out of the help; worker_command is what adds it.
    cmd->add_flag("--worker", a->worker)->group("");
    cmd->add_option("--shard", a->shard,
                    "Render only every N-th job starting at K (K/N, K from 0); auto: the shard of this Slurm "
                    "array task");
    cmd->add_flag("--resume", a->resume, "Skip jobs whose file exists and matches the manifest");
    cmd->add_flag("--list", a->list, "Print the jobs (one JSON line each) without rendering");
    cmd->add_flag("-q,--quiet", a->quiet, "Report only failed jobs and the summary");
    // The {} in the `parallel` example is that program's own placeholder and has to reach the user
    // unchanged, unlike {lib}.
    cmd->footer(with_library_suffix(
        "Every job is one file in the output folder: a note, a chord or a MIDI file with its\n"
        "own parameters (set before the first block) and modulation values (after each\n"
        "note-on), rendered as `zqhost render` does. Each file appears only when complete.\n"
        "--gain, --normalize (each job on its own), --tail and the render options apply\n"
        "to every job. DIR/manifest.jsonl gets one JSON line per job: its settings (every\n"
        "parameter and modulation value), status (ok, silent below -120 dBFS,\n"
        "non_finite, failed, crashed, timeout), frames, duration, peak and RMS of the\n"
        "samples the file holds, the signal's peak before clipping, size and SHA-256.\n"
        "A failed job is reported and recorded, and the others go on. .flac jobs get\n"
        "24-bit PCM unless --format s16 is given. Ctrl-C prints the --resume command.\n"
        "\n"
        "The jobs render in --jobs worker processes, each loading the library once. A job\n"
        "whose plugin crashes is recorded with status \"crashed\" and the signal, one that\n"
        "renders longer than --job-timeout seconds with status \"timeout\"; its worker is\n"
        "replaced, no partial file is left, the others go on, and the exit status is 1.\n"
        "The files and the manifest are the same bytes as with --in-process.\n"
        "\n"
        "A jobs file is a JSON list of jobs, or {\"defaults\": {...}, \"jobs\": [...]}. Job keys:\n"
        "  name (the file, inside DIR: folders separated by '/', ending .wav, .flac, .ogg\n"
        "  or .mp3),\n"
        "  note, notes (a chord) or midi (a file, relative to the jobs file's folder),\n"
        "  velocity (1..127), seconds (0.001..600), params and mods ({\"NAME\": value}),\n"
        "  normalize (-200..0 dBFS, the job's own --normalize; not with --gain).\n"
        "Unknown keys, wrong types and values out of range are refused with the job named.\n"
        "\n"
        "Sweeps build the grid of every note x velocity x each --param and --mod value\n"
        "(named like 00003_n48_v100_fm0.5.wav), or with --random N, N jobs whose note and\n"
        "velocity are drawn from the lists and every parameter from its --param values\n"
        "or range, or else from 0..1. Job i draws from the seed and i alone, so shards\n"
        "and platforms draw the same jobs.\n"
        "\n"
        "--shard K/N renders the jobs whose number modulo N is K and writes\n"
        "DIR/manifest.K-of-N.jsonl (and its record, manifest.K-of-N.json); --resume\n"
        "skips the jobs its manifest records as done with the same settings and whose\n"
        "files are unchanged. --shard auto takes K and N from a Slurm job array\n"
        "(SLURM_ARRAY_TASK_ID, _MIN, _MAX, _STEP or _COUNT: --array=0-3 or 1-4 give\n"
        "shards 0..3 of 4). zqhost manifest DIR joins the shards and checks them.\n"
        "\n"
        "Examples:\n"
        "  zqhost batch torvu_osc_voice_1b{lib} --notes 36:96:12 --velocities 40,80,127 \\\n"
        "      --param fm=0:1:5 -o samples --format s24\n"
        "  zqhost batch torvu_osc_voice_1b{lib} --random 10000 --seed 7 --seconds 1 -o dataset\n"
        "  zqhost batch torvu_osc_voice_1b{lib} jobs.json -o out --resume\n"
        "  parallel zqhost batch torvu_osc_voice_1b{lib} jobs.json -o out --shard {}/4 ::: 0 1 2 3\n"
        "  zqhost manifest out\n"
        "\n"
        "Exit status: 0 every job rendered (silent ones too), 1 a job failed, crashed,\n"
        "timed out or held NaN or infinity, or the folder cannot be written, 2 a usage\n"
        "error (a bad option, a jobs file with bad contents, an unknown name, a rate a\n"
        "job's file cannot hold), 3 a library or jobs file that cannot be loaded."));
    cmd->callback([a, cmd, &exit_code] {
        BatchArgs args = *a;
        // Asked by count, not by value: --seconds 2 equals the default, yet typing it makes this a
        // sweep and so conflicts with a jobs file.
        for (const char *o : {"--notes", "--velocities", "--seconds", "--param", "--mod", "--random", "--seed",
                              "--container"})
            if (cmd->count(o) > 0) args.generating = true;
        args.format_given = cmd->count("--format") > 0;
        exit_code = run_reporting_errors([&] {
            // These two exceptions are caught inside run_reporting_errors because they need their
            // own exit codes: a bad specification gives 2, a jobs file that cannot be loaded gives
            // 3. The casts keep every return an int, since a lambda without a stated return type
            // allows just one.
            try {
                return run_batch_command(args);
            } catch (const host::BatchSpecError &e) {
                std::fprintf(stderr, "zqhost: error: %s\n", printable(e.what()).c_str());
                return static_cast<int>(exit_usage);
            } catch (const host::BatchFileError &e) {
                std::fprintf(stderr, "zqhost: error: %s\n", printable(e.what()).c_str());
                return static_cast<int>(exit_load);
            }
        });
    });
}

// Nothing here calls add_batch directly; the command is reached through this object, constructed
// at program start.
const command_registration batch_registration{25, add_batch};

}  // namespace
}  // namespace torvu::cli
