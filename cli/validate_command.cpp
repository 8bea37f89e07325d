// zqhost validate LIB: checks a plugin library against the plugin
// interface's contract and prints a pass/warn/fail report.
#include "cli_util.h"
#include "commands.h"

#include <validator.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvu::cli {
namespace {

struct ValidateArgs {
    std::string path;
    std::optional<uint64_t> seed;
    bool json = false;
    bool list = false;
    std::string only;
    std::string effort = "normal";
};

// A fresh seed when none is given; the report prints it for replaying.
uint64_t fresh_seed() {
    std::random_device rd;
    const uint64_t t = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    return ((uint64_t(rd()) << 32) ^ rd() ^ t) % 1000000000ull;
}

std::vector<std::string> split_names(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string n; std::getline(in, n, ',');) {
        const auto a = n.find_first_not_of(" \t"), b = n.find_last_not_of(" \t");
        if (a != std::string::npos) out.push_back(n.substr(a, b - a + 1));
    }
    return out;
}

void print_list() {
    for (const auto &c : torvu::host::validator_checks())
        std::printf("%-26s %-8s %s\n", c.name.c_str(), torvu::host::to_string(c.level),
                    c.description.c_str());
}

int run_validate(const ValidateArgs &a) {
    torvu::host::ValidatorOptions o;
    o.seed = a.seed ? *a.seed : fresh_seed();
    o.effort = a.effort == "quick"      ? torvu::host::Effort::quick
               : a.effort == "thorough" ? torvu::host::Effort::thorough
                                        : torvu::host::Effort::normal;
    o.only = split_names(a.only);
    for (const auto &n : o.only) {
        bool known = false;
        for (const auto &c : torvu::host::validator_checks()) known = known || c.name == n;
        if (!known) {
            std::fprintf(stderr, "zqhost: error: unknown check \"%s\"; `zqhost validate --list` "
                                 "shows the checks\n", n.c_str());
            return exit_usage;
        }
    }
    return run_reporting_errors([&] {
        const auto report = torvu::host::validate_library(a.path, o);
        const std::string text = a.json ? torvu::host::format_report_json(report)
                                        : torvu::host::format_report_text(report);
        std::fputs(text.c_str(), stdout);
        return report.failed() ? static_cast<int>(exit_failure) : static_cast<int>(exit_ok);
    });
}

void add_validate(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("validate", "Check a plugin library against the interface contract");
    auto a = std::make_shared<ValidateArgs>();
    cmd->add_option("LIB", a->path, "Plugin library (.so or .dll)");
    cmd->add_option("--seed", a->seed,
                    "Seed of everything random (settings, block sizes); the report prints the "
                    "one it used, and the same seed and effort replay the same calls")
        ->check(CLI::NonNegativeNumber);
    cmd->add_flag("--json", a->json, "Print the report as one JSON object");
    cmd->add_option("--only", a->only, "Run only these checks (comma-separated names)");
    cmd->add_option("--effort", a->effort, "How much to render: quick, normal or thorough")
        ->capture_default_str()
        ->check(CLI::IsMember({"quick", "normal", "thorough"}));
    cmd->add_flag("--list", a->list, "List the checks and their levels, then exit");
    cmd->footer(
        "Each check passes, warns or fails; an error-level check that finds a problem fails,\n"
        "a warning-level one warns. Failures and warnings name the reason and the seed that\n"
        "reproduces them. The last line is \"N passed, N failed\" (warnings count as passed).\n"
        "Exit status: 0 nothing failed, 1 a check failed, 2 a usage error, 3 the library\n"
        "cannot be loaded.\n"
        "\n"
        "Examples:\n"
        "  zqhost validate torvu_osc_voice_1b.so\n"
        "  zqhost validate torvu_test_template_1_0xfb2dc1ba.dll --json\n"
        "  zqhost validate myplugin.so --seed 1234 --only render.writes_all,render.no_overrun\n"
        "  zqhost validate myplugin.so --effort thorough\n"
        "  zqhost validate --list\n");
    cmd->callback([a, &exit_code] {
        if (a->list) {
            print_list();
            exit_code = exit_ok;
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

const command_registration reg{30, add_validate};

}  // namespace
}  // namespace torvu::cli
