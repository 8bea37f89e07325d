// Writing plugin-supplied strings and floats to the terminal and to JSON,
// for zqhost's reports and the validator's alike.
//
// Names, ids and authors come from the library being inspected, so they are
// outside input: a terminal must not receive their control characters, and
// JSON must receive valid, escaped UTF-8 whatever bytes they hold.
//
// Contracts, for every function here:
//   Thread: any; each reads only its arguments.
//   Real-time: no: all but utf8_sequence_length allocate.
//   Ownership and lifetime: a string_view argument is read during the call
//     only; every result is a new string.
//   Units and ranges: the strings may hold any bytes; what json_string and
//     printable give is well-formed UTF-8. Numbers are written with the C
//     library's printf, whose decimal point is the C locale's "." unless
//     the program changes LC_NUMERIC.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace torvu::host {

// Length of the well-formed UTF-8 sequence at s[i], or 0 if it is not one;
// `i` must be below s.size().
inline size_t utf8_sequence_length(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n = 0;
    unsigned min = 0, cp = 0;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000, cp = c & 0x07;
    else return 0;
    if (s.size() - i < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// A JSON string literal, quotes included. Control characters are escaped;
// bytes that are not well-formed UTF-8 become U+FFFD.
inline std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            }
            }
            ++i;
        } else if (size_t n = utf8_sequence_length(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
    return out;
}

// A string safe to print on a terminal: control characters, DEL and bytes
// that are not well-formed UTF-8 are shown as \xNN.
inline std::string printable(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = (c < 0x20 || c == 0x7F) ? 0 : utf8_sequence_length(s, i);
        // C1 control characters (U+0080..U+009F) are terminal controls too.
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) n = 0;
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
            ++i;
        }
    }
    return out;
}

// "1" -> "1.0", "-0" -> "-0.0": many JSON readers take a number without a
// fraction or exponent for an integer, which loses the sign of -0.
inline std::string with_fraction(std::string number) {
    if (number.find_first_of(".eE") == std::string::npos) number += ".0";
    return number;
}

// A float as a JSON number that reads back as the same float; NaN and the
// infinities, which JSON cannot hold, become null.
inline std::string json_float(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return with_fraction(buf);
}

// A double as a JSON number of 17 significant digits, which reads back as
// the same double; null when not finite. A whole number is written without
// a fraction ("8000"), for values whose reader needs no sign of zero.
inline std::string json_number(double v) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The same, always with a fraction or an exponent ("8000.0", "-0.0").
inline std::string json_double(double v) {
    return std::isfinite(v) ? with_fraction(json_number(v)) : "null";
}

// A float for people: shortest of %g up to 9 digits that reads back exactly.
inline std::string readable_float(float v) {
    char buf[32];
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
        if (std::isnan(v) || std::strtof(buf, nullptr) == v) break;
    }
    return buf;
}

// A count with thousands separators: 1234567 -> "1,234,567".
inline std::string grouped(long long n) {
    const std::string digits = std::to_string(n < 0 ? -(n + 1) + 1ULL : static_cast<unsigned long long>(n));
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return n < 0 ? "-" + out : out;
}

namespace text_out_detail {
// printable() of the first `max_chars` characters of `s` (a UTF-8 sequence
// or one escaped byte each), in quotes with '"' and '\' escaped when
// `quote`; "…" and the whole size in bytes when it is cut.
inline std::string cut(std::string_view s, size_t max_chars, bool quote) {
    std::string out = quote ? "\"" : "";
    size_t chars = 0, i = 0;
    for (; i < s.size() && chars < max_chars; ++chars) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = (c < 0x20 || c == 0x7F) ? 0 : utf8_sequence_length(s, i);
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) n = 0;
        if (quote && (c == '"' || c == '\\')) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (n) {
            out.append(s.substr(i, n));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
        i += n ? n : 1;
    }
    const bool whole = i == s.size();
    if (!whole) out += "\xE2\x80\xA6";  // …
    if (quote) out += '"';
    if (!whole) out += " (" + grouped(static_cast<long long>(s.size())) + " bytes)";
    return out;
}
}  // namespace text_out_detail

// Text from a user's file, for a message: as printable() shows it, with
// '"' and '\' escaped as well, in double quotes; past `max_chars`
// characters it is cut and its whole size given: "abc…" (60,000,000 bytes).
// A name holding NUL, or one of 60 MB, so stays one short line.
inline std::string quoted_text(std::string_view s, size_t max_chars = 200) {
    return text_out_detail::cut(s, max_chars, true);
}

// The same without quotes, for a message that holds a user's text among
// its own words (a JSON parser's "last read: ...").
inline std::string shortened(std::string_view s, size_t max_chars = 200) {
    return text_out_detail::cut(s, max_chars, false);
}

}  // namespace torvu::host
