// Checks a plugin library against the plugin interface's contract.
//
// The runner (validate/runner.cpp) plans the rates and block sizes, runs
// each group of checks in a child process (or all in this one) and reports
// a crash or a hang as a failure of the check that was running; the child
// and the parent speak the line protocol of validate/child_protocol.h, and
// validate/report.cpp formats the report. The checks themselves are one
// file per family in validate/, each a small unit registered in
// validate/check_table.cpp.
//
// The validator is a list of named checks, each with a level: a problem
// found by an `error` check fails it, one found by a `warning` check only
// warns (or, in a strict run, counts as a failure too). A crash or a hang
// fails the check that was running, whatever its level. Rendering checks run over a grid of sample rates and block sizes and
// over sweeps of every parameter and modulation input. Everything random is
// drawn from one seed, so a run with the same seed and effort replays the
// same calls (timings aside).
//
// The validator makes only the calls the contract allows: indices below the
// descriptor's counts, records through their own slots, a positive sample
// rate before rendering, `prepare_block` before each `process_replace` of the
// same size (plus extra zero-frame `process_replace` calls, which must change
// nothing), parameter writes never overlapping a render. Every check except
// `voices.independent` drives one voice at a time from note-on to its last
// block, so a plugin that keeps voice state in a global fails that one check.
// The voice record's size is not known to a host, so voice state is compared
// only through the 112-byte head, the sample rate that follows it, and the
// rendered output.
//
// Depends on the C++ standard library and the OS loader only.
//
// Contracts, unless an item says otherwise below:
//   Thread: any thread; nothing here is for two threads at once on one
//     object.
//   Real-time: no: everything here allocates, and validating loads
//     libraries and starts processes.
//   Ownership and lifetime: values are returned by value and own their
//     strings; nothing keeps a pointer or reference to an argument after
//     the call returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torvu::host {

enum class CheckLevel { error, warning };
enum class CheckOutcome { pass, warn, fail, skip };
enum class Effort { quick, normal, thorough };

// A check as --list and --explain show it.
// Units and ranges: `name` is one of validator_checks().
struct CheckInfo {
    std::string name;  // "area.what", e.g. "render.writes_all"
    CheckLevel level;
    std::string description;  // the one-line rule
    std::string explanation;  // what the check does and why the interface asks it
};

// Every check, in the order it runs.
// Lifetime: the list is built on the first call (safely from any thread)
// and lives until the program ends.
const std::vector<CheckInfo> &validator_checks();

// The checks that `only` selects, in run order: each item is a check's
// name or a family prefix ("render" or "render." selects every render.*
// check). Empty selects all. Throws std::invalid_argument naming an item
// that selects nothing.
// Units and ranges: names are matched exactly (case matters).
std::vector<std::string> select_checks(const std::vector<std::string> &only);

// What one check found.
// Units and ranges: `seconds` is wall-clock time, >= 0; a failure found by
// a warning-level check has the outcome `warn`, unless the check crashed or
// hung (`crashed`), which is a `fail` at any level.
struct CheckResult {
    CheckInfo info;
    CheckOutcome outcome = CheckOutcome::pass;
    // Fail, warn or skip: why. Pass: what was measured or covered.
    std::string detail;
    uint64_t seed = 0;     // the run's seed; `--seed` with it replays the check
    double seconds = 0.0;  // time the check took
    // The check's child process crashed, hung or ended without its result;
    // `replay` then is a whole command line that replays it in one process
    // (for a debugger).
    bool crashed = false;
    std::string replay;
};

enum class Isolation { in_process, child_processes };

struct ValidationReport;

// How to validate. Copied by validate_library and run_validate_child.
// Thread: on_header and on_result are called on the thread that called
// validate_library, one at a time, before it returns; an exception they
// throw leaves validate_library (a running child is killed first).
// Units and ranges: `timeout_seconds` is wall-clock time, > 0, counted
// from the start of each check (before the first, from the child's start).
struct ValidatorOptions {
    uint64_t seed = 1;
    Effort effort = Effort::normal;
    // Names or family prefixes of the checks to run (select_checks); empty
    // runs all.
    std::vector<std::string> only;
    // Voices (each on its own thread) for `voices.independent`; 0 picks by
    // effort (3, 4 or 8).
    unsigned threads = 0;
    // child_processes: each group of checks (those that read the records,
    // those that render, the timing ones) runs in a child started with
    // `child_command` followed by the library's path and the options
    // (`--seed N --effort E --threads N --only a,b,...`); the child calls
    // run_validate_child. A crash or hang fails the check that was running
    // (whatever its level) and the run goes on with the next check.
    Isolation isolation = Isolation::in_process;
    std::vector<std::string> child_command;
    // in_process: on a crash, say on standard error what was running
    // before the process ends (signal handlers of this process are
    // replaced for the run).
    bool report_crashes = false;
    // The replay command's program name ("zqhost validate"), for reports.
    std::string replay_program = "zqhost validate";
    // A check that has not ended after this long is killed (children only).
    double timeout_seconds = 600.0;
    // Every warning counts as a failure in the report's counts (for a
    // plugin author's CI); the checks run as they always do.
    bool strict = false;
    // Called once, before the first result, when the plugin's id and name
    // are known (or known to be unavailable).
    std::function<void(const ValidationReport &)> on_header;
    // Called after each check, e.g. to print progress.
    std::function<void(const CheckResult &)> on_result;
};

// A whole run: the library, the plugin as its descriptor names it, the
// plan, and every check's result in run order.
// Units and ranges: `rates` in Hz, `block_sizes` in frames (0 included);
// the counts and names are empty or 0 when there is no descriptor.
struct ValidationReport {
    std::string path;
    bool has_descriptor = false;  // the entry point gave a descriptor
    std::string plugin_id, plugin_name;
    uint32_t num_params = 0, num_mods = 0;
    uint64_t seed = 0;
    Effort effort = Effort::normal;
    bool strict = false;  // warnings count as failures
    std::vector<float> rates;
    std::vector<uint32_t> block_sizes;
    std::vector<CheckResult> checks;

    int count(CheckOutcome o) const;
    // Passed counts the checks that did not fail, failed those that did;
    // a warning counts as passed, or in a strict run as failed; skipped
    // checks count in neither.
    int passed() const { return count(CheckOutcome::pass) + (strict ? 0 : count(CheckOutcome::warn)); }
    int failed() const { return count(CheckOutcome::fail) + (strict ? count(CheckOutcome::warn) : 0); }
    // Whether `c` counts as failed in this report.
    bool counts_as_failed(const CheckResult &c) const {
        return c.outcome == CheckOutcome::fail || (strict && c.outcome == CheckOutcome::warn);
    }
    // The first check in run order that counts as failed, or empty.
    std::string first_failure() const;
};

// Counting the calls a plugin makes that a real-time thread must not make:
// allocation (malloc and its kin, hence new and delete), locks and waits,
// sleeps and file or pipe reads and writes. The counting belongs to the
// program: to see a plugin's calls it must define those functions itself
// (as zqhost does on Linux), which a library must not impose on every
// program that links it. Without a CallWatch, realtime.no_alloc is not run.
// Thread: all four are called on the thread that runs realtime.no_alloc,
// begin and end in pairs around the plugin's calls.
// Real-time: begin and end must not make the calls they count.
struct CallWatch {
    void (*begin)();           // count the calling thread's calls from now on
    void (*end)();             // stop counting them
    void (*reset)();           // forget what was counted
    std::string (*counted)();  // "malloc x3, free x3", or empty
};

// Installs the program's CallWatch for every later run, in this process.
// Thread: any (an atomic store); best before the first validate_library.
// Lifetime: `watch` must outlive every validate_library call; null removes
// it.
void set_call_watch(const CallWatch *watch);

// Runs the checks on the library at `path`. Throws LoadError when the file
// does not exist or the OS loader refuses it; everything the library does
// wrong after that (no entry point, a null descriptor, a missing slot, ...)
// is a failed check in the report.
// Thread: blocks the calling thread until the run ends (seconds to
// minutes, by effort); voices.independent starts threads of its own and
// joins them. Isolation::in_process runs the library's code in this
// process, and with `report_crashes` replaces the crash handlers of the
// whole process; with child processes this process never runs it.
// Ownership and lifetime: the library is loaded for the run and released
// before it returns; the report owns all it holds.
ValidationReport validate_library(const std::string &path, const ValidatorOptions &options);

// The child's side of Isolation::child_processes: loads the library, runs
// the checks of `options.only` and writes one protocol line per event to
// standard output. Returns the process's exit status.
// Thread: the child program's main thread, once per process: it installs
// the process's crash handlers and owns its standard output.
// Units and ranges: returns 0 when the checks ran (whatever they found), 3
// when the library could not be loaded.
int run_validate_child(const std::string &path, const ValidatorOptions &options);

// Human-readable report; its last line is "N passed, N failed" (in a
// strict run the line before says how many of the failed are warnings). It
// is the
// header, one line per check and the summary, which can also be printed
// one by one as the run goes.
// Thread: any; they only read the report. Units and ranges: lines end
// with "\n"; the plugin's strings are shown through printable (text_out.h).
std::string format_report_text(const ValidationReport &report);
std::string format_report_header(const ValidationReport &report);
std::string format_result_line(const ValidationReport &report, const CheckResult &result);
std::string format_report_summary(const ValidationReport &report);
// The same as one JSON object (text_out.h writes its strings and numbers),
// ending with "}\n".
std::string format_report_json(const ValidationReport &report);

// The names the reports use ("error", "warn", "quick", ...).
// Lifetime: static strings, never null.
const char *to_string(CheckLevel level);
const char *to_string(CheckOutcome outcome);
const char *to_string(Effort effort);

}  // namespace torvu::host
