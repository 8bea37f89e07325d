/*
 * Parses the text of sweep options into lists of values or an interval to draw from. The text is
 * split at commas and each part at colons, and the number of fields decides how a part is read.
 * Every number passes through number_in, so a missing value, as in "1,,2", is refused there rather
 * than skipped. Size limits are checked after each part.
 */
#include "sweeps.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace torvu::host {

namespace {

// As parse_number, but a leading space is refused too.
double number_in(const std::string &text, const std::string &what) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    // ERANGE alone is not enough to refuse: underflow sets it too, and those tiny results are
    // kept.
    const bool overflow = errno == ERANGE && std::fabs(v) == HUGE_VAL;
    if (text.empty() || end == s || *end != '\0' || overflow || !std::isfinite(v) ||
        std::isspace(static_cast<unsigned char>(text[0])))
        throw UsageError(what + ": '" + text + "' is not a finite number");
    return v;
}

float float_in(const std::string &text, const std::string &what) {
    const double v = number_in(text, what);
    // Checked before the cast, because converting a double beyond the float range is undefined.
    if (std::fabs(v) > double(std::numeric_limits<float>::max()))
        throw UsageError(what + ": '" + text + "' is beyond the range of a 32-bit float");
    return float(v);
}

}  // namespace

Sweep parse_sweep(const std::string &text, const std::string &what) {
    Sweep s;
    const auto parts = split_all(text, ',');
    for (const auto &part : parts) {
        const auto f = split_all(part, ':');
        if (f.size() == 1) {
            s.values.push_back(float_in(f[0], what));
        } else if (f.size() == 2 && parts.size() == 1) {
            // An interval leaves values empty; callers must look at range first. It is accepted
            // only as the sole part, so "1,2:3" falls through to the error below.
            s.range = true;
            s.low = float_in(f[0], what + " low");
            s.high = float_in(f[1], what + " high");
        } else if (f.size() == 3) {
            const float lo = float_in(f[0], what + " low"), hi = float_in(f[1], what + " high");
            const double count = number_in(f[2], what + " count");
            // Testing the double first makes the conversion to an integer exact and bounds the
            // loop below.
            if (count != std::floor(count) || count < 1 || count > double(sweep_max_values))
                throw UsageError(what + ": the count in '" + part + "' must be a whole number 1.." +
                                 std::to_string(sweep_max_values));
            const uint64_t n = uint64_t(count);
            // Both ends are included: 0:1:5 gives 0, 0.25, 0.5, 0.75, 1. A count of 1 gives just
            // the low value and avoids dividing by zero.
            for (uint64_t i = 0; i < n; ++i)
                s.values.push_back(n == 1 ? lo : float(double(lo) + (double(hi) - double(lo)) * double(i) / double(n - 1)));
        } else {
            throw UsageError(what + ": expected V, V1,V2,..., LOW:HIGH:COUNT or LOW:HIGH, got '" + text + "'");
        }
        // Checking after every part means the list can overshoot by no more than one part before
        // it is refused.
        if (s.values.size() > sweep_max_values)
            throw UsageError(what + ": more than " + std::to_string(sweep_max_values) + " values");
    }
    return s;
}

std::vector<int> parse_whole_sweep(const std::string &text, const std::string &what, int min, int max) {
    const auto whole = [&](const std::string &t) {
        const double v = number_in(t, what);
        if (v != std::floor(v) || v < min || v > max)
            throw UsageError(what + ": '" + t + "' is not a whole number " + std::to_string(min) + ".." +
                             std::to_string(max));
        return int(v);
    };
    std::vector<int> out;
    for (const auto &part : split_all(text, ',')) {
        const auto f = split_all(part, ':');
        if (f.size() == 1) {
            out.push_back(whole(f[0]));
        } else if (f.size() == 2 || f.size() == 3) {
            const int first = whole(f[0]), last = whole(f[1]);
            const double step = f.size() == 3 ? number_in(f[2], what + " step") : 1.0;
            // The upper bound keeps the step small relative to the range: for 0..127 it may be
            // 128, which already yields FIRST alone.
            if (step != std::floor(step) || step < 1 || step > max - min + 1)
                throw UsageError(what + ": the step in '" + part + "' must be a whole number from 1");
            if (last < first)
                throw UsageError(what + ": '" + part + "' runs backwards (FIRST:LAST:STEP with FIRST <= LAST)");
            // LAST is included only when a step lands on it: 60:67:3 gives 60, 63, 66.
            for (int v = first; v <= last; v += int(step)) out.push_back(v);
        } else {
            throw UsageError(what + ": expected V, V1,V2,... or FIRST:LAST[:STEP], got '" + text + "'");
        }
        if (out.size() > whole_sweep_max_values)
            throw UsageError(what + ": more than " + std::to_string(whole_sweep_max_values) + " values");
    }
    return out;
}

std::pair<std::string, Sweep> named_sweep(const std::string &text, const char *option) {
    // Only the first '=' separates; a later one stays in the values and is refused there as part
    // of a number.
    const auto at = text.find('=');
    if (at == std::string::npos || at == 0)
        throw UsageError(std::string(option) + ": expected NAME=VALUES, got '" + text + "'");
    const std::string name = text.substr(0, at);
    return {name, parse_sweep(text.substr(at + 1), std::string(option) + " " + name)};
}

}  // namespace torvu::host
