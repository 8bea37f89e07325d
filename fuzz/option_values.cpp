// zqhost's option values: the strings of --param/--mod NAME=VALUE,
// --automate NAME=T:V,..., --cc N=NAME[:LOW:HIGH] and --png-size, the
// finite-number check that the number options run before their range, and
// the sweeps of zqhost batch (--param/--mod NAME=VALUES, --notes, and the
// whole counts of --random and --seed).
// The first byte picks the parser, the rest is the text. What a parser
// accepts is checked against an independent reading of the same text, and
// a refusal must be a UsageError naming the option (any other exception
// fails).
#include <options/number_checks.h>
#include <options/option_values.h>
#include <options/sweeps.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using namespace torvu::host;

// Aborting is what makes the fuzzer keep the input as a failure. Since this never returns, code
// after a failed check may rely on that check having held.
[[noreturn]] void fail(const char *what, const std::string &text) {
    std::fprintf(stderr, "option value check failed: %s, for '%s'\n", what, text.c_str());
    std::abort();
}

// Comparing bit patterns tells 0.0 from -0.0, which == would treat as equal.
uint64_t bits_of(double x) {
    uint64_t b;
    std::memcpy(&b, &x, 8);
    return b;
}

// A string shorter than the prefix compares unequal, so a cut-off message counts as not naming the
// option.
bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// A decimal number with nothing around it, read by std::from_chars (not
// strtod, which parse_number uses): every such finite number must be taken
// as exactly this double.
bool plain_decimal(const std::string &text, double &out) {
    const char *end = text.data() + text.size();
    // from_chars skips no leading space and takes no leading plus sign, so such texts count as not
    // plain.
    const auto r = std::from_chars(text.data(), end, out);
    // The end test rejects trailing text ("1.5x" stops at the x), and an overflow such as "1e999"
    // sets ec. The finite test is still needed because from_chars reads "inf" and "nan"
    // successfully.
    return r.ec == std::errc() && r.ptr == end && std::isfinite(out);
}

// The number as parse_number must read it, or a refusal.
void check_number(const std::string &text) {
    // This holds the expected value only when plain is true, so every use of it is guarded by
    // plain.
    double want = 0;
    const bool plain = plain_decimal(text, want);
    double got = 0;
    try {
        got = parse_number(text, "--opt");
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--opt")) fail("a refusal that does not name the option", text);
        // The demand goes one way: a plain number must be accepted, while any other text may be
        // refused or accepted, and if accepted is only held to being finite.
        if (plain) fail("a plain finite number refused", text);
        return;
    }
    if (!std::isfinite(got)) fail("a number that is not finite accepted", text);
    if (plain && bits_of(got) != bits_of(want)) fail("a number read as another value", text);

    // parse_float runs only on text that parse_number has just accepted, so its result can be held
    // against the double.
    try {
        const float f = parse_float(text, "--opt");
        if (!std::isfinite(f)) fail("a float that is not finite accepted", text);
        // The float must be the double rounded once more, not a separate reading of the text.
        if (f != static_cast<float>(got)) fail("a float read as another value", text);
    } catch (const UsageError &) {
        // The only excuse for a refusal here is size: "1e39" is a finite double beyond the largest
        // float and may be refused, but "1e38" must be taken.
        if (std::fabs(got) <= double(std::numeric_limits<float>::max())) fail("a number that fits a float refused", text);
    }
}

void check_assignment(const std::string &text) {
    NamedValue v;
    try {
        v = parse_assignment(text, "--param");
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--param")) fail("a refusal that does not name --param", text);
        return;
    }
    const auto eq = text.find('=');
    // The name ends at the first equals sign, so "a=b=1" could only be name "a" with value text
    // "b=1". The npos test comes first because the substr below needs a real position.
    if (eq == std::string::npos || v.name != text.substr(0, eq) || v.name.empty())
        fail("an assignment read with another name", text);
    if (!std::isfinite(v.value)) fail("a value that is not a finite float accepted", text);
    // This call stands outside the try: if parse_float refuses a value that parse_assignment took,
    // the exception leaves this function instead of passing as an ordinary refusal.
    if (v.value != parse_float(text.substr(eq + 1), "--param")) fail("an assignment read with another value", text);
}

void check_automation(const std::string &text) {
    NamedAutomation a;
    try {
        a = parse_automation(text, "--automate");
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--automate")) fail("a refusal that does not name --automate", text);
        return;
    }
    const auto eq = text.find('=');
    if (eq == std::string::npos || a.name.empty() || a.name != text.substr(0, eq)) fail("automation of another name", text);
    size_t commas = 0;
    // Counting starts after the equals sign, so a comma inside the name adds no point.
    // "x=0:1,2:0.5" has one comma and must give two points.
    for (size_t i = eq + 1; i < text.size(); ++i) commas += text[i] == ',';
    if (a.points.size() != commas + 1) fail("automation with another number of points", text);
    for (size_t i = 0; i < a.points.size(); ++i) {
        const auto [t, v] = a.points[i];
        // The finite test is needed beside the sign test because NaN < 0 is false.
        if (!std::isfinite(t) || t < 0) fail("an automation time that is negative or not finite", text);
        // Equal neighbouring times pass; only a step back in time fails.
        if (i > 0 && t < a.points[i - 1].first) fail("automation times going backwards", text);
        if (!std::isfinite(v)) fail("an automation value that is not a finite float", text);
    }
}

void check_control(const std::string &text) {
    NamedControl c;
    try {
        c = parse_control(text, "--cc");
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--cc")) fail("a refusal that does not name --cc", text);
        return;
    }
    if (c.number < 0 || c.number > 127) fail("a controller number outside 0..127", text);
    // A colon ends the name and starts LOW:HIGH, so a name holding one would mean the text was
    // split in the wrong place.
    if (c.name.empty() || c.name.find(':') != std::string::npos) fail("a controller mapped to a bad name", text);
    if (!std::isfinite(c.low) || !std::isfinite(c.high)) fail("a controller range that is not finite", text);
    const auto eq = text.find('=');
    const std::string target = text.substr(eq + 1);
    // The name must be the whole target or stop right at a colon. For "7=cut:0:1" the name "cut"
    // passes, while "cu" fails because the target does not start with "cu:".
    if (target != c.name && !starts_with(target, c.name + ":")) fail("a controller mapped to another name", text);
}

void check_picture_size(const std::string &text) {
    std::pair<int, int> wh;
    try {
        wh = parse_picture_size(text, "--png-size", 320, 240);
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--png-size")) fail("a refusal that does not name --png-size", text);
        return;
    }
    // The minimum of 320 by 240 is handed to the parser, but 8192 is not, so that upper limit has
    // to come from parse_picture_size itself.
    if (wh.first < 320 || wh.second < 240 || wh.first > 8192 || wh.second > 8192) fail("a picture size out of its limits", text);
}

size_t count_of(const std::string &text, char c) {
    size_t n = 0;
    for (char x : text) n += x == c;
    return n;
}

// A sweep's shape read apart from its numbers: every comma part one value
// or LOW:HIGH:COUNT, or the whole one LOW:HIGH.
bool sweep_shape(const std::string &text, bool &range) {
    // "0:1" is a range, whereas "0:1:5" is a list made of one stepped part. "0:1,2" is neither,
    // because a part with a single colon is allowed only when it is the whole text.
    range = count_of(text, ',') == 0 && count_of(text, ':') == 1;
    if (range) return true;
    for (const auto &part : split_all(text, ','))
        if (count_of(part, ':') != 0 && count_of(part, ':') != 2) return false;
    return true;
}

void check_sweep(const std::string &text) {
    Sweep s;
    try {
        // The label holds both the option and the setting, and a refusal must begin with all of
        // it.
        s = parse_sweep(text, "--param fm");
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--param fm")) fail("a sweep refusal that does not name the setting", text);
        return;
    }
    bool range = false;
    if (!sweep_shape(text, range)) fail("a sweep of another shape accepted", text);
    if (s.range != range) fail("a range read as a list, or a list as a range", text);
    if (range) {
        // A range carries only its two ends, so values must stay empty; the checks on the list
        // below do not apply to it.
        if (!s.values.empty() || !std::isfinite(s.low) || !std::isfinite(s.high)) fail("a range with values or not finite", text);
        return;
    }
    if (s.values.empty() || s.values.size() > sweep_max_values) fail("a sweep with no values or too many", text);
    // The expected length is one for each single value plus the COUNT of each stepped part:
    // "1,0:1:5,3" must give 1 + 5 + 1 = 7 values.
    size_t want = 0;
    for (const auto &part : split_all(text, ',')) {
        if (count_of(part, ':') == 0) {
            ++want;
            continue;
        }
        const auto f = split_all(part, ':');
        // The shape check above leaves only parts with no colon or two, so the third field exists.
        // Converting to size_t relies on the parser having refused negative and non-finite counts.
        want += size_t(std::strtod(f[2].c_str(), nullptr));  // the count, whole and 1.. once accepted
    }
    if (s.values.size() != want) fail("a sweep with another number of values", text);
    for (float v : s.values)
        if (!std::isfinite(v)) fail("a sweep value that is not a finite float", text);
}

void check_whole_sweep(const std::string &text) {
    std::vector<int> notes;
    try {
        notes = parse_whole_sweep(text, "--notes", 0, 127);
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--notes")) fail("a note sweep refusal that does not name --notes", text);
        return;
    }
    // The size limit is tested apart from the note range because a list may repeat notes.
    if (notes.empty() || notes.size() > whole_sweep_max_values) fail("a note sweep with no notes or too many", text);
    for (int n : notes)
        if (n < 0 || n > 127) fail("a note outside 0..127 accepted", text);
    // Only a text without colons has a length that its commas give: "60,64,67" has two commas and
    // three notes. A part with a colon can stand for many notes.
    if (count_of(text, ':') == 0 && notes.size() != count_of(text, ',') + 1)
        fail("a list of notes read with another length", text);
}

void check_whole_option(const std::string &text) {
    // Nineteen digits always fit in 64 bits, so strtoull cannot overflow. Longer digit strings are
    // left out of the exact comparison but still face the range and digits-only checks.
    const bool digits = !text.empty() && text.size() <= 19 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const uint64_t want = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
    uint64_t got = 0;
    try {
        got = whole_option(text, "--random", 1, 1000000);
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--random")) fail("a count refusal that does not name --random", text);
        // A refusal is right for 0 or 1000001 but not for any plain count between 1 and 1000000.
        if (digits && want >= 1 && want <= 1000000) fail("a count in range refused", text);
        return;
    }
    if (got < 1 || got > 1000000) fail("a count out of its range accepted", text);
    // This is stricter than the range: an accepted text may hold no sign, space, point or
    // exponent, even if its value would fit.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        fail("a count with more than digits accepted", text);
    if (digits && got != want) fail("a count read as another number", text);
}

void check_named_sweep(const std::string &text) {
    std::pair<std::string, Sweep> ns;
    try {
        ns = named_sweep(text, "--mod");
    } catch (const UsageError &e) {
        if (!starts_with(e.what(), "--mod")) fail("a named sweep refusal that does not name --mod", text);
        return;
    }
    const auto eq = text.find('=');
    // Only the split at the first equals sign is checked here; check_sweep covers the values.
    if (eq == std::string::npos || ns.first.empty() || ns.first != text.substr(0, eq))
        fail("a sweep of another name", text);
}

// The finite-number check, then CLI11's range check as the number options
// chain them: whatever both let through converts to a finite value in range.
template <class T>
void check_number_option(const std::string &text, T low, T high) {
    // CLI11 validators take the string by reference and may rewrite it, so they work on a copy and
    // the original stays for the failure message.
    std::string s = text;
    // An empty result means the validator passed. This one goes first because NaN is neither below
    // low nor above high, so a range comparison alone need not stop it.
    if (!finite_number()(s).empty()) return;
    if (!CLI::Range(low, high)(s).empty()) return;
    T v{};
    if (!CLI::detail::lexical_cast(s, v)) return;  // the option's own conversion refuses it
    if (!std::isfinite(v) || v < low || v > high) fail("a number option accepted a value out of its range", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An empty input has no byte to pick a parser. A single byte is enough, and tests the empty
    // text.
    if (size == 0 || size > 4096) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (text.find('\0') != std::string::npos) return 0;  // argv strings end at a NUL
    try {
        // Sweeps from 0xC0 up, so that the first eight parsers keep the
        // bytes they had before.
        if (data[0] >= 0xC0) {
            // The 64 byte values from 0xC0 up are shared evenly, 16 to each check; 0xC5, for
            // example, gives 5 % 4 = 1, the whole-number sweep.
            switch ((data[0] - 0xC0) % 4) {
            case 0: check_sweep(text); break;
            case 1: check_whole_sweep(text); break;
            case 2: check_whole_option(text); break;
            default: check_named_sweep(text); break;
            }
            return 0;
        }
        // Only bytes below 0xC0 get here, 24 for each case; 0x0A gives 10 % 8 = 2, the automation
        // parser.
        switch (data[0] % 8) {
        case 0: check_number(text); break;
        case 1: check_assignment(text); break;
        case 2: check_automation(text); break;
        case 3: check_control(text); break;
        case 4: check_picture_size(text); break;
        case 5: check_number_option<float>(text, 1000.0f, 768000.0f); break;
        case 6: check_number_option<double>(text, 0.001, 3600.0); break;
        default: check_number_option<float>(text, 0.0f, 48.0f); break;
        }
    } catch (const std::exception &e) {
        // The checks handle UsageError around their first parser call, so what arrives here is an
        // exception they did not expect.
        std::fprintf(stderr, "option value check failed: %s escaped, for '%s'\n", e.what(), text.c_str());
        std::abort();
    }
    return 0;
}
