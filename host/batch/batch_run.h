// Renders the jobs of a batch, each job into its own file, and keeps the
// manifest: in worker processes, or on a pool of threads of this process.
//
//   * Each job is independent: its own shared record and voices, made from
//     the one loaded descriptor (voices of different records share nothing
//     writable, so jobs run in parallel; the library's sine table is only
//     written when the descriptor is made, before any job starts).
//   * With workers (BatchRunOptions::worker_command), each of `threads`
//     workers is a child process that loads the library once and renders
//     the jobs it is given one at a time (run_batch_worker), so that a
//     plugin that crashes or hangs fails that job alone: the job is recorded
//     with status "crashed" (and "signal", the signal that ended the worker,
//     or "exit_status") or "timeout" (no answer within `job_timeout`
//     seconds: the worker is killed), its temporary file is removed, the
//     worker is replaced and the other jobs go on. A worker renders a job
//     exactly as this process would, so the files and the manifest are the
//     same bytes either way. This process keeps the manifest, its lock and
//     resume; SIGINT, SIGTERM or SIGHUP to it stop its workers (each removes
//     its temporary file) before it ends as the signal would end it.
//   * A job's file appears under its name only when it is complete (written
//     beside it under a temporary name and renamed); folders in its name are
//     made inside the output folder, and neither they nor the file itself
//     may be a symbolic link (or, for the file, a device or FIFO) already
//     there, so that nothing outside the folder is written.
//   * A job that fails (a MIDI file that cannot be read, a render that is
//     too long, a file that cannot be written) is reported and recorded; the
//     other jobs go on.
//   * The manifest gets one JSON line per job as the jobs finish (so an
//     interrupted run leaves what it finished on record; each line whole:
//     a write cut short, by a full disk say, is taken back), and when the run
//     ends it is rewritten, atomically, with one line per job in job order:
//     the job's settings (batch_plan.h: job_settings), "status" ("ok",
//     "silent" when the file peaks below -120 dBFS, "non_finite" when the
//     sound held NaN or infinity, or "failed", "crashed" or "timeout", with
//     "error"), and for a written file its frames, duration in seconds,
//     peak and RMS of the samples as the file holds them (after gain,
//     normalize, clipping and conversion to PCM), linear and in dBFS,
//     signal_peak of the samples before clipping, the count of clipped,
//     non-finite and NaN samples, the gain normalize applied, its size in
//     bytes and its SHA-256. Nothing in it depends on the time or on the
//     thread count, so the same batch gives the same manifest.
//   * The manifest is locked (flock) while a run lasts: a second run on the
//     same folder and shard fails at once, before it renders anything.
//   * With `resume`, the temporary files that a killed run (SIGKILL, a
//     power cut) left of this batch's files are removed first (those of a
//     process still alive, and of other names, are left), and a job is
//     skipped when the manifest already records it
//     with the same settings and status "ok" or "silent" and its file has the recorded
//     size and SHA-256; the last line for a file counts.
#pragma once

#include <io/audio_io.h>
#include "batch_plan.h"
#include <plugin/plugin_library.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvu::host {

// The longest render of one job, in frames (10 minutes at 48 kHz), which
// bounds the time and disk one line of a jobs file can ask for. Each job
// streams its blocks into its file, so memory does not grow with length.
inline constexpr int64_t batch_max_job_frames = int64_t(48000) * 600;

// How a run writes its files.
struct BatchRunOptions {
    std::string out_dir;  // made when missing; must be a folder
    std::string manifest_name = batch_manifest_name;
    // A shard's record beside its manifest (manifest_join.h), written
    // whole, under the manifest's lock, before the first job; "": none.
    std::string record_name, record_text;
    unsigned threads = 1;  // jobs rendered at once (>= 1; at most one per job is started)
    bool resume = false;
    SampleFormat format = SampleFormat::f32;
    // The command that starts one worker: this program in its worker mode,
    // with arguments that give it the same jobs, settings and folder
    // (zqhost: `zqhost batch --worker` and the batch's own arguments).
    // Empty: the jobs render on threads of this process.
    std::vector<std::string> worker_command;
    // The folder the workers start in: the one the batch was started in,
    // since their command's paths are as the user gave them.
    std::string worker_folder;
    // With workers: how long a worker may take to start or to render one
    // job, in seconds (finite, > 0); unset: as long as it takes.
    std::optional<double> job_timeout;
};

// One finished job, as run_batch reports it.
struct BatchJobResult {
    enum Status { rendered, skipped, failed };  // failed: also crashed and timeout
    const BatchJob *job = nullptr;  // into run_batch's `jobs`; valid while they are
    Status status = failed;
    std::string error;    // when failed
    double seconds = 0;   // length of the file
    // Linear (full scale 1.0), as the manifest records them: peak and rms
    // of the samples the file holds, signal_peak of the signal before
    // clipping and conversion.
    double peak = 0, rms = 0, signal_peak = 0;
    int64_t clipped = 0, non_finite = 0, nan = 0;
    // The sound's verdict, for a rendered or skipped job ("ok", "silent",
    // "non_finite"); a non_finite job counts as a failure of the batch.
    std::string sound = "ok";
};

// The whole run.
struct BatchSummary {
    size_t rendered = 0, skipped = 0, failed = 0;
    size_t silent = 0, non_finite = 0;  // of the rendered and skipped jobs
    size_t crashed = 0, timed_out = 0;  // of `failed`: their workers crashed or were killed
    std::string manifest_path;
    size_t unreadable_lines = 0;  // lines of the old manifest that could not be read (resume)
    // With resume: the old manifest ended in a line cut short (a full disk,
    // a killed run), which was not counted and was cut off.
    bool torn_manifest_end = false;
    // With resume: temporary files of this batch's own files that a run
    // killed outright left (their process is gone), removed before any job.
    size_t removed_partials = 0;
};

// Runs `jobs` (names already checked with check_output_names, parameter and
// modulation names known to the plugin). `on_done` is called once per job as
// it finishes, one call at a time. Throws std::runtime_error when the output
// folder or the manifest cannot be made or written; failed jobs only count.
// Thread: call it from one thread; it renders on `options.threads` threads
// of its own (the calling one among them) and joins them before it
// returns. `on_done` runs on any of them, under a lock, so it needs no
// lock of its own but should be quick. `plugin`, `jobs` and `settings` are
// read only, during the call. Real-time: no (files, threads, allocation).
// With workers, it also throws std::runtime_error when a worker cannot be
// started or does not answer as a worker (the lines of the jobs finished
// so far stay in the manifest, as after an interrupt).
BatchSummary run_batch(std::shared_ptr<Plugin> plugin, const std::vector<BatchJob> &jobs,
                       const BatchSettings &settings, const BatchRunOptions &options,
                       const std::function<void(const BatchJobResult &)> &on_done = {});

// The worker's side of run_batch: given the same jobs, settings and options
// as the batch that started it (resume, threads and the worker options are
// not used), says it is ready on standard output, then reads job positions
// (into `jobs`), one a line, on standard input, renders each and answers
// with its manifest line; returns 0 at the end of its input. What the plugin
// itself prints on standard output goes to standard error. The line
// protocol:
//   @zq ready <job count>
//   @zq done <position> <the job's manifest line, JSON>
//   @zq crash <slot>   (from its handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL
//                      and SIGABRT, when the crashing thread was in a plugin
//                      call: the slot's name; the signal then ends it)
// Thread: call it from one thread, once per process; it sets the process's
// signal dispositions (SIGINT and SIGHUP ignored: they are for the batch,
// which stops its workers; the fatal signals noted as above) and its
// standard output.
int run_batch_worker(std::shared_ptr<Plugin> plugin, const std::vector<BatchJob> &jobs,
                     const BatchSettings &settings, const BatchRunOptions &options);

}  // namespace torvu::host
