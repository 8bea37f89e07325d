// The batch's side of its worker processes (batch_run.h tells what they
// are for): starting one, handing it a job, reading its answer within the
// job timeout, and what is left when it crashed or hung; and the signal
// handlers that stop every worker when the batch itself is told to end.
// Internal to the batch part (not installed).
//
// Thread: one BatchWorker per thread; the signal guard and
// batch_interrupted() from any thread. Real-time: no.
#pragma once

#include <process/child_process.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvu::host {

// A worker that cannot be started or does not speak as a worker: the
// batch stops.
class BatchWorkerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a worker made of one job.
struct WorkerAnswer {
    enum Kind {
        answered,     // `line`: the job's manifest line, as the worker wrote it
        crashed,      // the worker ended before it answered; `exit` says how
        timeout,      // no answer within the job timeout: the worker was killed
        interrupted,  // the worker was ended by SIGINT, SIGTERM or SIGHUP
                      // from outside: the job is not done, nor failed
    };
    Kind kind = crashed;
    std::string line;
    ChildProcess::Exit exit;
    std::string slot;  // crashed: the plugin call the worker said it crashed in, if it could
};

// One worker at a time for one thread of the batch: started when the first
// job comes, and again after one crashed or was killed.
class BatchWorker {
public:
    // `command` starts a worker, which must find `job_count` jobs.
    // `folder`: where the worker starts (the folder the batch was started
    // in, which the plugin may have changed since).
    BatchWorker(std::vector<std::string> command, std::optional<double> timeout, size_t job_count,
                std::string folder = {});
    ~BatchWorker();  // closes the worker's input: it ends after its job
    BatchWorker(const BatchWorker &) = delete;
    BatchWorker &operator=(const BatchWorker &) = delete;

    // Has the worker render the job at `position`, whose file is `path`
    // (for its temporary files, should the worker die). Throws
    // BatchWorkerError.
    WorkerAnswer render(size_t position, const std::string &path);

private:
    void start();
    // Reaps the worker that ended (or was killed) while it wrote `path`,
    // removes its temporary files, and forgets it.
    ChildProcess::Exit bury(const std::string &path);

    std::vector<std::string> command_;
    std::string folder_;
    std::optional<double> timeout_;
    size_t job_count_;
    std::unique_ptr<ChildProcess> child_;
    int slot_ = -1;  // in the signal handlers' table of workers
};

// While it lives, SIGINT, SIGTERM and SIGHUP (those not ignored) call the
// interrupt report set with set_interrupt_report (output_file.h), if any,
// then stop every running worker: SIGTERM, a wait of up to 2 s for them to
// end (their own handlers remove their temporary files), SIGKILL for any
// left; then the signal ends this process as it would have (through the
// handler that was there before, if any). Construct it before the first
// worker starts; its destructor puts the earlier handlers back.
// On Windows the same for the console's Ctrl-C, Ctrl-Break, close, logoff
// and shutdown: the workers are ended by TerminateProcess, their jobs'
// temporary files removed, and the output files' handler ends the batch.
class WorkerSignalGuard {
public:
    WorkerSignalGuard();
    ~WorkerSignalGuard();
    WorkerSignalGuard(const WorkerSignalGuard &) = delete;
    WorkerSignalGuard &operator=(const WorkerSignalGuard &) = delete;
};

// Whether such a signal came: what finishes afterwards is not recorded.
bool batch_interrupted();
// Whether, after such a signal, the handler there before the guard took it
// and returned instead of ending the process (a host of its own, such as an
// interpreter that raises the interrupt later): the batch then stops and
// returns with an error instead of waiting to be ended. Reset with
// batch_interrupted() by each new guard.
bool batch_interrupt_returned();

}  // namespace torvu::host
