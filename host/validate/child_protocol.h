// The line protocol between the validator and its child processes, both
// sides of it: what a child writes on its standard output and what the
// parent reads back. One event a line:
//   @zq plugin <has descriptor 0|1>\t<params>\t<mods>\t<id>\t<name>
//   @zq loaderror <kind>\t<message>
//   @zq start <check>
//   @zq result <check>\t<outcome>\t<seconds>\t<detail>
//   @zq crash <activity>            (from the crash handler)
//   @zq overrun <where>             (a fault on a guard page)
// Text fields have backslash, tab, CR and newline escaped. Anything else a
// plugin prints on standard output is not the protocol's and is ignored.
//
// The crash and overrun lines are written by the crash handler
// (crash_report.cpp), which must not allocate; the other lines here.
#pragma once

#include "validator.h"

#include <plugin/plugin_library.h>

#include <cstdint>
#include <optional>
#include <string>

namespace torvu::host::validate {

// --- the child's side ----------------------------------------------------------
// Each writes one line to standard output, on a line of its own whatever
// the plugin printed before, and flushes it.

// The plugin's part of `report`: has_descriptor, the counts, id and name.
void send_plugin(const ValidationReport &report);
void send_load_error(const LoadError &error);
void send_start(const std::string &check);
void send_result(const CheckResult &result);

// --- the parent's side ---------------------------------------------------------

// One line of a child's output, decoded.
struct ChildLine {
    enum class Kind { other, plugin, load_error, start, result, crash, overrun };
    Kind kind = Kind::other;  // other: not a protocol line, or an incomplete result

    // plugin: the fields below came, all five of them.
    bool plugin_complete = false;
    bool has_descriptor = false;
    uint32_t num_params = 0, num_mods = 0;
    std::string plugin_id, plugin_name;

    // load_error: the kind, if one was given.
    std::optional<LoadErrorKind> load_kind;

    // start, result: the check's name.
    std::string check;
    // result: what the child's run of the check gave.
    CheckOutcome outcome = CheckOutcome::fail;
    double seconds = 0.0;

    // load_error: the message; result: the detail; crash: the activity;
    // overrun: where the write went.
    std::string text;
};

// `line` without its newline.
ChildLine read_child_line(const std::string &line);

}  // namespace torvu::host::validate
