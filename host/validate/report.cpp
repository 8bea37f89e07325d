// The validator's report: as text, printed whole or line by line as the
// run goes, and as one JSON object.
#include "validator.h"

#include "context.h"
#include <common/text_out.h>

#include <algorithm>
#include <sstream>

namespace torvu::host {

// Counts outcomes as stored. Strict mode does not rewrite them, so a warning is still counted as
// `warn` here.
int ValidationReport::count(CheckOutcome o) const {
    return static_cast<int>(std::count_if(checks.begin(), checks.end(),
                                          [&](const CheckResult &c) { return c.outcome == o; }));
}

// Goes by the order in which results were added, and by counts_as_failed rather than the bare
// outcome. Empty when nothing failed.
std::string ValidationReport::first_failure() const {
    for (const auto &c : checks)
        if (counts_as_failed(c)) return c.info.name;
    return {};
}

const char *to_string(CheckLevel level) { return level == CheckLevel::error ? "error" : "warning"; }

const char *to_string(CheckOutcome o) {
    switch (o) {
    case CheckOutcome::pass: return "pass";
    case CheckOutcome::warn: return "warn";
    case CheckOutcome::fail: return "fail";
    case CheckOutcome::skip: return "skip";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new outcome is left out.
    return "?";
}

const char *to_string(Effort e) {
    switch (e) {
    case Effort::quick: return "quick";
    case Effort::normal: return "normal";
    case Effort::thorough: return "thorough";
    }
    return "?";
}

// --- text -----------------------------------------------------------------------

std::string format_report_header(const ValidationReport &r) {
    // The path and the plugin's own strings pass through printable before they reach the terminal.
    // Without a descriptor the plugin line is left out whole.
    std::ostringstream o;
    o << "library: " << printable(r.path) << "\n";
    if (r.has_descriptor)
        o << "plugin:  " << printable(r.plugin_id) << " (" << printable(r.plugin_name) << "), "
          << r.num_params << " parameters, " << r.num_mods << " modulation inputs\n";
    o << "seed " << r.seed << ", effort " << to_string(r.effort)
      << (r.strict ? ", strict (warnings count as failed)" : "") << "; rates";
    for (float x : r.rates) o << " " << validate::fmt_num(x, 0);
    o << " Hz; block sizes";
    for (auto b : r.block_sizes) o << " " << b;
    o << "\n\n";
    return o.str();
}

std::string format_result_line(const ValidationReport &r, const CheckResult &c) {
    // The width is that of the longest name in the whole check table, not just of the checks
    // selected, so lines printed singly during a run still align. If the longest has 20
    // characters, a name of 6 gets 14 spaces.
    size_t w = 0;
    for (const auto &info : validator_checks()) w = std::max(w, info.name.size());
    const char *tag = c.outcome == CheckOutcome::pass   ? "PASS"
                      : c.outcome == CheckOutcome::warn ? "WARN"
                      : c.outcome == CheckOutcome::fail ? "FAIL"
                                                        : "SKIP";
    // The inner min keeps the unsigned subtraction from wrapping should a name be longer than `w`.
    std::string o = std::string("  ") + tag + "  " + c.info.name +
                    std::string(w - std::min(w, c.info.name.size()), ' ') + "  " + c.detail;
    // Tested before the outcome, because a crashed check can be recorded as a skip, when
    // render.no_overrun reports the write instead, and still needs its replay. Here `replay` is
    // the full command; the other branch gives only the options to add, and names the effort only
    // if it is not normal.
    if (c.crashed)
        o += " [replay: " + c.replay + "]";
    else if (c.outcome == CheckOutcome::fail || c.outcome == CheckOutcome::warn)
        o += " [replay: --seed " + std::to_string(c.seed) +
             (r.effort == Effort::normal ? "" : std::string(" --effort ") + to_string(r.effort)) +
             " --only " + c.info.name + "]";
    return o + "\n";
}

std::string format_report_summary(const ValidationReport &r) {
    std::ostringstream o;
    const int warnings = r.count(CheckOutcome::warn), skipped = r.count(CheckOutcome::skip);
    o << "\n";
    // In strict mode this line appears even with no warnings ("0 warnings count as failed");
    // otherwise it appears only if there is a warning or a skip to tell of.
    if (r.strict)
        o << warnings << (warnings == 1 ? " warning counts" : " warnings count")
          << " as failed (--strict), " << skipped << " skipped\n";
    else if (warnings || skipped)
        o << warnings << " warning(s), " << skipped << " skipped\n";
    // With a single failure the hint would add nothing, as that check's own line already shows it.
    if (r.failed() > 1)
        o << "first failure: " << r.first_failure()
          << "; the later failures may follow from it: fix it first\n";
    o << r.passed() << " passed, " << r.failed() << " failed\n";
    return o.str();
}

// Built from the same three pieces that can be printed during a run, so both ways give the same
// text.
std::string format_report_text(const ValidationReport &r) {
    std::string o = format_report_header(r);
    for (const auto &c : r.checks) o += format_result_line(r, c);
    return o + format_report_summary(r);
}

// --- JSON -----------------------------------------------------------------------

std::string format_report_json(const ValidationReport &r) {
    std::ostringstream o;
    o << "{\n";
    o << "  \"library\": " << json_string(r.path) << ",\n";
    // The id, name and counts below are written even when this is false, so a reader should look
    // at it before using them.
    o << "  \"has_descriptor\": " << (r.has_descriptor ? "true" : "false") << ",\n";
    o << "  \"id\": " << json_string(r.plugin_id) << ",\n";
    o << "  \"name\": " << json_string(r.plugin_name) << ",\n";
    o << "  \"num_params\": " << r.num_params << ",\n";
    o << "  \"num_mods\": " << r.num_mods << ",\n";
    o << "  \"seed\": " << r.seed << ",\n";
    o << "  \"effort\": \"" << to_string(r.effort) << "\",\n";
    o << "  \"strict\": " << (r.strict ? "true" : "false") << ",\n";
    o << "  \"rates\": [";
    // The separator goes before each element but the first, so an empty list gives "[]".
    for (size_t i = 0; i < r.rates.size(); ++i) o << (i ? ", " : "") << json_number(r.rates[i]);
    o << "],\n  \"block_sizes\": [";
    for (size_t i = 0; i < r.block_sizes.size(); ++i) o << (i ? ", " : "") << r.block_sizes[i];
    o << "],\n  \"checks\": [\n";
    for (size_t i = 0; i < r.checks.size(); ++i) {
        const auto &c = r.checks[i];
        // Level and outcome are fixed words from to_string and need no escaping; the name and the
        // detail go through json_string, which adds the quotes itself.
        o << "    {\"name\": " << json_string(c.info.name) << ", \"level\": \""
          << to_string(c.info.level) << "\", \"outcome\": \"" << to_string(c.outcome)
          << "\", \"detail\": " << json_string(c.detail) << ", \"seed\": " << c.seed
          << ", \"seconds\": " << json_number(c.seconds)
          << ", \"crashed\": " << (c.crashed ? "true" : "false");
        // An optional key: readers must expect it only where "crashed" is true.
        if (c.crashed) o << ", \"replay\": " << json_string(c.replay);
        // Here the comma follows each object but the last. Comparing i + 1 with the size avoids a
        // size() - 1, which would wrap for an empty list.
        o << "}" << (i + 1 < r.checks.size() ? "," : "") << "\n";
    }
    o << "  ],\n";
    // Present in each report, as an empty string when no check failed.
    o << "  \"first_failure\": " << json_string(r.first_failure()) << ",\n";
    o << "  \"passed\": " << r.passed() << ",\n";
    o << "  \"failed\": " << r.failed() << ",\n";
    o << "  \"warnings\": " << r.count(CheckOutcome::warn) << ",\n";
    o << "  \"skipped\": " << r.count(CheckOutcome::skip) << "\n";
    o << "}\n";
    return o.str();
}

}  // namespace torvu::host
