// The runner: selects the checks, runs them in this process or group by
// group in child processes, and turns a crash or a hang of a child into a
// failure of the check that was running. What a child writes and how the
// parent reads it is child_protocol.{h,cpp}; the report's text and JSON are
// report.cpp.
#include "validator.h"

#include "check.h"
#include <process/child_process.h>
#include "child_protocol.h"
#include "crash_report.h"
#include <common/command_line.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>

namespace torvu::host {

using namespace validate;

namespace {

const Check &find_check(const std::string &name) {
    for (const auto &c : check_table())
        if (name == c.name) return c;
    throw std::logic_error("no check named " + name);
}

std::string family(const std::string &name) { return name.substr(0, name.find('.')); }

// The checks that share a child process: those before the first rendering
// check (they read the descriptor and the records), the rendering checks,
// and the timing and call-counting checks, alone so that nothing the
// others did disturbs them. A crash ends only the rest of its group's
// child; a new child takes the checks after it.
int child_group(const std::string &name) {
    const std::string f = family(name);
    if (f == "perf" || f == "realtime") return 2;
    for (const auto &c : check_table()) {
        if (family(c.name) == "render") return 1;
        if (name == c.name) return 0;
    }
    return 1;
}

// A check's child group; `unload` joins the group of the check before it,
// so that the library is unloaded at the end of the last child's checks.
int child_group_at(const std::vector<std::string> &names, size_t k) {
    return names[k] == "unload" && k > 0 ? child_group(names[k - 1]) : child_group(names[k]);
}

// A time limit as the user gave it: "300", "1.5".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

CheckInfo info_of(const Check &c) { return {c.name, c.level, c.rule, c.explain}; }

// A check's result, wherever it ran: a failure found by a warning-level
// check is a warning. A crash, a hang or a child that ended without the
// result (`crashed`) is a failure whatever the check's level: the plugin
// did not survive the calls, which no host can shrug off.
CheckResult make_result(const Check &check, Outcome o, uint64_t seed, double seconds,
                        bool crashed = false) {
    CheckResult r;
    r.info = info_of(check);
    r.outcome = o.outcome == CheckOutcome::fail && check.level == CheckLevel::warning && !crashed
                    ? CheckOutcome::warn
                    : o.outcome;
    r.crashed = crashed;
    r.detail = std::move(o.detail);
    r.seed = seed;
    r.seconds = seconds;
    return r;
}

CheckResult run_one(Context &c, const Check &check) {
    const auto t0 = std::chrono::steady_clock::now();
    Outcome o;
    note_check(check.name);
    try {
        if (check.needs >= Needs::entry && !c.init) o = skip("no " ZQ_PLUGIN_ENTRY_NAME);
        else if (check.needs >= Needs::descriptor && !c.have_descriptor()) o = skip("no descriptor");
        else if (check.needs >= Needs::slots && !c.slots_ok) o = skip("required slots are missing");
        else o = check.run(c);
    } catch (const std::exception &e) {
        o = fail(e.what());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return make_result(check, std::move(o), c.opt.seed, seconds);
}

void fill_plugin(ValidationReport &rep, const Context &c) {
    rep.has_descriptor = c.have_descriptor();
    if (c.have_descriptor()) {
        rep.plugin_id = read_cstr(c.d().id);
        rep.plugin_name = read_cstr(c.d().name);
        rep.num_params = c.d().num_params;
        rep.num_mods = c.d().num_mods;
    }
}

std::string replay_command(const ValidatorOptions &o, const std::string &path,
                           const std::string &check) {
    std::string cmd = o.replay_program + " " + shell_word(path) + " --in-process --seed " +
                      std::to_string(o.seed);
    if (o.effort != Effort::normal) cmd += std::string(" --effort ") + to_string(o.effort);
    if (o.threads) cmd += " --threads " + std::to_string(o.threads);
    return cmd + " --only " + check;
}

// One group's checks in child processes: a child runs them in turn; when
// it dies, the check it was running fails and a new child takes the rest.
class ChildRun {
public:
    ChildRun(const std::string &path, const ValidatorOptions &opt, ValidationReport &rep,
             std::function<void(CheckResult)> add)
        : path_(path), opt_(opt), rep_(rep), add_(std::move(add)) {}

    bool load_crashed = false;
    std::string load_crash_check;

    void run(std::vector<std::string> names, const std::set<std::string> &selected) {
        while (!names.empty()) {
            if (load_crashed) {
                for (const auto &n : names)
                    add(n, CheckOutcome::skip,
                        "not run: the library crashed while loading (see " + load_crash_check + ")");
                return;
            }
            one_child(names, selected);
        }
    }

private:
    void add(const std::string &name, CheckOutcome outcome, std::string detail, double seconds = 0,
             bool crashed = false) {
        CheckResult r = make_result(find_check(name), {outcome, std::move(detail)}, opt_.seed,
                                    seconds, crashed);
        if (crashed) r.replay = replay_command(opt_, path_, name);
        add_(std::move(r));
    }

    void one_child(std::vector<std::string> &names, const std::set<std::string> &selected) {
        std::vector<std::string> argv = opt_.child_command;
        argv.insert(argv.end(), {path_, "--seed", std::to_string(opt_.seed), "--effort",
                                 to_string(opt_.effort), "--only", join(names, ",")});
        if (opt_.threads) argv.insert(argv.end(), {"--threads", std::to_string(opt_.threads)});
        ChildProcess child(argv);
        // `where`: the crash line's "in <slot>, <context>".
        std::string current, where, overrun, load_message;
        std::optional<LoadErrorKind> load_kind;
        bool timed_out = false, loaded = false;
        auto started = std::chrono::steady_clock::now();
        for (;;) {
            std::string line;
            const double left =
                timed_out ? 5.0
                          : opt_.timeout_seconds -
                                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            const auto got = child.read_line(line, std::max(left, 0.0));
            if (got == ChildProcess::Read::eof) break;
            if (got == ChildProcess::Read::timeout) {
                if (timed_out) break;
                timed_out = true;
                child.stop(2.0);
                continue;
            }
            const ChildLine m = read_child_line(line);
            switch (m.kind) {
            case ChildLine::Kind::other: break;
            case ChildLine::Kind::plugin:
                loaded = true;
                if (m.plugin_complete && !rep_.has_descriptor) {
                    rep_.has_descriptor = m.has_descriptor;
                    rep_.num_params = m.num_params;
                    rep_.num_mods = m.num_mods;
                    rep_.plugin_id = m.plugin_id;
                    rep_.plugin_name = m.plugin_name;
                }
                break;
            case ChildLine::Kind::load_error:
                load_kind = m.load_kind;
                load_message = m.text;
                break;
            case ChildLine::Kind::start:
                current = m.check;
                where.clear();
                started = std::chrono::steady_clock::now();
                break;
            case ChildLine::Kind::result: {
                auto it = std::find(names.begin(), names.end(), m.check);
                if (it == names.end()) break;
                names.erase(it);
                add(m.check, m.outcome, m.text, m.seconds);
                current.clear();
                break;
            }
            case ChildLine::Kind::crash: where = m.text; break;
            case ChildLine::Kind::overrun: overrun = m.text; break;
            }
        }
        const ChildProcess::Exit ex = child.wait();
        if (load_kind) throw LoadError(*load_kind, load_message);
        if (names.empty()) return;

        std::string how;
        if (timed_out) how = "did not end within " + seconds_text(opt_.timeout_seconds) + " s and was killed";
#if defined(_WIN32)
        else how = "crashed (" + exception_name(ex.code) + ")";
#else
        else if (ex.signaled) how = "crashed (" + signal_name(static_cast<int>(ex.code)) + ")";
        else how = "ended with exit status " + std::to_string(ex.code) + " before its result";
#endif
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (current.empty()) {
            // Died before the first check started: while loading the library
            // or in the entry point, which every later child would repeat.
            const std::string first = names.front();
            names.erase(names.begin());
            load_crashed = !loaded;
            load_crash_check = first;
            add(first, CheckOutcome::fail,
                "the plugin " + how + (where.empty() ? std::string() : " " + where), secs, true);
            return;
        }
        names.erase(std::find(names.begin(), names.end(), current));
        const std::string in = where.empty() ? std::string() : " " + where;
        if (!overrun.empty()) {
            // Left to render.no_overrun when it is still to run or has
            // found a write outside the block; when it passed, the write
            // happened only here, and fails this check.
            bool reported = false;
            if (current != "render.no_overrun" && selected.count("render.no_overrun")) {
                reported = true;
                for (const auto &done : rep_.checks)
                    if (done.info.name == "render.no_overrun")
                        reported = done.outcome == CheckOutcome::fail;
            }
            if (!reported)
                add(current, CheckOutcome::fail,
                    "wrote outside its block: " + overrun + "; the plugin " + how + in, secs, true);
            else
                add(current, CheckOutcome::skip,
                    "stopped by a write outside the block (" + overrun +
                        "), which render.no_overrun reports",
                    secs, true);
            return;
        }
        add(current, CheckOutcome::fail, "the plugin " + how + in, secs, true);
    }

    const std::string &path_;
    const ValidatorOptions &opt_;
    ValidationReport &rep_;
    std::function<void(CheckResult)> add_;
};

}  // namespace

// --- public interface ---------------------------------------------------------

const std::vector<CheckInfo> &validator_checks() {
    static const std::vector<CheckInfo> infos = [] {
        std::vector<CheckInfo> v;
        for (const auto &c : check_table()) v.push_back(info_of(c));
        return v;
    }();
    return infos;
}

std::vector<std::string> select_checks(const std::vector<std::string> &only) {
    std::set<std::string> chosen;
    for (const auto &item : only) {
        std::string prefix = item;
        if (!prefix.empty() && prefix.back() == '.') prefix.pop_back();
        bool any = false;
        for (const auto &c : check_table()) {
            const std::string n = c.name;
            if (n == item || family(n) == prefix) {
                chosen.insert(n);
                any = true;
            }
        }
        if (!any) throw std::invalid_argument("unknown check \"" + item + "\"");
    }
    std::vector<std::string> out;
    for (const auto &c : check_table())
        if (only.empty() || chosen.count(c.name)) out.push_back(c.name);
    return out;
}

ValidationReport validate_library(const std::string &path, const ValidatorOptions &options) {
    const std::vector<std::string> names = select_checks(options.only);
    const Plan plan = make_plan(options.effort);
    ValidationReport rep;
    rep.path = path;
    rep.seed = options.seed;
    rep.effort = options.effort;
    rep.strict = options.strict;
    rep.rates = plan.rates;
    rep.block_sizes = plan.blocks;
    bool header_sent = false;
    auto add = [&](CheckResult r) {
        if (!header_sent && options.on_header) options.on_header(rep);
        header_sent = true;
        rep.checks.push_back(std::move(r));
        if (options.on_result) options.on_result(rep.checks.back());
    };

    if (options.isolation == Isolation::in_process) {
        // A crash ends this process; it says where first.
        if (options.report_crashes) install_crash_reporting(false);
        Context c(path, options);
        c.load();
        fill_plugin(rep, c);
        if (options.on_header) options.on_header(rep);
        header_sent = true;
        for (const auto &n : names) add(run_one(c, find_check(n)));
        // Unselected, the unload still comes when `c` goes: a crash there
        // (or in an exit handler of the library, at this process's end) is
        // the unload's, not the last block's.
        note_check("unload");
        note_context(kUnloadContext);
    } else {
        const std::set<std::string> selected(names.begin(), names.end());
        ChildRun run(path, options, rep, add);
        for (size_t i = 0; i < names.size();) {
            size_t j = i;
            while (j < names.size() && child_group_at(names, j) == child_group_at(names, i)) ++j;
            run.run(std::vector<std::string>(names.begin() + long(i), names.begin() + long(j)),
                    selected);
            i = j;
        }
    }
    if (!header_sent && options.on_header) options.on_header(rep);
    return rep;
}

namespace {

// The unload's result in a child, sent by an exit handler registered
// before the library is loaded: it runs after the handlers the library
// registers, and after its static destructors, whether they ran when it
// was unloaded or run only as the process ends.
std::optional<CheckResult> &pending_unload() {
    static std::optional<CheckResult> r;
    return r;
}

void send_pending_unload() {
    if (auto &r = pending_unload()) send_result(*r);
}

}  // namespace

int run_validate_child(const std::string &path, const ValidatorOptions &options) {
    install_crash_reporting(true);
    const std::vector<std::string> names = select_checks(options.only);
    const bool unload = std::find(names.begin(), names.end(), "unload") != names.end();
    if (unload) {
        pending_unload().reset();
        std::atexit(send_pending_unload);
    }
    Context c(path, options);
    try {
        c.load();
    } catch (const LoadError &e) {
        send_load_error(e);
        return 3;
    }
    ValidationReport plugin;
    fill_plugin(plugin, c);
    send_plugin(plugin);
    for (const auto &n : names) {
        send_start(n);
        CheckResult r = run_one(c, find_check(n));
        if (n == "unload") pending_unload() = std::move(r);
        else send_result(r);
    }
    if (!unload) {
        // Another child unloads the library: nothing of the plugin's runs
        // after this one's last check (an exit handler of the library that
        // crashed or hung here would fail no check).
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace torvu::host
