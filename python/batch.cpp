// torvu_voices.batch: many jobs on worker threads outside the GIL, as
// `zqhost batch` plans and renders them: into memory, or into files with
// its manifest (host::run_batch), or in its worker processes (isolated).
#include "common.h"

#include <batch/batch_job.h>
#include <batch/batch_plan.h>
#include <batch/batch_run.h>
#include <batch/sha256.h>
#include <common/decibels.h>
#include <io/audio_io.h>
#include <options/sweeps.h>
#include <render/render_memory.h>

#include <pybind11/stl.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace torvu::python {

namespace {

// Turns one Python call into a list of host jobs, checks it in full, and starts a BatchRun whose
// threads feed finished jobs through a bounded queue to a BatchIterator. Memory batches render in
// this process on their own threads; batches with out_dir or isolated=True hand the whole list to
// host::run_batch and read each file back. The settings and jobs must be complete before start(),
// because the workers read them without a lock. Workers touch no Python object, so the GIL is
// needed just where results become dicts and arrays.
std::string zqhost_path;  // set by the package (_set_zqhost)

// Joins without doubling the slash: "/tmp/a" and "/tmp/a/" with "x.wav" both give "/tmp/a/x.wav".
// The folder must not be empty, as its last character is read without a test.
std::string in_dir(const std::string &dir, const std::string &name) {
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A job's end as the batch tells it.
struct Done {
    size_t position = 0;  // in the batch's jobs
    bool failed = false;
    std::string status;   // ok, silent, non_finite, failed, crashed, timeout
    // The failure's text. For a job written to a file it is copied from the report whatever the
    // outcome, so failed, not this string, decides whether the job counts as failed.
    std::string error;
    std::vector<float> samples;  // rendered in memory
    std::string file;            // or written here
};

// Stops a batch that writes files (run_batch) from inside its report.
struct Cancelled : std::runtime_error {
    // run_files throws this when push refuses a result and catches it around run_batch, ahead of
    // its general handler, so a stop asked for by the reader is not kept as the batch's error.
    Cancelled() : std::runtime_error("the batch was stopped") {}
};

// Reads a stereo file the batch wrote, as floats (a float WAV as it is).
std::vector<float> read_stereo(const std::string &path) {
    // The samples come back interleaved, two floats per frame: 48000 frames give 96000 floats. A
    // file of no frames gives an empty vector and no error.
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    // There is no handle to ask after a failed open, so the reason is taken with a null one.
    if (!f) throw std::runtime_error("cannot read back " + path + ": " + sf_strerror(nullptr));
    std::vector<float> out(size_t(info.frames) * 2);
    // A file that is not stereo gives -1 here, which cannot equal a frame count, so one test below
    // refuses both a wrong channel count and a short read. The file is closed before that test, so
    // the throw leaks no handle.
    const sf_count_t got = info.channels == 2 ? sf_readf_float(f, out.data(), info.frames) : -1;
    sf_close(f);
    if (got != info.frames) throw std::runtime_error("cannot read back " + path + " as stereo");
    return out;
}

// Sorts a finished render by its samples. Non-finite values are looked for first, so a render
// holding a NaN is "non_finite" however quiet the rest is. A peak exactly at silence_peak is "ok",
// because the comparison is strict.
std::string sound_status(const std::vector<float> &samples) {
    host::AudioMeter meter;
    meter.add(samples.data(), samples.size());
    const host::AudioStats s = meter.stats();
    if (s.non_finite > 0) return "non_finite";
    if (s.peak < host::silence_peak) return "silent";
    return "ok";
}

// What a failed job of run_batch was, from its report's words.
std::string failure_status(const std::string &error) {
    // rfind with position 0 matches at the start of the text alone. The match depends on the
    // wording of run_batch's reports: if one of these openings changes there, the job falls
    // through to plain "failed", and callers lose the "crashed" or "timeout" status.
    if (error.rfind("the plugin crashed", 0) == 0 || error.rfind("its worker ended", 0) == 0) return "crashed";
    if (error.rfind("the job took longer", 0) == 0) return "timeout";
    return "failed";
}

// One batch as it runs: the jobs, the threads (or the run_batch thread)
// and the queue of finished jobs the iterator takes from.
class BatchRun {
public:
    // Shared with the caller's handle, so the plugin outlives the workers even if Python drops its
    // own reference during the batch.
    std::shared_ptr<host::Plugin> plugin;
    std::vector<host::BatchJob> jobs;
    host::BatchSettings settings;
    host::BatchRunOptions options;
    bool to_files = false;      // run_batch writes the files and the manifest
    bool keep_files = true;     // false: a temporary folder, removed as read
    std::string temp_dir;       // removed at the end, when made
    unsigned threads = 1;

    // Joining here is required, since destroying a std::thread that is still joinable ends the
    // process. It also covers a batch refused after its temporary folder was made: dropping the
    // run removes the folder though no thread was started.
    ~BatchRun() { stop(); }

    // Call once, after every public field is set. The file form starts a single thread, because
    // run_batch spreads the jobs over options.threads itself; the memory form starts the workers
    // directly.
    void start() {
        // Sounds in memory wait for the reader a few at a time; jobs in
        // files are only their names until read, and run_batch's report
        // holds every thread of the run while it waits.
        capacity_ = to_files ? size_t(4096) : std::max<size_t>(2, size_t(threads) * 2);
        if (to_files) {
            // running_ is set before a thread exists. Otherwise a quick worker could lower it
            // first, or next() could read 0 and report the end of a batch that had barely begun.
            running_ = 1;
            threads_.emplace_back([this] { run_files(); });
        } else {
            // No more workers than jobs: 8 threads for 3 jobs start 3. An empty list still starts
            // one, which finds nothing to claim and ends the run in the usual way.
            const unsigned n = unsigned(std::min<size_t>(threads, std::max<size_t>(jobs.size(), 1)));
            running_ = n;
            for (unsigned t = 0; t < n; ++t) threads_.emplace_back([this] { run_memory(); });
        }
    }

    // The next finished job; false at the end. Call with the GIL held: it
    // is released while waiting, and Python's signals (Ctrl-C) are
    // looked at every 100 ms.
    bool next(Done &out) {
        for (;;) {
            bool got = false, ended = false;
            {
                // The GIL is released before the mutex is taken, and the reverse order of
                // destruction gives up the mutex before the GIL is taken back. Waiting for the GIL
                // with the mutex held could deadlock with a Python thread that is inside stop()
                // and wants the mutex.
                py::gil_scoped_release nogil;
                std::unique_lock<std::mutex> lock(m_);
                // Wakes for a result, for the end of the last worker, or after 100 ms with
                // neither, in which case the loop checks signals and waits again.
                items_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue_.empty() || running_ == 0; });
                // The queue is tested before running_, so results still queued when the last
                // worker ends are handed out before the end is reported.
                if (!queue_.empty()) {
                    out = std::move(queue_.front());
                    queue_.pop_front();
                    got = true;
                    space_.notify_all();
                } else if (running_ == 0) {
                    ended = true;
                }
            }
            if (got) {
                // The file is read here, on the reader's thread and outside the mutex, so workers
                // can go on queueing. Results waiting in the queue therefore cost a name each and
                // not their samples.
                if (!out.failed && !out.file.empty()) {
                    try {
                        py::gil_scoped_release nogil;
                        out.samples = read_stereo(out.file);
                        // Removed just after a good read, which keeps the temporary folder small
                        // in a long isolated batch. A file that could not be read stays until
                        // stop() clears the folder.
                        if (!keep_files) std::remove(out.file.c_str());
                    } catch (const std::exception &e) {
                        // A file that cannot be read back fails its own job and not the batch. The
                        // exception has already unwound the GIL release above, so the GIL is held
                        // again here.
                        out.failed = true;
                        out.status = "failed";
                        out.error = e.what();
                    }
                }
                return true;
            }
            if (ended) {
                // Joins the workers before error_ is read. After the join nothing can write it, so
                // the read below needs no lock.
                stop();
                // A Ctrl-C that stopped the workers is Python's
                // KeyboardInterrupt, not the batch's error.
                if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                // Set when run_batch itself threw, as opposed to a job that failed; it surfaces
                // after the results already queued have been delivered.
                if (error_) std::rethrow_exception(error_);
                return false;
            }
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    // Ends the run: the threads stop after the jobs they are rendering,
    // and the temporary folder goes.
    void stop() {
        {
            // Set under the mutex so that a worker between testing its condition and going to
            // sleep cannot miss the wake-up that follows.
            std::lock_guard<std::mutex> lock(m_);
            cancelled_ = true;
        }
        // Wakes workers blocked on a full queue. Without it the joins below would wait for a
        // reader that has stopped taking results.
        space_.notify_all();
        if (!threads_.empty()) {
            std::optional<py::gil_scoped_release> nogil;
            // stop() is reached from Python calls and from the destructor, so the GIL is released
            // just when this thread has it. Other Python threads can then run during the join,
            // which may last as long as the longest render in progress.
            if (PyGILState_Check()) nogil.emplace();
            for (auto &t : threads_) t.join();
            threads_.clear();
        }
        // Done after the joins, because the file thread may still be writing in the folder. The
        // error_code form does not throw if removal fails, which matters as the destructor comes
        // through here. Clearing the name, like clearing threads_, makes a second stop() harmless.
        if (!temp_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(temp_dir, ec);
            temp_dir.clear();
        }
    }

private:
    // Waits for room in the queue; false when the run is stopped.
    bool push(Done &&d) {
        std::unique_lock<std::mutex> lock(m_);
        // Blocks while the queue is full, which holds rendering back to the reader's pace. With
        // one memory thread the capacity is 2, so that worker can have two results queued and a
        // third waiting here.
        space_.wait(lock, [&] { return queue_.size() < capacity_ || cancelled_; });
        // Tested again after the wait because either condition may have ended it. Once the run is
        // stopped a result is dropped even if there is room.
        if (cancelled_) return false;
        queue_.push_back(std::move(d));
        items_.notify_all();
        return true;
    }

    // Each thread's last act, after its final push. That order lets next() take an empty queue
    // with running_ at 0 as proof that nothing more will come.
    void finish_thread() {
        std::lock_guard<std::mutex> lock(m_);
        --running_;
        items_.notify_all();
    }

    // One memory worker: claims a job, renders it, queues the result, and repeats until the list
    // is used up or the run is stopped. Results are queued in the order they finish, which need
    // not be job order.
    void run_memory() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (cancelled_) break;
            }
            // The atomic counter gives each index to one worker. Each worker takes one index past
            // the end before it leaves, so next_ may finish above the number of jobs.
            const size_t i = next_.fetch_add(1);
            if (i >= jobs.size()) break;
            Done d;
            d.position = i;
            try {
                const host::BatchJob &job = jobs[i];
                // Asks for f32 whatever settings.format says, since the array handed to Python
                // holds floats; the format argument matters to batches that write files.
                const host::RenderRequest q = host::batch_job_request(job, settings, "", host::SampleFormat::f32);
                const host::Score score = host::batch_job_score(job, settings, q);
                host::RenderPlan plan = host::plan_render(*plugin, q);
                // The score is needed to finish the plan, so this comes after both are built and
                // before the render, which takes its settings from the completed plan.
                host::plan_for_score(plan, q, score);
                host::MemoryRender r = host::render_into_memory(plugin, score, plan.settings, q.normalize_dbfs);
                // Must come before the next line, which moves the samples away and would leave an
                // empty buffer to measure.
                d.status = sound_status(r.samples);
                d.samples = std::move(r.samples);
            } catch (const std::exception &e) {
                // The failure becomes a result like any other, so the worker goes on to the next
                // job. The status is set here directly; failure_status is for the reports of
                // run_batch.
                d.failed = true;
                d.status = "failed";
                d.error = e.what();
            }
            if (!push(std::move(d))) break;
        }
        finish_thread();
    }

    // Hands the whole list to run_batch and turns each report into a Done. A stop is noticed when
    // the next report reaches push, so jobs in flight are finished or ended by run_batch first.
    void run_files() {
        try {
            host::run_batch(plugin, jobs, settings, options, [this](const host::BatchJobResult &r) {
                Done d;
                // The position is the distance from the start of jobs, which holds because
                // run_batch was given this very vector. Adding to or reallocating jobs after
                // start() would break it.
                d.position = size_t(r.job - jobs.data());
                d.failed = r.status == host::BatchJobResult::failed;
                d.status = d.failed ? failure_status(r.error) : r.sound;
                d.error = r.error;
                d.file = in_dir(options.out_dir, r.job->name);
                // Throwing is how the callback tells run_batch to give up; returning would let it
                // carry on with the remaining jobs.
                if (!push(std::move(d))) throw Cancelled();
            });
        } catch (const Cancelled &) {
        } catch (...) {
            std::lock_guard<std::mutex> lock(m_);
            // Once the run is being stopped an error is of no interest to the reader and is
            // dropped. Otherwise it is kept for next() to rethrow on the reader's thread.
            if (!cancelled_) error_ = std::current_exception();
        }
        finish_thread();
    }

    // Guards queue_, running_, cancelled_ and the writing of error_. next_ is atomic and needs no
    // lock, and capacity_ is fixed before the first worker starts.
    std::mutex m_;
    // items_ wakes the reader when a result arrives or a thread ends; space_ wakes workers when a
    // result is taken or the run is stopped.
    std::condition_variable items_, space_;
    std::deque<Done> queue_;
    size_t capacity_ = 2;
    // Threads that may still end the run: the worker count in memory, but 1 for files, however
    // many threads run_batch uses.
    size_t running_ = 0;
    bool cancelled_ = false;
    std::exception_ptr error_;
    std::atomic<size_t> next_{0};
    std::vector<std::thread> threads_;
};

// The JobError class (torvu_voices.JobError), made at import.
py::object job_error_type;

// Carries the host's JSON over to Python as text, so the job dict is made of plain Python values.
py::object json_loads(const std::string &text) { return py::module_::import("json").attr("loads")(text); }

// The iterator batch() returns.
class BatchIterator {
public:
    BatchIterator(std::shared_ptr<BatchRun> run, bool raise_errors) : run_(std::move(run)), raise_(raise_errors) {}

    // (index, job, array), or with errors="yield" (index, job, JobError).
    py::object next() {
        // run_ is empty after the end or after close(), so later calls keep raising StopIteration,
        // as Python's iterator protocol requires.
        if (!run_) throw py::stop_iteration();
        Done d;
        bool got = false;
        try {
            got = run_->next(d);
        } catch (const py::error_already_set &) {
            // A Python error, such as KeyboardInterrupt, passes through unchanged once the workers
            // are stopped. Other exceptions become a RuntimeError saying that the batch stopped,
            // so they can be told from one job's failure.
            close();
            throw;
        } catch (const std::exception &e) {
            close();
            throw std::runtime_error(std::string("the batch stopped: ") + e.what());
        }
        if (!got) {
            run_.reset();
            throw py::stop_iteration();
        }
        const host::BatchJob &job = run_->jobs[d.position];
        // The replace handler swaps invalid UTF-8, for example in a file name, for the replacement
        // character; the default handler would throw and lose the result.
        py::dict settings = json_loads(host::job_settings(job, run_->settings, job.midi_sha256)
                                           .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        settings["status"] = d.status;
        if (d.failed) {
            settings["error"] = d.error;
            py::object e = job_error_type("job " + std::to_string(job.index) + " (" + job.name + "): " + d.error);
            e.attr("index") = job.index;
            e.attr("job") = settings;
            e.attr("status") = d.status;
            if (raise_) {
                // The exception object is set as it stands, so index, job and status reach the
                // caller. run_ is left alone, which is why the caller can catch the error and ask
                // for the next job.
                PyErr_SetObject(job_error_type.ptr(), e.ptr());
                throw py::error_already_set();
            }
            return py::make_tuple(job.index, settings, e);
        }
        return py::make_tuple(job.index, settings, stereo_array(std::move(d.samples)));
    }

    void close() {
        // Stopping first joins the workers while run_ still holds the batch. Results left in the
        // queue are discarded with it.
        if (run_) run_->stop();
        run_.reset();
    }

private:
    std::shared_ptr<BatchRun> run_;
    bool raise_;
};

// Notes or velocities: a whole number, a list of them, or the text of
// `zqhost batch --notes` ("36:96:12"); also as that text for a worker.
std::pair<std::vector<int>, std::string> whole_sweep(py::handle h, const char *what, int low, int high) {
    if (PyUnicode_Check(h.ptr())) {
        const std::string t = h.cast<std::string>();
        try {
            // The text is passed on as given, so a worker parses the same sweep that was parsed
            // here. The other forms are rebuilt as text below: [36, 48, 60] becomes "36,48,60".
            return {host::parse_whole_sweep(t, what, low, high), t};
        } catch (const host::UsageError &e) {
            throw py::value_error(e.what());
        }
    }
    std::vector<int> values;
    if (is_number(h)) {
        values.push_back(int(whole_in(h, what, low, high)));
    } else if (PySequence_Check(h.ptr())) {
        for (auto v : py::reinterpret_borrow<py::sequence>(h)) values.push_back(int(whole_in(v, what, low, high)));
        if (values.empty()) throw py::value_error(std::string(what) + " is empty");
    } else {
        throw py::type_error(std::string(what) + " must be a whole number, a list of them or a sweep text");
    }
    std::string t;
    for (int v : values) {
        if (!t.empty()) t += ',';
        t += std::to_string(v);
    }
    return {values, t};
}

// A parameter's or modulation's sweep: a number, a list, or the text of
// `zqhost batch --param` ("0:1:5", "0.2:0.8" for random jobs).
std::pair<host::Sweep, std::string> value_sweep(py::handle h, const std::string &what) {
    if (PyUnicode_Check(h.ptr())) {
        const std::string t = h.cast<std::string>();
        try {
            return {host::parse_sweep(t, what), t};
        } catch (const host::UsageError &e) {
            throw py::value_error(e.what());
        }
    }
    host::Sweep s;
    if (is_number(h)) {
        s.values.push_back(float(number(h, what)));
    } else if (PySequence_Check(h.ptr())) {
        for (auto v : py::reinterpret_borrow<py::sequence>(h)) s.values.push_back(float(number(v, what)));
        if (s.values.empty()) throw py::value_error(what + " is empty");
    } else {
        throw py::type_error(what + " must be a number, a list of numbers or a sweep text such as '0:1:5'");
    }
    std::string t;
    for (float v : s.values) {
        if (!t.empty()) t += ',';
        // The values are floats, so this picks the nine-digit form of exact_text: 0.1 is stored as
        // a float and written as 0.100000001, which reads back as the same float in a worker.
        t += exact_text(v);
    }
    return {s, t};
}

// A job dict of the batch: given a name when it has none, its MIDI path
// made absolute (as a jobs file's are from its folder).
py::dict job_dict(py::handle given, size_t i, bool is_default) {
    if (!PyDict_Check(given.ptr()))
        throw py::type_error("jobs[" + std::to_string(i) + "] must be a dict of a job's settings");
    // A shallow copy, so the name and MIDI path filled in below do not appear in the caller's
    // dict.
    py::dict d = py::reinterpret_borrow<py::dict>(given).attr("copy")();
    if (!is_default && !d.contains("name")) {
        char b[32];
        // The number is the job's place in the list, counting named jobs too: an unnamed job at
        // index 7 becomes "00007.wav". Defaults get no name, since every job would inherit it.
        std::snprintf(b, sizeof b, "%05zu.wav", i);
        d["name"] = b;
    }
    // An absolute path means the same to this process and to a worker that reads the jobs from a
    // file in the temporary folder. A value that is neither a str nor a path is left for
    // parse_jobs to judge.
    if (d.contains("midi") && PyUnicode_Check(d["midi"].ptr())) d["midi"] = absolute(d["midi"].cast<std::string>());
    else if (d.contains("midi") && py::hasattr(d["midi"], "__fspath__"))
        d["midi"] = absolute(path_of(d["midi"], "midi"));
    return d;
}

// The arguments as Python gave them. None means "not given", which batch() needs to tell sweeps
// from jobs and to leave out worker options; they are read with the GIL held.
struct BatchArgs {
    py::object jobs, notes, velocities, seconds, params, mods, random, seed, container;
    py::object threads, out_dir, job_timeout, format, errors;
    bool ordered = false, isolated = false, resume = false;
    VoiceArgs voice;
};

// Checks every argument, builds the jobs and the settings, and starts the threads last, so a bad
// value raises before anything is rendered. Returns the iterator, or the full list when ordered.
py::object batch(const PluginHandle &pl, const BatchArgs &a) {
    auto run = std::make_shared<BatchRun>();
    run->plugin = pl.plugin;
    const host::Plugin &p = *pl.plugin;

    host::RenderRequest q;
    read_voice_args(a.voice, q, host::max_batch_tail_seconds);
    host::BatchSettings &s = run->settings;
    s.rate = q.sample_rate;
    s.block = q.max_block;
    s.voices = q.voices;
    s.release_ms = q.release_ms;
    s.bend_range = q.bend_range;
    s.note_start = q.note_start;
    s.tail_seconds = q.tail_seconds;
    s.gain_db = q.gain_db;
    s.normalize_dbfs = q.normalize_dbfs;
    s.format = text(a.format, "format");
    // Checked for memory batches as well, although they do not use it, so a wrong name is refused
    // whichever way the batch runs.
    const auto format = host::sample_format_named(s.format);
    if (!format) throw py::value_error("format must be 'f32', 's24' or 's16', not '" + s.format + "'");
    s.plugin_id = p.id();
    std::vector<std::string> param_names;
    for (const auto &param : p.params()) {
        param_names.push_back(param.name);
        s.param_resets.emplace_back(param.name, param.reset);
    }
    for (const auto &mod : p.mods()) s.mod_names.push_back(mod.name);
    host::FileDigest lib;
    // A library that cannot be digested leaves the hash unset and does not stop the batch.
    if (host::digest_file(pl.path, lib)) s.library_sha256 = lib.sha256;

    const std::string errors = text(a.errors, "errors");
    if (errors != "raise" && errors != "yield")
        throw py::value_error("errors must be 'raise' or 'yield', not '" + errors + "'");
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    run->threads = a.threads.is_none() ? std::max(1u, std::thread::hardware_concurrency())
                                       : unsigned(whole_in(a.threads, "threads", 1, 1024));
    const bool files = !a.out_dir.is_none();
    if (a.resume && !files) throw py::value_error("resume needs out_dir");
    if (!a.job_timeout.is_none() && !a.isolated) throw py::value_error("job_timeout needs isolated=True");

    // The jobs: dicts as in a jobs file, or the sweeps of zqhost batch.
    const bool generating = !a.notes.is_none() || !a.velocities.is_none() || !a.seconds.is_none() ||
                            !a.params.is_none() || !a.mods.is_none() || !a.random.is_none() ||
                            !a.seed.is_none() || !a.container.is_none();
    std::string jobs_json;                // the jobs file a worker reads
    std::vector<std::string> sweep_args;  // or the sweep options it takes
    // Any sweep argument counts, even seed or container alone. A lone seed therefore passes this
    // choice as a sweep and is refused further down, where it is found to have no random.
    if (!a.jobs.is_none() && generating)
        throw py::value_error("give jobs or sweeps (notes, velocities, seconds, params, mods, random, seed, "
                              "container), not both");
    if (a.jobs.is_none() && !generating)
        throw py::value_error("nothing to render: give jobs, or sweeps such as notes='36:96:12'");
    if (!a.jobs.is_none()) {
        py::object given;
        if (PyDict_Check(a.jobs.ptr())) {
            py::dict whole = py::reinterpret_borrow<py::dict>(a.jobs).attr("copy")();
            if (whole.contains("jobs") && PySequence_Check(whole["jobs"].ptr())) {
                py::list list;
                size_t i = 0;
                for (auto j : py::reinterpret_borrow<py::sequence>(whole["jobs"])) list.append(job_dict(j, i++, false));
                whole["jobs"] = list;
            }
            if (whole.contains("defaults") && PyDict_Check(whole["defaults"].ptr()))
                whole["defaults"] = job_dict(whole["defaults"], 0, true);
            given = whole;
        } else if (PySequence_Check(a.jobs.ptr()) && !PyUnicode_Check(a.jobs.ptr())) {
            py::list list;
            size_t i = 0;
            for (auto j : py::reinterpret_borrow<py::sequence>(a.jobs)) list.append(job_dict(j, i++, false));
            given = list;
        } else {
            throw py::type_error("jobs must be a list of job dicts or {'defaults': {...}, 'jobs': [...]}");
        }
        // One text serves both sides: it is parsed here and, for an isolated batch, written out
        // for the worker, so the two see the same job list. Values that JSON cannot hold raise
        // Python's own error from dumps.
        jobs_json = py::module_::import("json").attr("dumps")(given).cast<std::string>();
        try {
            run->jobs = host::parse_jobs(jobs_json, "");
        } catch (const std::exception &e) {
            throw py::value_error(std::string("jobs: ") + e.what());
        }
    } else {
        // Each sweep is recorded twice, in g for this process and in sweep_args for a worker that
        // generates the jobs again. The two must stay in step, or the worker's jobs would differ
        // from the ones reported here.
        host::BatchGenerator g;
        if (!a.notes.is_none()) {
            auto [v, t] = whole_sweep(a.notes, "notes", 0, 127);
            g.notes = v;
            sweep_args.insert(sweep_args.end(), {"--notes", t});
        }
        if (!a.velocities.is_none()) {
            auto [v, t] = whole_sweep(a.velocities, "velocities", 1, 127);
            g.velocities = v;
            sweep_args.insert(sweep_args.end(), {"--velocities", t});
        }
        if (!a.seconds.is_none()) {
            g.seconds = number_in(a.seconds, "seconds", host::min_note_seconds, host::batch_max_seconds, "seconds");
            sweep_args.insert(sweep_args.end(), {"--seconds", exact_text(g.seconds)});
        }
        // Runs the same reading for both dicts, pairing each target list with its argument name
        // for messages and its option for the worker. Dict order is kept in both the generator and
        // the options.
        for (auto [list, what, option] : {std::tuple{&g.params, "params", "--param"}, {&g.mods, "mods", "--mod"}}) {
            py::handle h = std::string(what) == "params" ? a.params : a.mods;
            if (h.is_none()) continue;
            if (!PyDict_Check(h.ptr())) throw py::type_error(std::string(what) + " must be a dict of {name: sweep}");
            for (auto kv : py::reinterpret_borrow<py::dict>(h)) {
                const std::string name = text(kv.first, std::string(what) + " name");
                auto [sweep, t] = value_sweep(kv.second, std::string(what) + "['" + name + "']");
                list->emplace_back(name, sweep);
                sweep_args.insert(sweep_args.end(), {option, name + "=" + t});
            }
        }
        if (!a.random.is_none()) {
            g.random_count = uint64_t(whole_in(a.random, "random", 1, int64_t(host::batch_max_jobs)));
            sweep_args.insert(sweep_args.end(), {"--random", std::to_string(g.random_count)});
        }
        if (!a.seed.is_none()) {
            if (a.random.is_none()) throw py::value_error("seed is for random");
            // Python's bool is a kind of int, so True would otherwise be accepted as seed 1.
            if (!PyLong_Check(a.seed.ptr()) || PyBool_Check(a.seed.ptr()))
                throw py::type_error("seed must be an int");
            g.seed = a.seed.cast<uint64_t>();
            sweep_args.insert(sweep_args.end(), {"--seed", std::to_string(g.seed)});
        }
        if (!a.container.is_none()) {
            g.container = text(a.container, "container");
            if (g.container != "wav" && g.container != "flac" && g.container != "ogg" && g.container != "mp3")
                throw py::value_error("container must be 'wav', 'flac', 'ogg' or 'mp3', not '" + g.container + "'");
            sweep_args.insert(sweep_args.end(), {"--container", g.container});
        }
        // Names first, named by the argument they came in.
        try {
            // Called for its exception alone; the index is not used. Checking before generation
            // lets the message say whether the name came from params or mods.
            for (const auto &[name, sweep] : g.params) p.param_index(name);
        } catch (const host::UnknownNameError &e) {
            throw py::value_error(std::string("params: ") + e.what());
        }
        try {
            for (const auto &[name, sweep] : g.mods) p.mod_index(name);
        } catch (const host::UnknownNameError &e) {
            throw py::value_error(std::string("mods: ") + e.what());
        }
        try {
            run->jobs = host::generate_jobs(g, param_names);
        } catch (const host::BatchSweepError &e) {
            using F = host::BatchSweepError::Fault;
            const std::string where = std::string(e.mod ? "mods['" : "params['") + e.name + "']";
            // Rewords the host's faults in terms of the Python arguments. A range such as
            // '0.2:0.8' without random lands in the first case, since a grid needs the count:
            // '0.2:0.8:4'.
            switch (e.fault) {
            case F::range_in_grid:
                throw py::value_error(where + ": a range without a count is drawn from by random=N; for a grid "
                                              "give 'LOW:HIGH:COUNT'");
            case F::unknown_param:
                throw py::value_error("params: the plugin has no parameter '" + e.name + "' (it has: " + e.known + ")");
            default: throw py::value_error(e.what());
            }
        } catch (const host::BatchSpecError &e) {
            throw py::value_error(e.what());
        }
    }
    // Covers jobs from a list, whose names have not been checked yet, as well as generated ones.
    // The job's index goes into each message so that the caller can find the entry.
    for (const auto &j : run->jobs) {
        const std::string where = "job " + std::to_string(j.index) + ": ";
        try {
            for (const auto &[name, v] : j.params) p.param_index(name);
            for (const auto &[name, v] : j.mods) p.mod_index(name);
        } catch (const host::UnknownNameError &e) {
            throw py::value_error(where + e.what());
        }
        if (j.normalize_dbfs && s.gain_db) throw py::value_error(where + "\"normalize\" does not go with gain");
        // Applies when files will be written, which includes an isolated batch without out_dir. A
        // memory batch uses the name as a label, so its extension does not limit the rate. An
        // extension with no known container passes this test.
        if (files || a.isolated) {
            const auto container = host::container_for_path(j.name);
            if (container && !host::container_holds_rate(*container, long(s.rate)))
                throw py::value_error(where + j.name + ": " + host::container_name(*container) + " holds " +
                                      host::container_rates_text(*container) + ", not " +
                                      std::to_string(long(s.rate)) + " Hz: give another rate");
        }
    }
    try {
        host::check_output_names(run->jobs);
        host::check_midi_inputs(run->jobs);
    } catch (const host::BatchSpecError &e) {
        throw py::value_error(std::string("jobs: ") + e.what());
    }

    // Where the files go: the folder given, or a temporary one for the
    // workers of an isolated batch.
    if (files || a.isolated) {
        // Also true for isolated=True without out_dir: workers hand over their sound through
        // files, which are written to the temporary folder, read back and removed.
        run->to_files = true;
        host::BatchRunOptions &o = run->options;
        o.threads = run->threads;
        o.resume = a.resume;
        o.format = *format;
        if (a.isolated) {
            const char *tmp = std::getenv("TMPDIR");
            std::string pattern = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/torvu_voices-XXXXXX";
            // mkdtemp overwrites the X characters in place, so it needs a writable buffer with its
            // own terminating zero.
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (!::mkdtemp(buf.data())) raise_os_error("cannot make a temporary folder in " + pattern);
            // Recorded at once, so that any later throw in this function still removes the folder
            // through the run's destructor.
            run->temp_dir = buf.data();
        }
        o.out_dir = files ? absolute(path_of(a.out_dir, "out_dir")) : in_dir(run->temp_dir, "out");
        // Also false for an isolated batch without out_dir, which makes next() delete each file
        // once it has been read.
        run->keep_files = files;
        if (a.isolated) {
            if (zqhost_path.empty() || ::access(zqhost_path.c_str(), X_OK) != 0)
                raise_os_error("isolated=True runs the jobs in zqhost's worker processes, and zqhost was not "
                               "found (" + (zqhost_path.empty() ? std::string("no path") : zqhost_path) +
                               "); set TORVU_ZQHOST to its path");
            std::vector<std::string> cmd{zqhost_path, "batch", "--worker", pl.path};
            // An empty text means the jobs came from sweeps, because even an empty job list is
            // written as "[]".
            if (!jobs_json.empty()) {
                const std::string jobs_file = in_dir(run->temp_dir, "jobs.json");
                std::ofstream f(jobs_file, std::ios::binary);
                f << jobs_json;
                // Closed before the test, so that a write error that shows up when the buffer is
                // flushed is caught too.
                f.close();
                if (!f) raise_os_error("cannot write " + jobs_file);
                cmd.push_back(jobs_file);
            } else {
                cmd.insert(cmd.end(), sweep_args.begin(), sweep_args.end());
            }
            // Repeats the settings held in s, so that the worker renders as this process would.
            // exact_text keeps fractional values intact, where std::to_string would cut them to
            // six decimals.
            cmd.insert(cmd.end(), {"-o", o.out_dir, "--rate", std::to_string(long(s.rate)), "--block",
                                   std::to_string(s.block), "--voices", std::to_string(s.voices), "--release",
                                   exact_text(s.release_ms), "--note-start", s.note_start, "--bend-range",
                                   exact_text(s.bend_range), "--format", s.format});
            // Passed on when set, whatever the value, so a tail of 0 still reaches the worker as a
            // tail of 0.
            if (s.tail_seconds) cmd.insert(cmd.end(), {"--tail", exact_text(*s.tail_seconds)});
            if (s.gain_db) cmd.insert(cmd.end(), {"--gain", exact_text(*s.gain_db)});
            if (s.normalize_dbfs) cmd.insert(cmd.end(), {"--normalize", exact_text(*s.normalize_dbfs)});
            o.worker_command = cmd;
            o.worker_folder = current_folder();
            if (!a.job_timeout.is_none())
                o.job_timeout = number_in(a.job_timeout, "job_timeout", 1e-3, host::batch_max_job_timeout, "seconds");
        }
    }

    // From here on the workers read jobs, settings and options, so nothing may change them.
    run->start();
    if (!a.ordered) return py::cast(std::make_shared<BatchIterator>(run, errors == "raise"));
    // In job order, once all have finished.
    std::vector<std::pair<size_t, py::object>> done;
    std::optional<py::error_already_set> first_error;
    // Built not to raise, whatever errors says, so that one failed job does not end the
    // collection; the choice is applied after sorting.
    auto all = std::make_shared<BatchIterator>(run, false);
    for (;;) {
        py::object item;
        try {
            item = all->next();
        } catch (py::stop_iteration &) {
            break;
        }
        const size_t index = item.cast<py::tuple>()[0].cast<size_t>();
        done.emplace_back(index, item);
    }
    // Restores job order from the order of finishing. The index is compared alone, so the Python
    // objects are not.
    std::sort(done.begin(), done.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    py::list out;
    for (auto &[index, item] : done) {
        py::object third = item.cast<py::tuple>()[2];
        // Raises the first failure in job order, not the first to happen: if job 5 fails and then
        // job 2, the caller gets job 2's error. The finished results are dropped with it.
        if (errors == "raise" && py::isinstance(third, job_error_type)) {
            PyErr_SetObject(job_error_type.ptr(), third.ptr());
            throw py::error_already_set();
        }
        out.append(item);
    }
    return out;
}

}  // namespace

void add_batch(py::module_ &m) {
    // The call returns a new reference, so it is stolen; borrowing would leak one. With
    // RuntimeError as its base, JobError is also caught by code that handles RuntimeError.
    job_error_type = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("torvu_voices.JobError",
                                  "One job of a batch failed: its render failed (a MIDI file that cannot be read, "
                                  "a render too long), or with isolated=True its plugin crashed or it timed out. "
                                  "Attributes: index, job (its settings and status), status ('failed', 'crashed' "
                                  "or 'timeout').",
                                  PyExc_RuntimeError, nullptr));
    m.attr("JobError") = job_error_type;

    // Held by shared_ptr, so that __iter__ and __enter__ can return the iterator itself. __exit__
    // closes the batch and returns None, so an exception from the with block carries on.
    py::class_<BatchIterator, std::shared_ptr<BatchIterator>>(m, "BatchIterator",
                                                              "The jobs of a batch as they finish: (index, job, "
                                                              "array). close() stops the batch after the jobs "
                                                              "being rendered.")
        .def("__iter__", [](std::shared_ptr<BatchIterator> self) { return self; })
        .def("__next__", &BatchIterator::next)
        .def("close", &BatchIterator::close, "Stops the batch: no job is started after this.")
        .def("__enter__", [](std::shared_ptr<BatchIterator> self) { return self; })
        .def("__exit__", [](BatchIterator &self, py::args) { self.close(); });

    m.def("_set_zqhost", [](std::string path) { zqhost_path = std::move(path); });
    m.def("_zqhost", [] { return zqhost_path; });

    // plugin and jobs may be given by position, everything after them by keyword. The defaults
    // here are the ones batch() sees, with None standing for an argument left out.
    m.def(
        "batch",
        [](const PluginHandle &pl, py::object jobs, py::object notes, py::object velocities, py::object seconds,
           py::object params, py::object mods, py::object random, py::object seed, py::object container,
           py::object threads, bool ordered, py::object out_dir, bool isolated, py::object job_timeout,
           bool resume, py::object errors, py::object rate, py::object block, py::object voices,
           py::object release, py::object note_start, py::object bend_range, py::object tail, py::object gain,
           py::object normalize, py::object format) {
            BatchArgs a;
            // Assigned by name, since nearly all the arguments share one type and a swapped pair
            // in a positional list would compile without a word.
            a.jobs = jobs;
            a.notes = notes;
            a.velocities = velocities;
            a.seconds = seconds;
            a.params = params;
            a.mods = mods;
            a.random = random;
            a.seed = seed;
            a.container = container;
            a.threads = threads;
            a.ordered = ordered;
            a.out_dir = out_dir;
            a.isolated = isolated;
            a.job_timeout = job_timeout;
            a.resume = resume;
            a.errors = errors;
            a.format = format;
            // Filled by position, so this order must match the fields of VoiceArgs.
            a.voice = VoiceArgs{rate, block, voices, release, note_start, bend_range, tail, gain, normalize};
            return batch(pl, a);
        },
        py::arg("plugin"), py::arg("jobs") = py::none(), py::kw_only(), py::arg("notes") = py::none(),
        py::arg("velocities") = py::none(), py::arg("seconds") = py::none(), py::arg("params") = py::none(),
        py::arg("mods") = py::none(), py::arg("random") = py::none(), py::arg("seed") = py::none(),
        py::arg("container") = py::none(), py::arg("threads") = py::none(), py::arg("ordered") = false,
        py::arg("out_dir") = py::none(), py::arg("isolated") = false, py::arg("job_timeout") = py::none(),
        py::arg("resume") = false, py::arg("errors") = "raise", py::arg("rate") = 48000, py::arg("block") = 256,
        py::arg("voices") = 16, py::arg("release") = 5.0, py::arg("note_start") = "jump",
        py::arg("bend_range") = 2.0, py::arg("tail") = py::none(), py::arg("gain") = py::none(),
        py::arg("normalize") = py::none(), py::arg("format") = "f32",
        R"(Renders many jobs through `plugin` on worker threads, as `zqhost batch` does.

The jobs (one of):
    jobs          a list of dicts with the keys of a zqhost batch jobs file
                  (note, notes, midi, velocity, seconds, params, mods,
                  normalize; name optional, default NNNNN.wav), or
                  {"defaults": {...}, "jobs": [...]}
    sweeps        notes, velocities (a number, a list or zqhost's text such
                  as '36:96:12'), seconds, params and mods ({name: value,
                  list, 'LOW:HIGH:COUNT' or with random 'LOW:HIGH'}): the
                  grid of every combination, or with random=N, N jobs drawn
                  from seed (default 1) by zqhost's rule (job i draws from
                  the seed and i alone); container names the generated files

Returns an iterator of (index, job, array) as jobs finish: index the job's
place in the batch, job a dict of its settings as the manifest records them
(every parameter and modulation value) and its status, array float32
(frames, 2). With ordered=True: a list of them in job order, once all have
finished. The samples are the same bits as zqhost batch writes to float WAV
files, for every thread count.

    threads       jobs rendered at once (default: one per core); the GIL is
                  released while they render
    out_dir       also write each job's file and the manifest (manifest.jsonl)
                  there as zqhost batch does (format f32, s24 or s16; the
                  arrays are then read back from the files); resume skips
                  jobs the manifest records as done
    isolated      render in zqhost's own worker processes (zqhost batch's),
                  so that a plugin that crashes fails its job alone;
                  job_timeout (seconds) kills a worker that hangs. Ctrl-C
                  ends the workers (their files in flight are removed) and
                  raises KeyboardInterrupt.
    errors        'raise': a failed job raises JobError from the iterator
                  (which can go on); 'yield': its tuple holds the JobError
                  in place of the array

The render settings (rate, block, voices, release, note_start, bend_range,
tail 0..60 s, gain, normalize) are those of render(). Bad values raise
ValueError naming the argument (jobs: the job's index and key).)");
}

}  // namespace torvu::python
