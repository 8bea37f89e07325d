// Checks for numeric command-line values, as CLI11 validators. CLI11's
// range checks let NaN through (every comparison with NaN is false), so
// every number option is first checked to be finite.
//
// Needs CLI11 (header-only) on the include path; torvu_host_options gives
// its consumers the copy the build makes.
//
// Threads:   a validator keeps no state: any thread.
// Real time: no; it allocates.
// Ownership: the validator returned owns its check and may outlive the call.
#pragma once

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdlib>
#include <string>

namespace torvu::host {

// Refuses NaN, infinities and values beyond the largest double; text that
// is not a number at all is left to the option's own conversion.
inline CLI::Validator finite_number() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            const char *s = text.c_str();
            char *end = nullptr;
            const double v = std::strtod(s, &end);
            if (end != s && !std::isfinite(v)) return "'" + text + "' is not a finite number";
            return {};
        },
        "FINITE");
}

}  // namespace torvu::host
