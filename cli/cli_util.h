// Error reporting shared by the zqhost subcommands.
//
// Every command loads a plugin library and most look up parameter or
// modulation names; the ways that can fail are reported the same way by all
// of them: one line on stderr, "zqhost: error: ...", and a fixed exit status.
//
//   LoadError        (missing file, a truncated file, not a library,
//                     no entry point, entry point returned null, a
//                     required slot is null, a record could not be
//                     made)                                       -> exit 3
//   UnknownNameError (a name the plugin does not have; the message
//                     lists the names it has)                     -> exit 2
//   UsageError       (a bad value inside an option's text, settings that
//                     do not fit together): each command catches it and
//                     exits 2
//   anything else                                                 -> exit 1
//
// Typical use inside a subcommand callback:
//
//   exit_code = torvu::cli::run_reporting_errors([&] {
//       auto plugin = torvu::host::Plugin::load(path);
//       ...
//       return torvu::cli::exit_ok;
//   });
#pragma once

#include "commands.h"

#include <options/number_checks.h>
#include <options/option_values.h>
#include <plugin/plugin_library.h>
#include <common/text_out.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace torvu::cli {

using torvu::host::json_double;
using torvu::host::json_float;
using torvu::host::json_string;
using torvu::host::printable;
using torvu::host::readable_float;

// The option values' parsers and checks, used by name in every command.
using torvu::host::finite_number;
using torvu::host::NamedAutomation;
using torvu::host::NamedControl;
using torvu::host::NamedValue;
using torvu::host::parse_assignment;
using torvu::host::parse_automation;
using torvu::host::parse_control;
using torvu::host::parse_picture_size;
using torvu::host::UsageError;

// `path` made absolute against the working folder as it is now. A plugin
// may change the working folder as it loads (in zq_plugin_init or its
// start-up code), so each command resolves the paths it opens after the
// load before it loads the plugin. Empty and "-" (standard output) stay as
// they are, and so does a path that cannot be resolved (opening it then
// says why).
inline std::string absolute_path(const std::string &path) {
    if (path.empty() || path == "-") return path;
    try {
        const auto text = std::filesystem::absolute(std::filesystem::u8path(path)).u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception &) {
        return path;
    }
}

// A hint for the errors whose loader message alone leaves the user asking
// what it means; empty where the message says it all.
inline const char *load_error_hint(torvu::host::LoadErrorKind kind) {
    using K = torvu::host::LoadErrorKind;
    switch (kind) {
    case K::no_entry_point: return "it is a shared library but not a zq plugin";
    case K::entry_returned_null: return "the plugin gave no descriptor";
    case K::allocation_failed: return "the plugin could not create its records";
    case K::truncated: return "the file is not whole: copy or build it again";
    case K::no_such_file:
    case K::not_a_library:
    case K::missing_slot: break;
    }
    return "";
}

// Prints `e` on stderr and returns the exit status for it. Messages can
// carry a plugin's own names, so control characters are shown, not sent.
inline int report_load_error(const std::exception &e) {
    const std::string message = printable(e.what());
    if (const auto *le = dynamic_cast<const torvu::host::LoadError *>(&e)) {
        const char *hint = load_error_hint(le->kind());
        std::fprintf(stderr, "zqhost: error: %s%s%s\n", message.c_str(), *hint ? "; " : "", hint);
        return exit_load;
    }
    if (dynamic_cast<const torvu::host::UnknownNameError *>(&e)) {
        std::fprintf(stderr, "zqhost: error: %s\n", message.c_str());
        return exit_usage;
    }
    std::fprintf(stderr, "zqhost: error: %s\n", message.c_str());
    return exit_failure;
}

// The file suffix of a plugin library on this platform, as help texts and
// messages name it.
#if defined(_WIN32)
inline constexpr const char *library_suffix = ".dll";
#else
inline constexpr const char *library_suffix = ".so";
#endif

// `text` with each "{lib}" replaced by library_suffix: help texts whose
// examples name this platform's libraries.
inline std::string with_library_suffix(std::string text) {
    for (size_t at = text.find("{lib}"); at != std::string::npos; at = text.find("{lib}", at))
        text.replace(at, 5, library_suffix);
    return text;
}

// The arguments zqhost was started with, argv[0] first (main() keeps
// them), for a command that starts zqhost again with the same arguments.
inline std::vector<std::string> &program_arguments() {
    static std::vector<std::string> args;
    return args;
}

// Runs `body` (which returns an exit status) and turns the exceptions it
// throws into a message and an exit status as above.
template <class Body>
int run_reporting_errors(Body &&body) {
    try {
        return body();
    } catch (const std::exception &e) {
        std::fflush(stdout);
        return report_load_error(e);
    }
}

}  // namespace torvu::cli
