// The values inside a host's option strings: numbers, NAME=VALUE
// assignments, automation points, controller maps, picture sizes and whole
// counts. Each parser checks what it reads where it reads it (finite, in
// range, representable in the type it is used as) and refuses the rest with
// a UsageError whose message starts with the `option` or `what` it was given
// (zqhost passes the option's flag, "--param", "--automate", ...), so the
// caller decides how the value is named.
//
// Threads:   every function reads only its arguments: any thread, any
//            number at once.
// Real time: no; they allocate and throw.
// Ownership: results own their strings and vectors; nothing refers back to
//            the text parsed.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// A usage error: a value the user gave (inside an option's text, in a jobs
// file, settings that do not fit together) that cannot be used. The message
// says which value and what is wrong with it.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A finite double; values too small for a normal double (which strtod
// reports as a range error too) are kept as the subnormal or zero it gives.
inline double parse_number(const std::string &text, const std::string &what) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s, &end);
    const bool overflow = errno == ERANGE && std::fabs(v) == HUGE_VAL;
    if (text.empty() || end == s || *end != '\0' || overflow || !std::isfinite(v))
        throw UsageError(what + ": '" + text + "' is not a finite number");
    return v;
}

// A value that the plugin receives as a float: finite as a float too.
inline float parse_float(const std::string &text, const std::string &what) {
    const double v = parse_number(text, what);
    if (std::fabs(v) > double(std::numeric_limits<float>::max()))
        throw UsageError(what + ": '" + text + "' is beyond the range of a 32-bit float");
    return static_cast<float>(v);
}

// NAME and VALUE either side of the first `sep`; NAME not empty.
inline std::pair<std::string, std::string> split_once(const std::string &text, char sep,
                                               const std::string &what) {
    const auto at = text.find(sep);
    if (at == std::string::npos || at == 0)
        throw UsageError(what + ": expected NAME" + std::string(1, sep) + "VALUE, got '" + text + "'");
    return {text.substr(0, at), text.substr(at + 1)};
}

// The pieces between every `sep`, empty ones included: one more than there
// are separators.
inline std::vector<std::string> split_all(const std::string &text, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const auto at = text.find(sep, from);
        out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
        if (at == std::string::npos) break;
        from = at + 1;
    }
    return out;
}

struct NamedValue {
    std::string name;
    float value;
};

// NAME=V, V any finite float.
inline NamedValue parse_assignment(const std::string &text, const char *option) {
    const auto [name, value] = split_once(text, '=', option);
    return {name, parse_float(value, std::string(option) + " " + name)};
}

struct NamedAutomation {
    std::string name;
    std::vector<std::pair<double, float>> points;  // (seconds from the start, value)
};

// NAME=T:V,T:V,... with times in seconds, not negative and not decreasing;
// values any finite float.
inline NamedAutomation parse_automation(const std::string &text, const std::string &option) {
    const auto [name, list] = split_once(text, '=', option);
    NamedAutomation a{name, {}};
    for (const auto &point : split_all(list, ',')) {
        const auto tv = split_all(point, ':');
        if (tv.size() != 2)
            throw UsageError(option + " " + name + ": expected TIME:VALUE points separated by commas, got '" +
                             point + "'");
        const double t = parse_number(tv[0], option + " " + name + " time");
        const float v = parse_float(tv[1], option + " " + name + " value");
        if (t < 0) throw UsageError(option + " " + name + ": time " + tv[0] + " is negative");
        if (!a.points.empty() && t < a.points.back().first)
            throw UsageError(option + " " + name + ": times must not go backwards (" + tv[0] + ")");
        a.points.emplace_back(t, v);
    }
    return a;
}

struct NamedControl {
    int number;  // MIDI controller 0..127
    std::string name;
    float low, high;  // the values controller 0 and 127 give
};

// N=NAME or N=NAME:LOW:HIGH (controller 0..127 maps 0 to LOW and 127 to HIGH;
// without them 0 to 1).
inline NamedControl parse_control(const std::string &text, const std::string &option) {
    const auto [num, target] = split_once(text, '=', option);
    const double n = parse_number(num, option + " controller number");
    if (n != std::floor(n) || n < 0 || n > 127)
        throw UsageError(option + ": controller number must be 0..127, got '" + num + "'");
    const auto parts = split_all(target, ':');
    if (parts[0].empty() || (parts.size() != 1 && parts.size() != 3))
        throw UsageError(option + " " + num + ": expected NAME or NAME:LOW:HIGH, got '" + target + "'");
    NamedControl c{int(n), parts[0], 0.0f, 1.0f};
    if (parts.size() == 3) {
        c.low = parse_float(parts[1], option + " " + num + " low");
        c.high = parse_float(parts[2], option + " " + num + " high");
    }
    return c;
}

// WIDTHxHEIGHT in pixels, whole numbers from the given minimum to 8192 each.
inline std::pair<int, int> parse_picture_size(const std::string &text, const std::string &option, int min_width,
                                              int min_height) {
    const auto wh = split_all(text, 'x');
    const double w = wh.size() == 2 ? parse_number(wh[0], option + " width") : 0;
    const double h = wh.size() == 2 ? parse_number(wh[1], option + " height") : 0;
    if (w != std::floor(w) || h != std::floor(h) || w < min_width || h < min_height || w > 8192 || h > 8192)
        throw UsageError(option + " must be WIDTHxHEIGHT, at least " + std::to_string(min_width) + "x" +
                         std::to_string(min_height) + " and at most 8192x8192, not '" + text + "'");
    return {int(w), int(h)};
}

// A whole number in [min, max], written in decimal digits only (no sign, no
// space, no exponent).
inline uint64_t whole_option(const std::string &text, const char *option, uint64_t min, uint64_t max) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(s, &end, 10);
    if (text.empty() || text[0] < '0' || text[0] > '9' || *end != '\0' || errno == ERANGE || v < min ||
        v > max)
        throw UsageError(std::string(option) + " must be a whole number " + std::to_string(min) + ".." +
                         std::to_string(max) + ", not '" + text + "'");
    return v;
}

}  // namespace torvu::host
