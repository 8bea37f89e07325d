#include "batch_run.h"
#include "batch_job.h"
#include "batch_workers.h"
#include "sha256.h"

#include <common/end_by_signal.h>
#include <common/wide_path.h>
#include <common/decibels.h>
#include <midi/midi_score.h>
#include <render/render_engine.h>
#include <render/render_job.h>
#include <render/render_plan.h>
#include <voices/plugin_call.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/file.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace torvu::host {

using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t max_manifest_line = batch_max_manifest_line;

std::string in_dir(const std::string &dir, const std::string &name) {
    return dir.empty() ? name : dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The file system as the batch uses it, through UTF-16 names on Windows.
#if defined(_WIN32)
// A folder that is no link (no reparse point) to one elsewhere.
bool is_real_folder(const std::string &path) {
    const DWORD a = GetFileAttributesW(wide_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}
bool exists(const std::string &path) { return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES; }
bool is_folder(const std::string &path) {
    const DWORD a = GetFileAttributesW(wide_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
// 0, or errno's value for why the folder was not made.
int make_folder(const std::string &path) {
    if (CreateDirectoryW(wide_path(path).c_str(), nullptr)) return 0;
    switch (GetLastError()) {
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS: return EEXIST;
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_DISK_FULL: return ENOSPC;
    default: return EIO;
    }
}
#else
bool is_real_folder(const std::string &path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool exists(const std::string &path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}
bool is_folder(const std::string &path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
int make_folder(const std::string &path) { return ::mkdir(path.c_str(), 0777) == 0 ? 0 : errno; }
#endif

// Makes the folders of `name` inside `dir`. A part that exists must be a
// real folder, not a link to one elsewhere.
void make_folders(const std::string &dir, const std::string &name) {
    for (size_t at = name.find('/'); at != std::string::npos; at = name.find('/', at + 1)) {
        const std::string path = in_dir(dir, name.substr(0, at));
        const int err = make_folder(path);
        if (err == 0) continue;
        if (err == EEXIST && is_real_folder(path)) continue;
        if (err == EEXIST) throw std::runtime_error(path + " is not a folder");
        throw std::runtime_error("cannot make folder " + path + ": " + std::strerror(err));
    }
}

// The manifest's descriptor: read at an offset, written at its end, cut
// back, and locked for the run.
#if defined(_WIN32)
// Opened with every sharing mode, so that the finished manifest can
// replace it, and locked on one byte far past any end it will have, which
// other readers of the file never touch.
constexpr uint64_t manifest_lock_offset = uint64_t(1) << 62;

int open_manifest(const std::string &path, std::string &why) {
    HANDLE h = CreateFileW(wide_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        why = e == ERROR_ACCESS_DENIED ? "permission denied" : e == ERROR_PATH_NOT_FOUND ? "no such folder"
                                                                                        : "Windows error " +
                                                                                              std::to_string(e);
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        why = "out of descriptors";
    }
    return fd;
}
// 0 when locked, EWOULDBLOCK when another run holds it, else another errno.
int lock_manifest(int fd) {
    OVERLAPPED at{};
    at.Offset = DWORD(manifest_lock_offset & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(manifest_lock_offset >> 32);
    if (LockFileEx(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                   0, 1, 0, &at))
        return 0;
    return GetLastError() == ERROR_LOCK_VIOLATION ? EWOULDBLOCK : EIO;
}
long read_at(int fd, char *buf, size_t n, uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = DWORD(offset & 0xFFFFFFFFu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), buf, DWORD(n), &got, &at)) return long(got);
    return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
}
bool cut_to(int fd, uint64_t size) { return ::_chsize_s(fd, int64_t(size)) == 0; }
bool size_of(int fd, uint64_t &size) {
    struct _stat64 st{};
    if (::_fstat64(fd, &st) != 0) return false;
    size = uint64_t(st.st_size);
    return true;
}
long write_some(int fd, const char *p, size_t n) { return ::_write(fd, p, unsigned(n)); }
void close_manifest(int fd) { ::_close(fd); }
#else
int open_manifest(const std::string &path, std::string &why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_APPEND, 0666);
    if (fd < 0) why = std::strerror(errno);
    return fd;
}
int lock_manifest(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; }
long read_at(int fd, char *buf, size_t n, uint64_t offset) { return long(::pread(fd, buf, n, off_t(offset))); }
bool cut_to(int fd, uint64_t size) { return ::ftruncate(fd, off_t(size)) == 0; }
bool size_of(int fd, uint64_t &size) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    size = uint64_t(st.st_size);
    return true;
}
long write_some(int fd, const char *p, size_t n) { return long(::write(fd, p, n)); }
void close_manifest(int fd) { ::close(fd); }
#endif

// What an existing manifest holds: the last line per file, unparsed.
struct PreviousManifest {
    std::map<std::string, std::string> lines;
    size_t unreadable = 0;    // lines that are not a job's JSON
    bool torn_end = false;    // it ended in a line without its newline
    uint64_t whole_bytes = 0;  // up to the end of its last whole line
};

// Reads the manifest at `fd` from its start. A last line without its
// newline is what a write cut short (a full disk, a killed run) leaves: it
// is not counted, valid JSON or not.
PreviousManifest read_manifest(int fd) {
    PreviousManifest m;
    const auto take = [&](const std::string &line) {
        try {
            const ojson j = ojson::parse(line);
            if (j.is_object() && j.contains("file") && j["file"].is_string())
                m.lines[j["file"].get<std::string>()] = line;
            else
                ++m.unreadable;
        } catch (const std::exception &) {
            ++m.unreadable;
        }
    };
    std::string line;
    bool too_long = false;  // the line so far is past max_manifest_line: skipped to its end
    uint64_t at = 0;
    char buf[65536];
    for (;;) {
        const long got = read_at(fd, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (long i = 0; i < got; ++i) {
            if (buf[i] != '\n') {
                if (!too_long) line.push_back(buf[i]);
                if (line.size() > max_manifest_line) {
                    too_long = true;
                    line.clear();
                }
                continue;
            }
            if (too_long) ++m.unreadable;
            else take(line);
            line.clear();
            too_long = false;
            m.whole_bytes = at + uint64_t(i) + 1;
        }
        at += uint64_t(got);
    }
    m.torn_end = at > m.whole_bytes;
    return m;
}

// Appends lines to the manifest as jobs finish, each whole or not at all:
// one write per line, and a write cut short (a full disk) is taken back, so
// that the file always ends at the end of a line. A line that cannot be
// written is left out: the whole manifest is written again when the run
// ends, and that write reports its failure.
class ManifestLog {
public:
    // Holds a lock on the manifest while the run lasts, so that a second
    // run on the same folder and shard is refused instead of mixing lines.
    // With `append`, what the manifest holds is read under the lock
    // (previous()), and a torn last line is cut off before lines are added.
    ManifestLog(const std::string &path, bool append) {
        std::string why;
        fd_ = open_manifest(path, why);
        if (fd_ < 0) throw std::runtime_error("cannot write " + path + ": " + why);
        if (const int err = lock_manifest(fd_); err != 0) {
            close();
            throw std::runtime_error(err == EWOULDBLOCK ? "another batch is running on " + path
                                                        : "cannot lock " + path + ": " + std::strerror(err));
        }
        if (append) previous_ = read_manifest(fd_);
        if (!cut_to(fd_, previous_.whole_bytes)) {
            const int err = errno;
            close();
            throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
        }
    }
    ~ManifestLog() { close(); }
    // Closes the manifest, and so ends the lock.
    void close() {
        if (fd_ >= 0) close_manifest(fd_);
        fd_ = -1;
    }
    const PreviousManifest &previous() const { return previous_; }
    // Called one line at a time (the run's lock).
    void add(const std::string &line) {
        const std::string l = line + "\n";
        uint64_t size = 0;
        if (fd_ < 0 || !size_of(fd_, size)) return;
        size_t done = 0;
        while (done < l.size()) {
            const long w = write_some(fd_, l.data() + done, l.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // Taken back to where the line began.
                while (!cut_to(fd_, size) && errno == EINTR) {
                }
                return;
            }
            done += size_t(w);
        }
    }

private:
    int fd_ = -1;
    PreviousManifest previous_;
};

// With resume: removes the temporary files that a run killed outright left
// of this batch's own files (its jobs' names, its manifest and record), each folder
// listed once; returns how many. A folder of a name that is not a real
// folder (a link, say) is not looked into, as no job writes there.
size_t remove_own_partials(const std::string &out_dir, const std::vector<BatchJob> &jobs,
                           const std::vector<std::string> &own_names) {
    std::map<std::string, std::vector<std::string>> by_folder;  // folder below out_dir -> names
    by_folder[""] = own_names;
    for (const auto &j : jobs) {
        const auto slash = j.name.rfind('/');
        if (slash == std::string::npos) by_folder[""].push_back(j.name);
        else by_folder[j.name.substr(0, slash)].push_back(j.name.substr(slash + 1));
    }
    size_t removed = 0;
    for (const auto &[folder, names] : by_folder) {
        bool real = true;
        for (size_t at = 0; real && !folder.empty(); at = folder.find('/', at) + 1) {
            const auto end = folder.find('/', at);
            real = is_real_folder(in_dir(out_dir, folder.substr(0, end)));
            if (end == std::string::npos) break;
        }
        if (real) removed += remove_stale_partials(folder.empty() ? out_dir : in_dir(out_dir, folder), names);
    }
    return removed;
}

struct JobOutcome {
    BatchJobResult result;
    std::string line;  // the manifest line
    bool interrupted = false;  // neither done nor failed: not recorded
    bool crashed = false, timed_out = false;  // its worker's end
};

// What the report of a job takes from its manifest line (a line of an
// earlier run for a skipped job, a worker's line for a rendered one).
void result_from_line(const ojson &line, BatchJobResult &r) {
    const auto num = [&](const char *k) { return line.contains(k) && line[k].is_number() ? line[k].get<double>() : 0.0; };
    r.seconds = num("duration");
    r.peak = num("peak");
    r.rms = num("rms");
    r.signal_peak = num("signal_peak");
    r.clipped = int64_t(num("clipped"));
    r.non_finite = int64_t(num("non_finite"));
    r.nan = int64_t(num("nan"));
    // The sound's verdict of a written file ("ok", "silent", "non_finite");
    // a failed job has none.
    if (line.contains("status") && line["status"].is_string() && line["status"] != "failed")
        r.sound = line["status"].get<std::string>();
    if (line.contains("error") && line["error"].is_string()) r.error = line["error"].get<std::string>();
}

class Runner {
public:
    Runner(std::shared_ptr<Plugin> plugin, const BatchSettings &s, const BatchRunOptions &o,
           const std::map<std::string, std::string> &previous)
        : plugin_(std::move(plugin)), s_(s), o_(o), previous_(previous) {}

    // The job's settings as its manifest line starts.
    // The MIDI file's digest is the one taken when the batch was planned
    // (check_midi_inputs); the render reads that same file or fails.
    ojson settings_of(const BatchJob &job) const { return job_settings(job, s_, job.midi_sha256); }

    // With resume: whether the job is done already (`out` is then its
    // skipped outcome).
    bool skip(const BatchJob &job, JobOutcome &out) {
        out.result.job = &job;
        return o_.resume && already_done(job, settings_of(job), in_dir(o_.out_dir, job.name), out);
    }

    JobOutcome run(const BatchJob &job) {
        JobOutcome out;
        out.result.job = &job;
        ojson line = settings_of(job);
        const std::string path = in_dir(o_.out_dir, job.name);
        try {
            if (o_.resume && already_done(job, line, path, out)) return out;
            render_job(job, path, line, out.result);
            out.result.status = BatchJobResult::rendered;
        } catch (const std::exception &e) {
            out.result.status = BatchJobResult::failed;
            out.result.error = e.what();
            line["status"] = "failed";
            line["error"] = out.result.error;
        }
        out.line = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
        return out;
    }

private:
    bool already_done(const BatchJob &job, const ojson &settings, const std::string &path, JobOutcome &out) {
        const auto it = previous_.find(job.name);
        if (it == previous_.end()) return false;
        ojson old;
        try {
            old = ojson::parse(it->second);
        } catch (const std::exception &) {
            return false;
        }
        if (!manifest_line_matches(old, settings)) return false;
        FileDigest d;
        if (!digest_file(path, d) || d.bytes != old["bytes"].get<uint64_t>() ||
            d.sha256 != old["sha256"].get<std::string>())
            return false;
        old["index"] = job.index;
        out.result.status = BatchJobResult::skipped;
        result_from_line(old, out.result);
        out.line = old.dump(-1, ' ', false, ojson::error_handler_t::replace);
        return true;
    }

    void render_job(const BatchJob &job, const std::string &path, ojson &line, BatchJobResult &r) {
        RenderRequest q = batch_job_request(job, s_, path, o_.format);
        const Score score = batch_job_score(job, s_, q);
        RenderPlan plan = plan_render(*plugin_, q);

        make_folders(o_.out_dir, job.name);
        const auto container = container_for_path(job.name);
        if (!container) throw std::runtime_error(job.name + ": no container for this extension");
        q.container = *container;
        plan.output.container = *container;
        // The file stays inside the folder: no link out, no device, checked
        // as it is opened.
        plan.output.policy = OutputPolicy::inside(o_.out_dir);
        // The folder is looked through once per run (run_batch), not once
        // per job: a folder of many files would make every job slow.
        plan.output.policy.find_stale = false;
        plan_for_score(plan, q, score);
        const RenderResult res = ::torvu::host::render_job(plugin_, score, plan.settings, plan.output);
        FileDigest d;
        std::string why;
        if (!digest_file(path, d, &why)) throw std::runtime_error("cannot read back " + path + ": " + why);

        const bool clips = q.format != SampleFormat::f32 || container_is_lossy(*container);
        r.seconds = double(res.stats.frames) / double(s_.rate);
        // Measured on what the file holds; the signal's own peak beside it.
        r.peak = res.written.peak;
        r.rms = res.written.rms;
        r.signal_peak = res.signal.peak;
        r.clipped = clips ? res.clipped : res.signal.over;
        r.non_finite = res.signal.non_finite;
        r.nan = res.signal.nan;
        r.sound = verdict_name(sound_verdict(res));

        const auto dbfs = [](double v) { return v > 0 ? ojson(db_from_gain(v)) : ojson(nullptr); };
        line["status"] = r.sound;
        line["frames"] = res.stats.frames;
        line["duration"] = r.seconds;
        line["peak"] = r.peak;
        line["peak_dbfs"] = dbfs(r.peak);
        line["rms"] = r.rms;
        line["rms_dbfs"] = dbfs(r.rms);
        line["signal_peak"] = r.signal_peak;
        line["signal_peak_dbfs"] = dbfs(r.signal_peak);
        line["clipped"] = r.clipped;
        line["non_finite"] = r.non_finite;
        line["nan"] = r.nan;
        if (res.normalize_gain_db) line["normalize_gain_db"] = *res.normalize_gain_db;
        line["bytes"] = d.bytes;
        line["sha256"] = d.sha256;
    }

    std::shared_ptr<Plugin> plugin_;
    const BatchSettings &s_;
    const BatchRunOptions &o_;
    const std::map<std::string, std::string> &previous_;
};

// The job as a worker renders it: its manifest line, or what is recorded
// for a worker that crashed or hung.
JobOutcome run_in_worker(const BatchJob &job, size_t position, Runner &runner, BatchWorker &worker,
                         const BatchRunOptions &o) {
    JobOutcome out;
    if (runner.skip(job, out)) return out;
    out.result.job = &job;
    WorkerAnswer a = worker.render(position, in_dir(o.out_dir, job.name));
    if (a.kind == WorkerAnswer::interrupted) {
        out.interrupted = true;
        return out;
    }
    if (a.kind == WorkerAnswer::answered) {
        ojson line;
        try {
            line = ojson::parse(a.line);
        } catch (const std::exception &) {
            throw BatchWorkerError("a worker's answer for job " + std::to_string(job.index) + " is not JSON");
        }
        // The worker made its jobs from the same arguments; a jobs file
        // that changed since would give it others.
        if (!line.is_object() || line.value("index", ojson()) != ojson(job.index) ||
            line.value("file", ojson()) != ojson(job.name))
            throw BatchWorkerError("a worker rendered another job " + std::to_string(job.index) +
                                   " than this batch has (did the jobs file change?)");
        result_from_line(line, out.result);
        out.result.status = line.value("status", "") == "failed" ? BatchJobResult::failed : BatchJobResult::rendered;
        out.line = std::move(a.line);  // as the worker wrote it, byte for byte
        return out;
    }
    ojson line = runner.settings_of(job);
    out.result.status = BatchJobResult::failed;
    if (a.kind == WorkerAnswer::timeout) {
        out.timed_out = true;
        line["status"] = "timeout";
        char secs[32];
        std::snprintf(secs, sizeof secs, "%g", *o.job_timeout);
        out.result.error = std::string("the job took longer than the job timeout (") + secs +
                           " s): its worker was killed";
    } else {
        out.crashed = true;
        line["status"] = "crashed";
        const std::string how = exit_name(a.exit);
        if (exit_is_crash(a.exit)) {
            line["signal"] = how;
            out.result.error = "the plugin crashed (" + how + ")" + (a.slot.empty() ? "" : " in " + a.slot);
        } else {
            line["exit_status"] = a.exit.code;
            out.result.error = "its worker ended with " + how + " before the job was done";
        }
    }
    line["error"] = out.result.error;
    out.line = line.dump(-1, ' ', false, ojson::error_handler_t::replace);
    return out;
}

}  // namespace

BatchSummary run_batch(std::shared_ptr<Plugin> plugin, const std::vector<BatchJob> &jobs,
                       const BatchSettings &settings, const BatchRunOptions &options,
                       const std::function<void(const BatchJobResult &)> &on_done) {
    BatchSummary summary;
    summary.manifest_path = in_dir(options.out_dir, options.manifest_name);
    if (!exists(options.out_dir)) {
        // Another run may make it meanwhile (the shards of an array that
        // start together): a folder that exists by then is as good.
        if (const int err = make_folder(options.out_dir); err != 0 && !(err == EEXIST && is_folder(options.out_dir)))
            throw std::runtime_error("cannot make the output folder " + options.out_dir + ": " + std::strerror(err));
    } else if (!is_folder(options.out_dir)) {
        throw std::runtime_error(options.out_dir + " is not a folder");
    }

    // Opening the log also shows, before any render, that the folder is
    // writable; with resume, it reads what the manifest holds.
    ManifestLog log(summary.manifest_path, options.resume);
    const std::map<std::string, std::string> &previous = log.previous().lines;
    summary.unreadable_lines = log.previous().unreadable;
    summary.torn_manifest_end = log.previous().torn_end;
    // Under the lock: no other run of this batch is writing now.
    if (options.resume)
        summary.removed_partials = remove_own_partials(options.out_dir, jobs, {options.manifest_name, options.record_name});
    if (!options.record_name.empty()) {
        OutputFile record(in_dir(options.out_dir, options.record_name));
        record.write(options.record_text.data(), options.record_text.size());
        record.finish();
    }

    const bool workers = !options.worker_command.empty();
    std::optional<WorkerSignalGuard> stop_workers_on_signal;
    if (workers) stop_workers_on_signal.emplace();

    Runner runner(plugin, settings, options, previous);
    std::vector<std::string> lines(jobs.size());
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex done_mutex;
    std::exception_ptr error;
    bool interrupted = false;
    const auto work = [&] {
        std::optional<BatchWorker> worker;
        try {
            if (workers) worker.emplace(options.worker_command, options.job_timeout, jobs.size(), options.worker_folder);
            while (!stop) {
                const size_t i = next.fetch_add(1);
                if (i >= jobs.size()) return;
                JobOutcome o = workers ? run_in_worker(jobs[i], i, runner, *worker, options) : runner.run(jobs[i]);
                std::lock_guard<std::mutex> lock(done_mutex);
                // Once the batch is told to end, what finishes is not its own.
                if (o.interrupted || batch_interrupted()) {
                    interrupted = true;
                    stop = true;
                    return;
                }
                if (o.result.status != BatchJobResult::skipped) log.add(o.line);
                lines[i] = std::move(o.line);
                switch (o.result.status) {
                case BatchJobResult::rendered: ++summary.rendered; break;
                case BatchJobResult::skipped: ++summary.skipped; break;
                case BatchJobResult::failed: ++summary.failed; break;
                }
                summary.crashed += o.crashed;
                summary.timed_out += o.timed_out;
                if (o.result.status != BatchJobResult::failed) {
                    if (o.result.sound == "silent") ++summary.silent;
                    if (o.result.sound == "non_finite") ++summary.non_finite;
                }
                if (on_done) on_done(o.result);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(done_mutex);
            if (!error) error = std::current_exception();
            stop = true;
        }
    };
    const unsigned n = std::max(1u, std::min<unsigned>(options.threads, unsigned(std::max<size_t>(jobs.size(), 1))));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < n; ++t) pool.emplace_back(work);
    work();
    for (auto &t : pool) t.join();
    // The signal handler that stops the workers ends this process; until
    // it has, nothing more is done or said. A handler of the host's own
    // that took the signal and returned lets the batch stop with an error.
    while (batch_interrupted() && !batch_interrupt_returned())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const bool stopped_by_signal = batch_interrupted();
    stop_workers_on_signal.reset();
    if (stopped_by_signal) throw std::runtime_error("the batch was interrupted: what finished is in its manifest");
    if (error) std::rethrow_exception(error);
    if (interrupted) throw std::runtime_error("a worker was ended by a signal from outside: the batch stops");

#if defined(_WIN32)
    // A file that is open cannot be replaced on every Windows file system:
    // the run's manifest is closed first, and its lock ends a moment early.
    log.close();
#endif
    // The finished manifest: one line per job, in job order. Its folder is
    // not listed for stale temporary files (no one reads that list here,
    // and a folder of a million outputs takes long to list).
    OutputPolicy manifest_policy;
    manifest_policy.find_stale = false;
    OutputFile final(summary.manifest_path, manifest_policy);
    std::string text;
    for (const auto &l : lines) text += l + "\n";
    final.write(text.data(), text.size());
    final.finish();
    return summary;
}

namespace {

// The worker's protocol descriptor, for its crash handler.
std::atomic<int> crash_protocol_fd{-1};

// Writes the "@zq crash <slot>" line for the batch, where the crashing
// thread's record names the plugin call it was in: prepared text, one
// write at a time.
void note_crash(const char *slot) {
    const int fd = crash_protocol_fd.exchange(-1);
    if (!slot || fd < 0) return;
    char line[128];
    size_t n = 0;
    for (const char *p = "\n@zq crash "; *p;) line[n++] = *p++;
    for (const char *p = slot; *p && n < sizeof line - 1;) line[n++] = *p++;
    line[n++] = '\n';
    for (size_t at = 0; at < n;) {
        const long w = write_some(fd, line + at, n - at);
        if (w <= 0) break;
        at += size_t(w);
    }
}

#if defined(_WIN32)
// A plugin that crashes a worker: the line for the batch, then the worker
// ends with the exception's code, which the batch names. (No dialog, no
// debugger: the process ends here.)
LONG WINAPI note_crash_and_end(EXCEPTION_POINTERS *e) {
    note_crash(this_thread_plugin_call.slot.load(std::memory_order_relaxed));
    TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort() in the plugin: the line, then the exit status abort() gives.
extern "C" void note_abort_and_end(int) {
    note_crash(this_thread_plugin_call.slot.load(std::memory_order_relaxed));
    TerminateProcess(GetCurrentProcess(), 3);
}

void note_crashes_on(int protocol) {
    crash_protocol_fd.store(protocol);
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(note_crash_and_end);
    std::signal(SIGABRT, note_abort_and_end);
}
#else
constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A plugin that crashes a worker: the line for the batch, then the signal
// ends the worker as it would have, and the batch names it.
extern "C" void note_crash_and_end(int sig, siginfo_t *, void *) {
    const int saved_errno = errno;
    const char *slot = this_thread_plugin_call.slot.load(std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_acquire);
    note_crash(slot);
    // Blocked until the handler returns: a fault of the plugin's own
    // instruction, abort() and raise() all end the worker then.
    end_by_signal(sig);
    errno = saved_errno;
}

void note_crashes_on(int protocol) {
    crash_protocol_fd.store(protocol);
    ensure_signal_stack();
    struct sigaction sa{};
    sa.sa_sigaction = note_crash_and_end;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : fatal_signals) sigaddset(&sa.sa_mask, sig);
    for (int sig : fatal_signals) ::sigaction(sig, &sa, nullptr);
}
#endif

// Writes all of `text` to `fd`.
bool send_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const long w = write_some(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// The protocol's own descriptor, a copy of standard output, which then
// goes to standard error: what the plugin prints is not taken for the
// protocol. -1 when it cannot be set up.
int take_standard_output() {
    std::fflush(stdout);
#if defined(_WIN32)
    // Bytes as they are written and read, no CR added or taken.
    ::_setmode(0, _O_BINARY);
    const int protocol = ::_dup(1);
    if (protocol < 0 || ::_dup2(2, 1) < 0) return -1;
    ::_setmode(protocol, _O_BINARY);
    // What writes to the standard handle itself (not through the C
    // library's descriptors) goes to standard error too.
    SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
    return protocol;
#else
    const int protocol = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (protocol < 0 || ::dup2(2, 1) < 0) return -1;
    return protocol;
#endif
}

}  // namespace

int run_batch_worker(std::shared_ptr<Plugin> plugin, const std::vector<BatchJob> &jobs,
                     const BatchSettings &settings, const BatchRunOptions &options) {
#if defined(_WIN32)
    // Ctrl-C reaches the batch, which ends its workers and removes the
    // temporary file of each job; a batch that ends otherwise takes its
    // workers with it (the job object they run in).
    SetConsoleCtrlHandler(nullptr, TRUE);
#else
    // Ctrl-C and a closed terminal reach the batch, which stops its workers
    // with SIGTERM (whose handler removes the temporary file of the job).
    for (int sig : {SIGINT, SIGHUP}) std::signal(sig, SIG_IGN);
#endif
#if defined(__linux__)
    // A batch killed outright takes its workers with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // The protocol gets standard output to itself; what the plugin prints
    // there goes to standard error.
    const int protocol = take_standard_output();
    if (protocol < 0) throw std::runtime_error("cannot set up the worker's output");
    note_crashes_on(protocol);

    BatchRunOptions o = options;
    o.resume = false;
    const std::map<std::string, std::string> none;
    Runner runner(std::move(plugin), settings, o, none);
    if (!send_all(protocol, "\n@zq ready " + std::to_string(jobs.size()) + "\n")) return 1;
    std::string pending;
    char buf[4096];
    for (;;) {
        const size_t nl = pending.find('\n');
        if (nl == std::string::npos) {
#if defined(_WIN32)
            const int got = ::_read(0, buf, unsigned(sizeof buf));
#else
            const ssize_t got = ::read(0, buf, sizeof buf);
#endif
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return 0;
            pending.append(buf, size_t(got));
            continue;
        }
        const std::string text = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        size_t position = 0;
        bool digits = !text.empty() && text.size() <= 19;
        for (char c : text) {
            if (c < '0' || c > '9') digits = false;
            else position = position * 10 + size_t(c - '0');
        }
        if (!digits || position >= jobs.size()) {
            std::fprintf(stderr, "zqhost: error: a batch worker was given '%s', which is no job\n", text.c_str());
            return 2;
        }
        const JobOutcome out = runner.run(jobs[position]);
        if (!send_all(protocol, "@zq done " + std::to_string(position) + " " + out.line + "\n")) return 1;
    }
}

}  // namespace torvu::host
