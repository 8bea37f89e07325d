// zqhost validate LIB: checks a plugin library against the plugin
// interface's contract and prints a pass/warn/fail report, each line as its
// check ends. Checks run in child processes of zqhost itself (the hidden
// --child option), so that a crash or a hang of the plugin fails one check
// and the report goes on.
#include "cli_util.h"
#include "commands.h"

#include <validate/validator.h>
#include <common/wide_path.h>
#include <process/child_process.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace torvu::cli {

namespace {

// The option values as CLI11 stores them, before run_validate turns them into ValidatorOptions.
// The seed stays text because it may be the word "random". A `threads` of 0 means the option was
// not given, since its range starts at 1.
struct ValidateArgs {
    std::string path;
    std::string seed = "1";
    bool json = false;
    bool list = false;
    bool in_process = false;
    bool child = false;
    bool strict = false;
    std::string only;
    std::string explain;
    std::string output;
    std::string effort = "normal";
    double timeout = 300.0;
    unsigned threads = 0;
};

// A fresh seed for `--seed random`; the report prints it for replaying.
uint64_t fresh_seed() {
    std::random_device rd;
    const uint64_t t = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    // The clock is mixed in so that the seed still varies where random_device repeats its
    // sequence. The remainder keeps it below 10^9, at most nine digits, so the printed seed is
    // short and parse_seed accepts it again.
    return ((uint64_t(rd()) << 32) ^ rd() ^ t) % 1000000000ull;
}

// A decimal seed of at most 19 digits, or nothing.
std::optional<uint64_t> parse_seed(const std::string &s) {
    // Nineteen digits cannot overflow: the largest, 10^19 - 1, is below 2^64 - 1, about 1.8 *
    // 10^19, while some twenty-digit numbers are not. Leading zeros count towards the length.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        // "42" gives 0 * 10 + 4 = 4, then 4 * 10 + 2 = 42. Signs and spaces were refused above, so
        // "-1" cannot wrap round to a huge seed.
        v = v * 10 + uint64_t(ch - '0');
    }
    return v;
}

// Splits at commas, trims spaces and tabs around each piece and drops blank ones: "render,
// ,voices" gives "render" and "voices". An empty text gives an empty list.
std::vector<std::string> split_names(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string n; std::getline(in, n, ',');) {
        const auto a = n.find_first_not_of(" \t"), b = n.find_last_not_of(" \t");
        // A piece of nothing but blanks has neither a first nor a last other character, so testing
        // `a` covers `b` as well.
        if (a != std::string::npos) out.push_back(n.substr(a, b - a + 1));
    }
    return out;
}

// Pads the name to 26 columns and the level to 8; a longer name is not cut but pushes the rest of
// its line to the right.
void print_list() {
    for (const auto &c : torvu::host::validator_checks())
        std::printf("%-26s %-8s %s\n", c.name.c_str(), torvu::host::to_string(c.level),
                    c.description.c_str());
}

// Looks for an exact check name, so a family name such as "render" is not expanded here as it may
// be in --only. Returns the exit status for the command.
int print_explain(const std::string &name) {
    for (const auto &c : torvu::host::validator_checks()) {
        if (c.name != name) continue;
        std::printf("%s (%s)\n  rule: %s\n\n", c.name.c_str(), torvu::host::to_string(c.level),
                    c.description.c_str());
        // The explanation wrapped at 76 columns.
        std::stringstream words(c.explanation);
        // The line starts with one space and each word brings another before it, which makes an
        // indent of two.
        std::string line = " ", w;
        while (words >> w) {
            // The 1 is the space before the word: a line of 70 characters still takes a word of 5
            // (76 in all), but one of 6 starts a new line.
            if (line.size() + 1 + w.size() > 76) {
                std::printf("%s\n", line.c_str());
                line = " ";
            }
            line += " " + w;
        }
        // A size of 1 is the bare indent, so an empty explanation prints no line.
        if (line.size() > 1) std::printf("%s\n", line.c_str());
        return exit_ok;
    }
    std::fprintf(stderr, "zqhost: error: unknown check \"%s\"; `zqhost validate --list` shows the "
                         "checks\n", name.c_str());
    return exit_usage;
}

// The program that child processes are started from. It is asked of the system rather than taken
// from argv[0], which may be a bare name found through PATH.
std::string self_path() {
#if defined(_WIN32)
    return host::current_executable();
#else
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink adds no terminating zero and cuts a long path without an error, so a result that
    // fills the buffer counts as a failure. The string below is built from the returned length for
    // the same reason.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf)
        throw std::runtime_error("cannot find the path of zqhost itself for its child processes "
                                 "(use --in-process)");
    return std::string(buf, static_cast<size_t>(n));
#endif
}

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so that the file is either the whole report or what it was.
void write_whole_file(const std::string &path, const std::string &text) {
    const std::string temp = path + ".tmp-zqhost";
#if defined(_WIN32)
    std::wstring wtemp, wpath;
    try {
        // Both names are converted before anything is opened, so a name that cannot be converted
        // leaves no temporary file behind.
        wtemp = host::wide_path(temp);
        wpath = host::wide_path(path);
    } catch (const host::WideTextError &) {
        throw std::runtime_error("cannot write " + path + ": the name is not valid UTF-8");
    }
    FILE *f = _wfopen(wtemp.c_str(), L"wb");
    const auto remove_temp = [&] { _wremove(wtemp.c_str()); };
#else
    FILE *f = std::fopen(temp.c_str(), "wb");
    const auto remove_temp = [&] { std::remove(temp.c_str()); };
#endif
    if (!f) throw std::runtime_error("cannot write " + path);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result matters
    // too: buffered bytes may reach the disk only here, so a full disk can show up at this point.
    if (std::fclose(f) != 0 || !ok) {
        remove_temp();
        throw std::runtime_error("cannot write " + path);
    }
#if defined(_WIN32)
    // Without the replace flag the move fails when a report already exists; write-through makes
    // the call wait until the move has reached the disk.
    const bool moved = MoveFileExW(wtemp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    // POSIX rename replaces an existing file in one step, so a reader sees either the old report
    // or the new one.
    const bool moved = std::rename(temp.c_str(), path.c_str()) == 0;
#endif
    if (!moved) {
        remove_temp();
        throw std::runtime_error("cannot write " + path);
    }
}

// Checks the arguments first, then runs either as a child or as the process that reports. A bad
// seed or check name returns exit_usage before the plugin is loaded. The result is the exit
// status.
int run_validate(const ValidateArgs &given) {
    // The report file, resolved before the plugin is loaded (in this
    // process with --in-process).
    ValidateArgs a = given;
    // Code loaded into this process could change the working directory, so a relative name is tied
    // to the starting folder now.
    a.output = absolute_path(a.output);
    torvu::host::ValidatorOptions o;
    const bool random_seed = a.seed == "random";
    const auto seed = random_seed ? std::optional<uint64_t>(fresh_seed()) : parse_seed(a.seed);
    if (!seed) {
        std::fprintf(stderr, "zqhost: error: --seed takes a whole number below 10^19 or "
                             "\"random\", not \"%s\"\n", printable(a.seed).c_str());
        return exit_usage;
    }
    o.seed = *seed;
    // The option accepts only quick, normal and thorough, so the last branch stands for "normal".
    o.effort = a.effort == "quick"      ? torvu::host::Effort::quick
               : a.effort == "thorough" ? torvu::host::Effort::thorough
                                        : torvu::host::Effort::normal;
    o.only = split_names(a.only);
    o.threads = a.threads;
    try {
        // Called only for its exception, since the selection it returns is not used: a name it
        // does not know is reported here instead of after the run has begun.
        torvu::host::select_checks(o.only);
    } catch (const std::invalid_argument &e) {
        std::fprintf(stderr, "zqhost: error: %s; `zqhost validate --list` shows the checks and "
                             "their families\n", printable(e.what()).c_str());
        return exit_usage;
    }
    // A child leaves before isolation, timeout and output callbacks are set, so it starts no
    // children of its own and prints no report from here. It has read the seed, effort, threads
    // and check names in the same way as its parent.
    if (a.child)
        return run_reporting_errors([&] { return torvu::host::run_validate_child(a.path, o); });

    o.timeout_seconds = a.timeout;
    o.strict = a.strict;
    if (!a.in_process) {
        o.isolation = torvu::host::Isolation::child_processes;
        // The start of the child's command line; --child sends the new process into the branch
        // above.
        o.child_command = {self_path(), "validate", "--child"};
    } else {
        o.report_crashes = true;
    }
    // With --json no callback is set, so that stdout carries the JSON object alone.
    if (!a.json) {
        o.on_header = [](const torvu::host::ValidationReport &r) {
            std::fputs(torvu::host::format_report_header(r).c_str(), stdout);
            // stdout is usually fully buffered when it goes to a pipe or file. Flushing after each
            // piece shows progress there and keeps the lines already printed if a plugin crashes
            // this process.
            std::fflush(stdout);
        };
        // The effort is captured by value, so the callback does not depend on `o`, the object that
        // holds it.
        o.on_result = [effort = o.effort](const torvu::host::CheckResult &c) {
            torvu::host::ValidationReport r;  // for the replay's --effort
            r.effort = effort;
            std::fputs(torvu::host::format_result_line(r, c).c_str(), stdout);
            std::fflush(stdout);
        };
    }
    return run_reporting_errors([&] {
        const auto report = torvu::host::validate_library(a.path, o);
        if (a.json) {
            const std::string text = torvu::host::format_report_json(report);
            // The file is written before the printing here, so a failed write leaves stdout empty;
            // in text mode the result lines and the summary are already out by then.
            if (!a.output.empty()) write_whole_file(a.output, text);
            std::fputs(text.c_str(), stdout);
        } else {
            std::fputs(torvu::host::format_report_summary(report).c_str(), stdout);
            // On stdout the text report came in pieces (header, result lines, summary); the file
            // gets it as one text.
            if (!a.output.empty()) write_whole_file(a.output, torvu::host::format_report_text(report));
        }
        // The casts make the lambda return a plain int rather than the type of the exit constants.
        return report.failed() ? static_cast<int>(exit_failure) : static_cast<int>(exit_ok);
    });
}

// The options point into the shared record and the callback holds a copy of the pointer, so the
// record lives on after this function returns. `exit_code` is held by reference and must outlive
// the parse.
void add_validate(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("validate", "Check a plugin library against the interface contract");
    auto a = std::make_shared<ValidateArgs>();
    // LIB is not marked as required, because --list and --explain work without it; the callback
    // checks for it instead.
    cmd->add_option("LIB", a->path, with_library_suffix("Plugin library ({lib})"));
    cmd->add_option("--seed", a->seed,
                    "Seed of everything random (settings, block sizes), or \"random\" to draw one; "
                    "the report prints it, and the same seed and effort replay the same calls")
        ->capture_default_str();
    cmd->add_flag("--json", a->json, "Print the report as one JSON object, at the end");
    cmd->add_option("-o,--output", a->output,
                    "Also write the whole report (text, or JSON with --json) to this file, "
                    "replacing it only once the run is complete");
    cmd->add_option("--only", a->only,
                    "Run only these checks: comma-separated names or families (render, voices, ...)");
    cmd->add_option("--effort", a->effort, "How much to render: quick, normal or thorough")
        ->capture_default_str()
        ->check(CLI::IsMember({"quick", "normal", "thorough"}));
    cmd->add_option("--timeout", a->timeout,
                    "Seconds a check may run before its child process is killed and it fails as a hang")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &v) {
                // "nan" has to be caught here, as NaN is neither below nor above a limit and could
                // slip through a range check. Text that is no number reads as 0, passes this check
                // and is left to the range below, which starts at 0.1.
                const double x = std::strtod(v.c_str(), nullptr);
                return std::isfinite(x) ? std::string() : std::string("not a finite number");
            },
            "FINITE"))
        ->check(CLI::Range(0.1, 86400.0));
    // Starting at 1 keeps 0 free to mean that no count was given.
    cmd->add_option("--threads", a->threads,
                    "Voices, each on its own thread, in voices.independent (default by effort)")
        ->check(CLI::Range(1u, 64u));
    cmd->add_flag("--strict", a->strict,
                  "Count every warning as a failure: the summary says so, and the exit status is 1 "
                  "when a check warned");
    cmd->add_flag("--in-process", a->in_process,
                  "Run every check in this process (for a debugger); a crash then ends zqhost");
    // The empty group name hides the option from the help.
    cmd->add_flag("--child", a->child)->group("");
    cmd->add_flag("--list", a->list, "List the checks and their levels, then exit");
    cmd->add_option("--explain", a->explain, "Say what CHECK does and which rule it enforces, then exit");
    cmd->footer(with_library_suffix(
        "Each check passes, warns or fails; an error-level check that finds a problem fails,\n"
        "a warning-level one warns. Each runs in a child process: a crash, a hang (beyond\n"
        "--timeout) or a child that ends without its result fails the check that was\n"
        "running, whatever its level, naming the signal, the plugin's slot that was called\n"
        "(process_replace, note_on, ...), the block, rate and setting, with a command that\n"
        "replays it. --timeout counts from each check's start. The library is unloaded at\n"
        "the end of the last child's checks, which then ends: a crash or a hang in its\n"
        "static destructors or exit handlers fails the check \"unload\". Each child runs in a\n"
        "process group (a job object on Windows) that is killed when it ends. With\n"
        "--in-process a crash ends zqhost with the signal, after saying\n"
        "the same on standard error. Failures and warnings name the reason and how to replay\n"
        "them; when several fail, the first is named, as later ones may follow from it. The\n"
        "last line is \"N passed, N failed\": warnings count as passed, or with --strict as\n"
        "failed (the line before then says how many warned).\n"
        "Exit status: 0 nothing failed, 1 a check failed (or, with --strict, warned), 2 a\n"
        "usage error, 3 the library cannot be loaded.\n"
        "\n"
        "Examples:\n"
        "  zqhost validate torvu_osc_voice_1b{lib}\n"
        "  zqhost validate torvu_test_template_1_0xfb2dc1ba{lib} --json -o report.json\n"
        "  zqhost validate myplugin{lib} --seed 1234 --only render.writes_all,render.no_overrun\n"
        "  zqhost validate myplugin{lib} --only render,voices --seed random\n"
        "  zqhost validate myplugin{lib} --strict --json -o report.json   # in CI\n"
        "  zqhost validate myplugin{lib} --in-process --only render.no_overrun   # under gdb\n"
        "  zqhost validate --explain voices.restart\n"
        "  zqhost validate --list\n"));
    // Runs once the options are parsed. --list goes before --explain, and both before a
    // validation, so a library given along with either is not loaded. The callback cannot return a
    // value, so the status goes out through `exit_code`.
    cmd->callback([a, &exit_code] {
        if (a->list) {
            print_list();
            exit_code = exit_ok;
            return;
        }
        if (!a->explain.empty()) {
            exit_code = print_explain(a->explain);
            return;
        }
        if (a->path.empty()) {
            std::fprintf(stderr, "zqhost: error: validate needs a library path (LIB)\n"
                                 "Run with --help for more information.\n");
            exit_code = exit_usage;
            return;
        }
        exit_code = run_validate(*a);
    });
}

// Nothing else here refers to add_validate: the command is reached only through this object, so
// removing it as unused would lose the command.
const command_registration validate_registration{30, add_validate};

}  // namespace
}  // namespace torvu::cli
