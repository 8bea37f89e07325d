// A check: a small self-describing unit. Its name ("family.what"), its
// level, the one-line rule it enforces (`--list`), what it does and which
// rule of the interface stands behind it (`--explain`), what it needs of
// the library before it can run, and its function. Every check is in the
// one table of check_table.cpp, in the order the checks run.
#pragma once

#include "context.h"

namespace torvu::host::validate {

// What a check needs before it can run; a library that lacks it has the
// check skipped, not failed (the check that looks for it fails instead).
enum class Needs {
    library,     // a library that loads
    entry,       // the entry point
    descriptor,  // a descriptor from zq_plugin_init(0)
    slots,       // every required slot filled and plausible counts
};

struct Check {
    const char *name;
    CheckLevel level;
    Needs needs;
    const char *rule;     // one line
    const char *explain;  // what it does, in a few sentences
    Outcome (*run)(Context &);
};

const std::vector<Check> &check_table();

// The families' check functions.
Outcome entry_bind_now(Context &);
Outcome entry_index0(Context &);
Outcome entry_other_indices(Context &);
Outcome entry_independent(Context &);
Outcome exports_entry_only(Context &);
Outcome descriptor_fields(Context &);
Outcome descriptor_required_slots(Context &);
Outcome names_readable(Context &);
Outcome records_heads(Context &);
Outcome params_reset(Context &);
Outcome params_round_trip(Context &);
Outcome params_effect(Context &);
Outcome render_zero_frames(Context &);
Outcome prepare_jump(Context &);
Outcome render_writes_all(Context &);
Outcome render_no_overrun(Context &);
Outcome render_deterministic(Context &);
Outcome render_block_split(Context &);
Outcome render_finite(Context &);
Outcome render_bounded(Context &);
Outcome render_wide_range(Context &);
Outcome render_subnormal(Context &);
Outcome render_tail(Context &);
Outcome voices_restart(Context &);
Outcome voices_independent(Context &);
Outcome perf_realtime(Context &);
Outcome realtime_no_alloc(Context &);
Outcome unload_library(Context &);

// What a crash report says was running while the library is unloaded.
constexpr const char *kUnloadContext =
    "unloading the library (its static destructors and exit handlers)";

}  // namespace torvu::host::validate
