// Renders the jobs of a batch on a pool of threads, each job into its own
// file, and keeps the manifest.
//
//   * Each job is independent: its own shared record and voices, made from
//     the one loaded descriptor (voices of different records share nothing
//     writable, so jobs run in parallel; the library's sine table is only
//     written when the descriptor is made, before any job starts).
//   * A job's file appears under its name only when it is complete (written
//     beside it under a temporary name and renamed); folders in its name are
//     made inside the output folder, and neither they nor the file itself
//     may be a symbolic link (or, for the file, a device or FIFO) already
//     there, so that nothing outside the folder is written.
//   * A job that fails (a MIDI file that cannot be read, a render that is
//     too long, a file that cannot be written) is reported and recorded; the
//     other jobs go on.
//   * The manifest gets one JSON line per job as the jobs finish (so an
//     interrupted run leaves what it finished on record), and when the run
//     ends it is rewritten, atomically, with one line per job in job order:
//     the job's settings (batch_plan.h: job_settings), "status" ("ok",
//     "silent" when the file peaks below -120 dBFS, "non_finite" when the
//     sound held NaN or infinity, or "failed", with "error"), and for a
//     written file its frames, duration in seconds, peak and RMS of the
//     samples as the file holds them (after gain, normalize, clipping and
//     conversion to PCM), linear and in dBFS, signal_peak of the samples
//     before clipping, the count of clipped, non-finite and NaN samples,
//     the gain normalize applied, its size in bytes and
//     its SHA-256. Nothing in it depends on the time or
//     on the thread count, so the same batch gives the same manifest.
//   * The manifest is locked (flock) while a run lasts: a second run on the
//     same folder and shard fails at once, before it renders anything.
//   * With `resume`, a job is skipped when the manifest already records it
//     with the same settings and status "ok" or "silent" and its file has the recorded
//     size and SHA-256; the last line for a file counts.
#pragma once

#include <io/audio_io.h>
#include "batch_plan.h"
#include <plugin/plugin_library.h>

#include <functional>
#include <memory>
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
    unsigned threads = 1;  // jobs rendered at once (>= 1; at most one per job is started)
    bool resume = false;
    SampleFormat format = SampleFormat::f32;
};

// One finished job, as run_batch reports it.
struct BatchJobResult {
    enum Status { rendered, skipped, failed };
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
    std::string manifest_path;
    size_t unreadable_lines = 0;  // lines of the old manifest that could not be read (resume)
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
BatchSummary run_batch(std::shared_ptr<Plugin> plugin, const std::vector<BatchJob> &jobs,
                       const BatchSettings &settings, const BatchRunOptions &options,
                       const std::function<void(const BatchJobResult &)> &on_done = {});

}  // namespace torvu::host
