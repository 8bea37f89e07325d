// zqhost: inspect, render, validate and benchmark plugins of the zq plugin
// interface.
#include "cli_util.h"
#include "commands.h"
#include "torvu_version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <common/wide_path.h>

#include <cstdlib>
#include <string>
#include <windows.h>
#endif

namespace torvu::cli {

namespace {
std::vector<std::pair<int, command_adder>> &registry() {
    static std::vector<std::pair<int, command_adder>> r;
    return r;
}
}  // namespace

command_registration::command_registration(int order, command_adder add) {
    registry().emplace_back(order, add);
}

void add_registered_commands(CLI::App &app, int &exit_code) {
    auto r = registry();
    std::stable_sort(r.begin(), r.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &entry : r) entry.second(app, exit_code);
}

}  // namespace torvu::cli

namespace {

int zqhost_main(int argc, char **argv) {
    CLI::App app{"zqhost: inspect, render, validate and benchmark zq plugin libraries"};
    app.footer(torvu::cli::with_library_suffix(
        "Examples:\n"
        "  zqhost info torvu_osc_voice_1b{lib}\n"
        "  zqhost render torvu_osc_voice_1b{lib} --note 57 --seconds 2 -o a3.wav --png a3.png\n"
        "  zqhost validate torvu_test_template_1_0xfb2dc1ba{lib}\n"
        "  zqhost bench torvu_osc_voice_1b{lib}\n"
        "\n"
        "Exit status: 0 ok, 1 a failure found, 2 a usage error, 3 a library or file that\n"
        "cannot be loaded. `zqhost COMMAND --help` describes each command."));
    app.require_subcommand(1);
    // Options are -x and --name on every platform: an argument that begins
    // with '/' is a path (a Unix path under wine, a folder of the current
    // drive), never an option as CLI11 takes it on Windows by default.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", "zqhost " TORVU_VERSION);

    torvu::cli::program_arguments().assign(argv, argv + argc);
    int exit_code = torvu::cli::exit_ok;
    torvu::cli::add_registered_commands(app, exit_code);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return torvu::cli::exit_usage;
    } catch (const std::exception &e) {
        // Commands report their own errors; this is the last resort.
        std::fprintf(stderr, "zqhost: error: %s\n", e.what());
        return torvu::cli::exit_failure;
    }
    std::fflush(stdout);
    return exit_code;
}

}  // namespace

#if defined(_WIN32)
namespace {
UINT console_code_page = 0;
void restore_console_code_page() { SetConsoleOutputCP(console_code_page); }

bool is_console(DWORD which) {
    DWORD mode = 0;
    const HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
}
}  // namespace

// The arguments as Windows gives them, UTF-16, parsed by the C runtime's
// rules (linked with -municode), and UTF-8 from here on. A console shows
// zqhost's UTF-8 text as it is while zqhost runs.
int wmain(int argc, wchar_t **wargv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(torvu::host::wide_to_utf8(wargv[i]));
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (is_console(STD_OUTPUT_HANDLE) || is_console(STD_ERROR_HANDLE)) {
        console_code_page = GetConsoleOutputCP();
        if (console_code_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) std::atexit(restore_console_code_page);
    }
    return zqhost_main(argc, argv.data());
}
#else
int main(int argc, char **argv) { return zqhost_main(argc, argv); }
#endif
