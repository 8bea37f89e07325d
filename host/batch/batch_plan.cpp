/*
 * Plans a batch of renders. Jobs come from JSON text through parse_jobs or from sweeps through
 * generate_jobs, and both give the same kind of list, numbered from 0. On that list
 * check_output_names refuses clashing file names, and check_midi_inputs records what each MIDI
 * file was, which read_planned_midi compares before it hands over the bytes; so the check must run
 * before such a read. job_settings describes a job as JSON, and manifest_line_matches compares an
 * earlier line with that to tell whether a finished render still stands.
 */
#include "batch_plan.h"
#include "sha256.h"

#include <common/decibels.h>
#include <common/file_format.h>
#include <common/text_out.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <common/wide_path.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace torvu::host {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// One setting's sweep can fill a whole batch, and no more.
static_assert(sweep_max_values == batch_max_jobs);

namespace {

// ------------------------------------------------------------ strict JSON

constexpr size_t max_depth = 16;

// Builds the document like nlohmann's own parser, but refuses a key that
// appears twice in one object (which the plain parser would let the last
// one win), nests at most max_depth deep, and names where it stopped.
class StrictBuilder : public nlohmann::json_sax<json> {
public:
    json root;
    // Keeps the first problem found: fail() does not overwrite an earlier text, and the false it
    // returns stops the parser. Empty means the document was read whole.
    std::string error;
    bool syntax = false;  // the error is in the JSON syntax itself

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t &) override {
        if (!std::isfinite(v)) return fail(where() + "a number beyond the range of a double");
        return put(v);
    }
    bool string(string_t &v) override { return put(v); }
    bool binary(binary_t &) override { return fail(where() + "binary data"); }
    bool start_object(std::size_t) override { return open(json::object()); }
    // Called only inside an open object, so stack_.back() is that object. The level's old key is
    // cleared before the check, so that the message places the error at the object and not at the
    // member read before it.
    bool key(string_t &k) override {
        json &obj = *stack_.back();
        path_.back().clear();
        if (obj.contains(k)) return fail(where() + "the key " + quoted_text(k) + " appears twice");
        // The value arrives in a later callback; place() stores it under this key.
        key_ = k;
        path_.back() = k;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &ex) override {
        std::string m = ex.what();
        // "[json.exception.parse_error.101] parse error at line 2, ...": keep the words.
        if (const auto at = m.find("] "); m.rfind("[json.", 0) == 0 && at != std::string::npos)
            m = m.substr(at + 2);
        // "...; last read: '<the text read>'" can be a whole 60 MB string.
        const std::string last = "; last read: ";
        if (const auto at = m.find(last); at != std::string::npos)
            m = m.substr(0, at + last.size()) + shortened(std::string_view(m).substr(at + last.size()), 80);
        else
            m = shortened(m, 400);
        // Only an error that arrives first marks the text as bad syntax. parse_jobs uses the flag
        // to choose between BatchFileError and BatchSpecError.
        if (error.empty()) syntax = true;
        return fail(m);
    }

private:
    // The open containers, outermost first, as pointers into root. They stay valid because a
    // container gets no new member while one of its children is still open, so no array moves its
    // elements under a pointer in use.
    std::vector<json *> stack_;
    std::vector<std::string> path_;  // key or index at each open level
    std::string key_;

    bool fail(std::string m) {
        if (error.empty()) error = std::move(m);
        return false;
    }
    // Builds the place from the outside in, one step for each open level. While the value of
    // "note" in the third job is read, the levels are "jobs", index 2 and "note", which gives "at
    // jobs[2].note: ".
    std::string where() const {
        std::string w;
        for (size_t i = 0; i < path_.size(); ++i) {
            const json &c = *stack_[i];
            // An open array's last element is the one being read, unless
            // the array itself is the innermost level.
            const size_t at = i + 1 < path_.size() ? c.size() - 1 : c.size();
            if (c.is_array()) w.append("[").append(std::to_string(at)).append("]");
            else if (!path_[i].empty()) w += (w.empty() ? "" : ".") + key_text(path_[i]);
        }
        return w.empty() ? std::string() : "at " + w + ": ";
    }
    // A key as a place in the file: a plain word as it is, anything else quoted.
    static std::string key_text(const std::string &k) {
        const bool plain = k.size() <= 64 && std::all_of(k.begin(), k.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        });
        return plain ? k : quoted_text(k, 64);
    }
    // Puts a value where the parser stands: at the root, at the end of the open array, or under
    // the last key of the open object. It returns the stored element, not the argument, because
    // open() keeps that address.
    json *place(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json &c = *stack_.back();
        if (c.is_array()) {
            c.push_back(std::move(v));
            return &c.back();
        }
        c[key_] = std::move(v);
        return &c[key_];
    }
    bool put(json v) {
        place(std::move(v));
        return true;
    }
    // The depth is tested before anything is stored, so the sixteenth nested container is accepted
    // and the seventeenth refused. stack_ and path_ grow and shrink together, which where() relies
    // on when it indexes both.
    bool open(json v) {
        if (stack_.size() >= max_depth)
            return fail(where() + "nested more than " + std::to_string(max_depth) + " levels deep");
        stack_.push_back(place(std::move(v)));
        path_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        path_.pop_back();
        return true;
    }
};

// A value for a message: its JSON text, cut short when long (between two
// characters, not inside one).
std::string shown(const json &v) {
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw, so that building
    // an error message cannot fail over the text it reports.
    std::string t = v.dump(-1, ' ', false, json::error_handler_t::replace);
    if (t.size() > 40) {
        // 37 bytes and the three dots make 40 at most. A byte of the form 10xxxxxx continues a
        // character, so the cut moves back to the start of that character.
        size_t at = 37;
        while (at > 0 && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80) --at;
        t = t.substr(0, at) + "...";
    }
    return t;
}

// ---------------------------------------------------------- job fields

struct Fields {
    // What one job or the defaults object gave. An empty optional means the key was absent, so
    // parse_jobs can tell a missing value from one that equals the built-in default.
    std::optional<std::string> name, midi;
    // Filled by "note" as a list of one and by "notes" as given, so later code handles a single
    // form.
    std::optional<std::vector<uint8_t>> notes;
    std::optional<uint8_t> velocity;
    std::optional<double> seconds, normalize;
    std::vector<std::pair<std::string, float>> params, mods;
};

// Shown when a key is refused; it has to name the same keys that read_fields has branches for.
const char *const job_keys = "name, note, notes, midi, velocity, seconds, params, mods, normalize";

std::optional<int64_t> whole_number(const json &v) {
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) return std::nullopt;  // beyond int64: out of every range here
    // A float counts when it has no fraction: 60.0 is taken as 60, 60.5 is refused. The bound lies
    // just under 2^53, up to which a double holds every whole number exactly, so the conversion
    // loses nothing.
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d == std::floor(d) && std::fabs(d) < 9e15) return int64_t(d);
    }
    return std::nullopt;
}

// Returns a number within lo..hi or throws with the place, the key and the value found. Callers
// narrow the result to uint8_t without another check, so the range they pass must fit one.
int64_t whole_in(const json &v, const std::string &where, const char *key, int64_t lo, int64_t hi) {
    const auto n = whole_number(v);
    if (!v.is_number() || !n || *n < lo || *n > hi)
        throw BatchSpecError(where + ": \"" + key + "\" must be a whole number " + std::to_string(lo) +
                             ".." + std::to_string(hi) + ", not " + shown(v));
    return *n;
}

// Turns an object of numbers into name and value pairs. nlohmann::json keeps an object's members
// sorted by key, so the pairs come out in name order, not in the order of the file.
std::vector<std::pair<std::string, float>> named_values(const json &v, const std::string &where,
                                                        const char *key) {
    if (!v.is_object())
        throw BatchSpecError(where + ": \"" + key + "\" must be an object of NAME: number, not " + shown(v));
    // Refused before any name is looked at: a file may hold 200,000 of them.
    if (v.size() > batch_max_named)
        throw BatchSpecError(where + ": \"" + key + "\" sets " + std::to_string(v.size()) + " names; at most " +
                             std::to_string(batch_max_named) + " (no plugin has more " +
                             (std::string(key) == "mods" ? "modulation inputs" : "parameters") + ")");
    std::vector<std::pair<std::string, float>> out;
    out.reserve(v.size());
    for (const auto &[name, x] : v.items()) {
        if (name.empty() || name.size() > 256)
            throw BatchSpecError(where + ": \"" + key + "\" has a name of " + std::to_string(name.size()) +
                                 " bytes (1..256)");
        // A plugin's names are C strings: none holds NUL.
        if (name.find('\0') != std::string::npos)
            throw BatchSpecError(where + ": \"" + key + "\" has a name holding NUL, " + quoted_text(name) +
                                 ", which no plugin's name can hold");
        // Compared as a double, before the conversion: 1e39 is a valid double but lies beyond the
        // largest float, about 3.4e38, and is refused here instead of being converted.
        if (!x.is_number() || std::fabs(x.get<double>()) > double(std::numeric_limits<float>::max()))
            throw BatchSpecError(where + ": \"" + key + "\"." + quoted_text(name) + " must be a number within the "
                                 "range of a 32-bit float, not " + shown(x));
        out.emplace_back(name, float(x.get<double>()));
    }
    return out;
}

// Reads one job or the defaults object into Fields, checking each value as it meets it. Conflicts
// between keys are looked for after the loop, when all of them have been seen. `where` only labels
// the messages.
Fields read_fields(const json &o, const std::string &where, bool is_defaults) {
    if (!o.is_object()) throw BatchSpecError(where + " must be an object, not " + shown(o));
    Fields f;
    for (const auto &[key, v] : o.items()) {
        // In defaults "name" falls through to the unknown key error, since a shared name would
        // give all jobs the same output file.
        if (key == "name" && !is_defaults) {
            if (!v.is_string()) throw BatchSpecError(where + ": \"name\" must be a string, not " + shown(v));
            f.name = v.get<std::string>();
        } else if (key == "note") {
            f.notes = std::vector<uint8_t>{uint8_t(whole_in(v, where, "note", 0, 127))};
        } else if (key == "notes") {
            if (!v.is_array() || v.empty() || v.size() > batch_max_chord)
                throw BatchSpecError(where + ": \"notes\" must be a list of 1.." +
                                     std::to_string(batch_max_chord) + " notes, not " + shown(v));
            std::vector<uint8_t> ns;
            // Each note goes through the same range check as a single "note", so the narrowing to
            // uint8_t keeps its value. Repeated notes are kept as given.
            for (const auto &n : v) ns.push_back(uint8_t(whole_in(n, where, "notes", 0, 127)));
            f.notes = ns;
        } else if (key == "midi") {
            // A NUL is refused because the name is later opened as a C string, which would end
            // there and could name another file.
            if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > 4096 ||
                v.get<std::string>().find('\0') != std::string::npos)
                throw BatchSpecError(where + ": \"midi\" must be a file name, not " + shown(v));
            f.midi = v.get<std::string>();
        } else if (key == "velocity") {
            f.velocity = uint8_t(whole_in(v, where, "velocity", 1, 127));
        } else if (key == "seconds") {
            if (!v.is_number() || !(v.get<double>() >= 0.001 && v.get<double>() <= batch_max_seconds))
                throw BatchSpecError(where + ": \"seconds\" must be a number 0.001.." +
                                     std::to_string(int(batch_max_seconds)) + ", not " + shown(v));
            f.seconds = v.get<double>();
        } else if (key == "normalize") {
            // The limits of --normalize: a level at or below full scale.
            if (!v.is_number() || !(v.get<double>() >= min_normalize_dbfs && v.get<double>() <= 0.0))
                throw BatchSpecError(where + ": \"normalize\" must be a level in dBFS from " +
                                     std::to_string(int(min_normalize_dbfs)) + " to 0, not " + shown(v));
            f.normalize = v.get<double>();
        } else if (key == "params") {
            f.params = named_values(v, where, "params");
        } else if (key == "mods") {
            f.mods = named_values(v, where, "mods");
        } else {
            throw BatchSpecError(where + ": unknown key " + quoted_text(key) + " (" +
                                 (is_defaults ? "defaults take " : "a job takes ") + job_keys +
                                 (is_defaults ? " but name" : "") + ")");
        }
    }
    // The object itself is asked, since both keys fill f.notes and the field cannot tell which of
    // them was given.
    if (o.contains("note") && o.contains("notes"))
        throw BatchSpecError(where + ": give \"note\" or \"notes\", not both");
    if (f.midi && f.notes) throw BatchSpecError(where + ": give notes or \"midi\", not both");
    return f;
}

// Merges `over` over `base`: settings of the same name are replaced in
// place, the others added in their order. Names do not repeat within
// either (the reader refuses a repeated key), so a table of base's names
// finds each in constant time.
void merge_named(std::vector<std::pair<std::string, float>> &base,
                 const std::vector<std::pair<std::string, float>> &over) {
    // With base {a: 1, b: 2} and over {b: 3, c: 4} the result is {a: 1, b: 3, c: 4}. If either
    // side is empty there is nothing to match, and the table below is not built.
    if (over.empty()) return;
    if (base.empty()) {
        base = over;
        return;
    }
    // Room for all first, so that no name moves under the views kept of it.
    base.reserve(base.size() + over.size());
    std::unordered_map<std::string_view, size_t> at;
    at.reserve(base.size());
    for (size_t i = 0; i < base.size(); ++i) at.emplace(base[i].first, i);
    // Names pushed here are not entered in the table; that suffices because `over` holds each name
    // once.
    for (const auto &p : over) {
        if (const auto it = at.find(p.first); it != at.end()) base[it->second].second = p.second;
        else base.push_back(p);
    }
}

// A leading slash or backslash, or a colon as second character as in "C:", makes a path absolute
// on every platform. Such a path is returned unchanged, as is any path when dir is empty;
// otherwise "songs" and "a.mid" give "songs/a.mid".
std::string join_path(const std::string &dir, const std::string &file) {
    const bool absolute = !file.empty() && (file[0] == '/' || file[0] == '\\' ||
                                            (file.size() > 1 && file[1] == ':'));
    if (dir.empty() || absolute) return file;
    return dir.back() == '/' ? dir + file : dir + "/" + file;
}

// ------------------------------------------------------------ names

std::string shortest(float v) {
    char buf[32];
    // Without a precision, to_chars writes the fewest digits that read back as the same float, so
    // 0.1f becomes "0.1". It writes no terminating NUL, hence the string is built up to r.ptr.
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// A setting's name and value as they go into a file name.
std::string name_part(const std::string &name, float v) {
    std::string s;
    // Anything but letters, digits and '-' becomes '_', so "filter cutoff" at 0.5 gives
    // "filter_cutoff0.5". Two names can end up alike here; the job number at the front of the file
    // name keeps the files apart.
    for (char c : name) s += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    return s + shortest(v);
}

// ------------------------------------------------------------ random draws

uint64_t mix64(uint64_t z) {
    // Each step can be undone: a number xored with its own right shift, or multiplied by an odd
    // constant modulo 2^64. Different inputs therefore give different outputs. The unsigned
    // arithmetic wraps by definition, so overflow is no concern.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// One job's draws: a SplitMix64 sequence started from the seed and the job
// index alone. Integer arithmetic and one exact scaling, so every platform
// draws the same values.
class JobStream {
public:
    // Seed and index are mixed apart before they are joined, so that neighbouring seeds or indexes
    // do not start from neighbouring states.
    JobStream(uint64_t seed, uint64_t index) : state_(mix64(seed) ^ mix64(index + 0x632be59bd9b4e019ULL)) {}
    // The top 53 bits fill a double's precision exactly; scaling by 2^-53 then needs no rounding,
    // and the largest result is 1 - 2^-53.
    double unit() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    // With n = 4 a draw of 0.8 gives 3.2 and so index 3; the min holds the result to the last
    // index. n must be at least 1, because there is no element to pick from an empty list.
    size_t pick(size_t n) { return std::min(size_t(unit() * double(n)), n - 1); }

private:
    uint64_t next() { return mix64(state_ += 0x9e3779b97f4a7c15ULL); }
    uint64_t state_;
};

float draw(JobStream &r, const Sweep &s) {
    if (s.range) {
        // low may be above high: from 10 to 2 a draw of 0.25 gives 8. The sum is formed in double
        // and rounded to float once.
        const float v = float(double(s.low) + (double(s.high) - double(s.low)) * r.unit());
        // Rounding must not carry the value past an end. std::clamp needs its lower bound first,
        // hence the min and max for a range that runs downwards.
        return std::clamp(v, std::min(s.low, s.high), std::max(s.low, s.high));
    }
    return s.values[r.pick(s.values.size())];
}

// A number for a message, to 6 digits.
std::string number_text(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

using Fault = BatchSweepError::Fault;

// A parameter's or modulation input's sweep, as the generator names it.
std::string setting_of(bool mod, const std::string &name) {
    return (mod ? "modulation input " : "parameter ") + name;
}

// Carries the setting's kind and name as fields next to the message, so a catcher need not take
// them out of the text.
BatchSweepError setting_error(Fault fault, bool mod, const std::string &name, const std::string &message) {
    BatchSweepError e(fault, message);
    e.mod = mod;
    e.name = name;
    return e;
}

// padded(7, 5) gives "00007". A number that is already wider is left whole, since the count of
// zeros stops at 0.
std::string padded(uint64_t i, int width) {
    std::string s = std::to_string(i);
    return std::string(size_t(std::max<int>(0, width - int(s.size()))), '0') + s;
}

}  // namespace

// ---------------------------------------------------------------- files

std::vector<BatchJob> parse_jobs(const std::string &text, const std::string &base_dir) {
    StrictBuilder b;
    // The two flags make the parser refuse text after the document and refuse comments. Its return
    // value is not needed, because each callback that stops it leaves a text in b.error.
    json::sax_parse(text, &b, json::input_format_t::json, true, false);
    if (!b.error.empty() && b.syntax) throw BatchFileError("not a valid JSON file: " + b.error);
    if (!b.error.empty()) throw BatchSpecError(b.error);
    const json &doc = b.root;
    // The top may be the list itself or an object holding "jobs" and perhaps "defaults"; from here
    // on both forms are read through this pointer into b.root.
    const json *list = &doc;
    Fields defaults;
    if (doc.is_object()) {
        for (const auto &[key, v] : doc.items())
            if (key != "jobs" && key != "defaults")
                throw BatchSpecError("unknown key " + quoted_text(key) + " at the top (a jobs file holds \"jobs\" "
                                     "and \"defaults\")");
        // Tested before the lookup, because operator[] on a const json must not be given a key
        // that is absent.
        if (!doc.contains("jobs")) throw BatchSpecError("no \"jobs\" list at the top");
        list = &doc["jobs"];
        if (doc.contains("defaults")) defaults = read_fields(doc["defaults"], "defaults", true);
    }
    if (!list->is_array()) throw BatchSpecError("\"jobs\" must be a list of jobs, not " + shown(*list));
    if (list->empty()) throw BatchSpecError("the jobs file lists no jobs");
    if (list->size() > batch_max_jobs)
        throw BatchSpecError("the jobs file lists " + std::to_string(list->size()) + " jobs; at most " +
                             std::to_string(batch_max_jobs) + " are rendered in one batch");
    std::vector<BatchJob> jobs;
    jobs.reserve(list->size());
    for (size_t i = 0; i < list->size(); ++i) {
        const std::string where = "job " + std::to_string(i);
        const Fields f = read_fields((*list)[i], where, false);
        BatchJob j;
        j.index = i;
        if (!f.name) throw BatchSpecError(where + ": no \"name\" (the output file)");
        j.name = *f.name;
        // What the job itself plays replaces the default as a whole: a job with notes ignores a
        // default MIDI file, and the reverse. The defaults cannot hold both, since read_fields
        // refuses that.
        if (f.notes || f.midi) {
            if (f.notes) j.notes = *f.notes;
            if (f.midi) j.midi = join_path(base_dir, *f.midi);
        } else if (defaults.notes) {
            j.notes = *defaults.notes;
        } else if (defaults.midi) {
            j.midi = join_path(base_dir, *defaults.midi);
        } else {
            throw BatchSpecError(where + ": nothing to play: give \"note\", \"notes\" or \"midi\"");
        }
        // Only values the job gave itself are refused. A velocity or length from the defaults may
        // stand beside a MIDI file, so one defaults object can serve a list that mixes both kinds;
        // job_settings leaves them out for a MIDI job.
        if (!j.midi.empty() && (f.velocity || f.seconds))
            throw BatchSpecError(where + ": \"" + std::string(f.velocity ? "velocity" : "seconds") +
                                 "\" does not apply to a MIDI file, which has its own");
        // The job's value comes first, then the default's, then the built-in one: velocity 100 and
        // 2 seconds.
        j.velocity = f.velocity.value_or(defaults.velocity.value_or(100));
        j.seconds = f.seconds.value_or(defaults.seconds.value_or(2.0));
        j.normalize_dbfs = f.normalize ? f.normalize : defaults.normalize;
        // The defaults go in first and the job's settings are merged over them, so the job's value
        // wins for a name that both set.
        j.params = defaults.params;
        merge_named(j.params, f.params);
        j.mods = defaults.mods;
        merge_named(j.mods, f.mods);
        jobs.push_back(std::move(j));
    }
    return jobs;
}

std::vector<BatchJob> read_jobs_file(const std::string &path) {
    // The pointer closes the file on every way out, including the throws below; for a null pointer
    // the deleter is not called.
    std::unique_ptr<FILE, int (*)(FILE *)> f(open_for_reading(path), std::fclose);
    if (!f) throw BatchFileError("cannot read jobs file " + path + ": " + std::strerror(errno));
    std::string text;
    char buf[1 << 16];
    for (;;) {
        const size_t got = std::fread(buf, 1, sizeof buf, f.get());
        text.append(buf, got);
        // Tested after each piece, so an endless or huge file is given up at most one 64 KiB
        // buffer past the limit instead of being read into memory whole.
        if (text.size() > batch_max_file_bytes)
            throw BatchFileError("jobs file " + path + " is over " +
                                 std::to_string(batch_max_file_bytes >> 20) + " MiB");
        // A short count means the end of the file or an error. The ferror test after the loop
        // tells them apart, so a partly read file is not parsed as if it were complete.
        if (got < sizeof buf) break;
    }
    if (std::ferror(f.get())) throw BatchFileError("cannot read jobs file " + path);
    const auto slash = path.find_last_of("/\\");
    // MIDI paths in the file are relative to its folder: "sets/a.json" gives "sets/". A bare file
    // name gives an empty folder, which leaves them relative to the current directory.
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // The path is put in front and the type kept, so a caller can still tell an unreadable file
    // from one with wrong contents.
    try {
        return parse_jobs(text, dir);
    } catch (const BatchFileError &e) {
        throw BatchFileError(path + ": " + e.what());
    } catch (const BatchSpecError &e) {
        throw BatchSpecError(path + ": " + e.what());
    }
}

// ---------------------------------------------------------------- inputs

InputFile::InputFile(const std::string &path) {
#if defined(_WIN32)
    // No FIFOs here; a device name such as NUL opens at once and fstat
    // shows it as a character device.
    try {
        fd_ = ::_wopen(wide_path(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    } catch (const WideTextError &) {
        // A path that cannot be converted is reported like a failed open, through errno, so the
        // constructor does not let this exception out.
        fd_ = -1;
        errno = EINVAL;
    }
    struct _stat64 st {};
    const bool examined = fd_ >= 0 && ::_fstat64(fd_, &st) == 0;
#else
    // O_NONBLOCK: opening a FIFO with no writer, or a device that waits
    // for a carrier, returns at once instead of waiting forever.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    // The open descriptor is examined, not the path, so the answer is about the very file that
    // will be read even if the name is given to another one meanwhile.
    const bool examined = fd_ >= 0 && ::fstat(fd_, &st) == 0;
#endif
    if (!examined) {
        // Saved before the close below, which may set errno itself.
        error = errno;
        if (fd_ >= 0) {
#if defined(_WIN32)
            ::_close(fd_);
#else
            ::close(fd_);
#endif
        }
        // Marks the object as holding nothing: fd() tells callers so, and the destructor does not
        // close the descriptor a second time.
        fd_ = -1;
        return;
    }
    // On POSIX systems device and inode together identify a file whatever its name, which lets
    // read_planned_midi notice another file under the same path.
    device = uint64_t(st.st_dev);
    inode = uint64_t(st.st_ino);
    const auto mode = st.st_mode;
    regular = (mode & S_IFMT) == S_IFREG;
    if ((mode & S_IFMT) == S_IFDIR) kind = "a folder";
    else if ((mode & S_IFMT) == S_IFCHR) kind = "a character device";
#if !defined(_WIN32)
    else if (S_ISFIFO(mode)) kind = "a FIFO";
    else if (S_ISBLK(mode)) kind = "a block device";
    else if (S_ISSOCK(mode)) kind = "a socket";
#endif
    else if (!regular) kind = "a special file";
#if !defined(_WIN32)
    // Reads of a regular file never wait; the flag is dropped all the same
    // so that the descriptor reads as any other.
    if (regular) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
#endif
}

InputFile::~InputFile() {
    if (fd_ < 0) return;
#if defined(_WIN32)
    ::_close(fd_);
#else
    ::close(fd_);
#endif
}

// Stamps each MIDI job with the digest, device and inode of its file. A file that is open but not
// regular stops the batch at once; one that cannot be opened or read leaves an empty digest, which
// makes read_planned_midi fail for that job alone.
void check_midi_inputs(std::vector<BatchJob> &jobs) {
    struct Found {
        std::string sha256;
        uint64_t device = 0, inode = 0;
    };
    std::unordered_map<std::string, Found> seen;  // by path: each file is opened and read once
    for (auto &j : jobs) {
        if (j.midi.empty()) continue;
        auto it = seen.find(j.midi);
        if (it == seen.end()) {
            Found f;
            InputFile in(j.midi);
            // `regular` says something only once the file is open, so the descriptor is tested
            // first; a missing file passes on to the empty digest.
            if (in.fd() >= 0 && !in.regular)
                throw BatchSpecError("job " + std::to_string(j.index) + ": \"midi\" " + quoted_text(j.midi) + " is " + in.kind +
                                     ", not a regular file");
            FileDigest d;
            // The digest and the identity come from one descriptor, so they describe the same
            // file.
            if (in.fd() >= 0 && digest_fd(in.fd(), d)) {
                f.sha256 = d.sha256;
                f.device = in.device;
                f.inode = in.inode;
            }
            // Failures are stored too, so a file that could not be read has the same outcome for
            // every job that names it.
            it = seen.emplace(j.midi, std::move(f)).first;
        }
        j.midi_sha256 = it->second.sha256;
        j.midi_device = it->second.device;
        j.midi_inode = it->second.inode;
    }
}

// Opens the file anew and returns its bytes only if it is still the one check_midi_inputs saw. The
// cheap tests come first: readable now, readable then, still a regular file, same identity; the
// contents are judged last, by their digest.
std::vector<uint8_t> read_planned_midi(const BatchJob &job, uint64_t max_bytes) {
    const std::string prefix = "cannot read MIDI file " + job.midi + ": ";
    InputFile in(job.midi);
    if (in.fd() < 0)
        throw std::runtime_error(prefix + (in.error == ENOENT ? std::string("no such file") : std::strerror(in.error)));
    if (job.midi_sha256.empty()) throw std::runtime_error(prefix + "it could not be read when the batch began");
    if (!in.regular) throw std::runtime_error(prefix + "it is " + in.kind + " now, not the file the batch began with");
    if (in.device != job.midi_device || in.inode != job.midi_inode)
        throw std::runtime_error(prefix + "another file was put in its place since the batch began");
    std::vector<uint8_t> bytes;
    Sha256 h;
    uint8_t buf[65536];
    for (;;) {
#if defined(_WIN32)
        const int got = ::_read(in.fd(), buf, unsigned(sizeof buf));
#else
        const ssize_t got = ::read(in.fd(), buf, sizeof buf);
#endif
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(prefix + std::strerror(errno));
        if (got == 0) break;
        // Tested before the piece is added, so the vector does not grow beyond max_bytes; a file
        // of exactly that size still passes.
        if (bytes.size() + size_t(got) > max_bytes)
            throw std::runtime_error(prefix + "larger than the " + std::to_string(max_bytes >> 20) +
                                     " MiB a MIDI file may have");
        // The bytes hashed are the bytes returned. Hashing in one pass and reading in another
        // would leave room for a change between the two.
        h.update(buf, size_t(got));
        bytes.insert(bytes.end(), buf, buf + got);
    }
    // Catches a file rewritten in place, which keeps its device and inode and so passes the
    // identity test above.
    if (h.finish_hex() != job.midi_sha256) throw std::runtime_error(prefix + "it changed since the batch began");
    return bytes;
}

// ---------------------------------------------------------------- names

std::string output_name_problem(const std::string &name) {
    // Returns the first problem found as words for a message, or an empty string when the name can
    // be used. Nothing on the disk is looked at.
    if (name.empty()) return "the name is empty";
    if (name.size() > batch_max_name_bytes)
        return "the name is " + std::to_string(name.size()) + " bytes long; at most " +
               std::to_string(batch_max_name_bytes);
    if (name[0] == '/') return "the name is an absolute path; names are relative to the output folder";
    for (const auto &part : split_all(name, '/')) {
        // Has to come first, because part[0] and part.back() below need at least one character.
        if (part.empty()) return "the name has an empty folder part";
        if (part == "." || part == "..") return "the name has a '" + part + "' part; it must stay inside the output folder";
        if (part[0] == '.' || part[0] == ' ') return "a part of the name starts with '" + part.substr(0, 1) + "'";
        if (part.back() == '.' || part.back() == ' ') return "a part of the name ends in '" + part.substr(part.size() - 1) + "'";
        for (unsigned char c : part) {
            // Also catches NUL, which must not reach the next line: strchr finds the terminator of
            // its own list for a zero. The bytes of UTF-8 characters beyond ASCII are 0x80 and up
            // and pass both tests.
            if (c < 0x20 || c == 0x7F) return "the name holds a control character";
            // Windows does not allow these in a file name. Refusing them everywhere lets one jobs
            // file work on each platform, and refusing the backslash leaves '/' as the only
            // separator.
            if (std::strchr("\\:*?\"<>|", c)) return std::string("the name holds '") + char(c) + "'";
        }
    }
    if (container_of(name).empty()) return "the name must end in .wav, .flac, .ogg or .mp3";
    if (name == batch_manifest_name) return "the name is the manifest's";
    return "";
}

std::string container_of(const std::string &name) {
    // Only the usual extension of each container names it here.
    const auto e = file_extension(name);
    const auto c = container_for_path(name);
    return e && c && *e == container_extension(*c) ? *e : "";
}

void check_output_names(const std::vector<BatchJob> &jobs) {
    // Names that differ only in case are one file on some file systems, so "Kick.wav" and
    // "kick.wav" count as the same name here.
    const auto fold = [](std::string s) {
        for (auto &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::map<std::string, const BatchJob *> files;  // folded name -> job
    std::map<std::string, uint64_t> folders;        // folded folder -> first job inside it
    for (const auto &j : jobs) {
        const std::string where = "job " + std::to_string(j.index) + ": \"name\" " + quoted_text(j.name) + ": ";
        if (const std::string p = output_name_problem(j.name); !p.empty()) throw BatchSpecError(where + p);
        const std::string f = fold(j.name);
        if (const auto it = files.find(f); it != files.end()) {
            const BatchJob &other = *it->second;
            throw BatchSpecError(where + "job " + std::to_string(other.index) +
                                 (other.name == j.name ? " writes the same file"
                                                       : " writes " + quoted_text(other.name) +
                                                             ", the same file where case does not count"));
        }
        // This and the test in the loop below cover the two orders in which a file and a folder of
        // one name can arrive. With "a.wav" and "a.wav/b.wav" the second job is refused, whichever
        // comes second.
        if (const auto it = folders.find(f); it != folders.end())
            throw BatchSpecError(where + "it is a folder of job " + std::to_string(it->second) + "'s file");
        files.emplace(f, &j);
        // Visits each folder above the file: "x/y/z.wav" gives "x" and then "x/y". Two jobs may
        // share a folder; emplace then keeps the first job's number for the message.
        for (size_t at = f.find('/'); at != std::string::npos; at = f.find('/', at + 1)) {
            const std::string folder = f.substr(0, at);
            if (const auto it = files.find(folder); it != files.end())
                throw BatchSpecError(where + "its folder is job " + std::to_string(it->second->index) + "'s file");
            folders.emplace(folder, j.index);
        }
    }
}

// ---------------------------------------------------------------- sweeps

std::vector<BatchJob> generate_jobs(const BatchGenerator &g, const std::vector<std::string> &param_names) {
    // Makes either random_count random jobs or, when that is 0, the full grid of all combinations.
    // All faults found throw before the first job is built.
    if (g.notes.empty() || g.velocities.empty()) throw BatchSpecError("no notes or no velocities to render");
    for (const auto *list : {&g.params, &g.mods}) {
        std::set<std::string> seen;
        const bool mod = list == &g.mods;
        for (const auto &[name, sweep] : *list) {
            // Parameters and modulation inputs have a set each, so a name may appear once in both
            // lists.
            if (!seen.insert(name).second)
                throw setting_error(Fault::repeated, mod, name, setting_of(mod, name) + " is given twice");
            if (sweep.range && g.random_count == 0)
                throw setting_error(Fault::range_in_grid, mod, name,
                                    setting_of(mod, name) + ": a range without a count is drawn from only "
                                    "by random jobs; for a grid give LOW:HIGH:COUNT");
        }
    }
    // NaN fails every comparison and would slip through the range test, hence the separate
    // isfinite.
    if (!std::isfinite(g.seconds) || g.seconds < 0.001 || g.seconds > batch_max_seconds) {
        BatchSweepError e(Fault::seconds, "the notes are held for " + number_text(g.seconds) +
                                              " seconds; it must be 0.001.." +
                                              std::to_string(int(batch_max_seconds)));
        e.seconds = g.seconds;
        throw e;
    }
    const std::string ext = "." + g.container;
    std::vector<BatchJob> jobs;

    if (g.random_count > 0) {
        if (g.random_count > batch_max_jobs) {
            BatchSweepError e(Fault::random_count, std::to_string(g.random_count) + " random jobs: at most " +
                                                       std::to_string(batch_max_jobs) + " jobs in one batch");
            e.random_count = g.random_count;
            throw e;
        }
        // Random jobs set the parameters by walking param_names, so a sweep for a name outside
        // that list would be passed over silently if it were not refused here.
        for (const auto &[name, sweep] : g.params)
            if (std::find(param_names.begin(), param_names.end(), name) == param_names.end()) {
                std::string have;
                for (const auto &p : param_names) have += (have.empty() ? "" : ", ") + p;
                BatchSweepError e = setting_error(Fault::unknown_param, false, name,
                                                  setting_of(false, name) + ": the plugin has no such parameter "
                                                  "(it has: " + have + ")");
                e.known = have;
                throw e;
            }
        // Each parameter's sweep, if it has one, found once for all jobs.
        std::vector<const Sweep *> sweep_of(param_names.size(), nullptr);
        {
            // Views and pointers refer to g, which outlives this block; nothing is copied.
            std::unordered_map<std::string_view, const Sweep *> by_name;
            for (const auto &[name, sweep] : g.params) by_name.emplace(name, &sweep);
            for (size_t k = 0; k < param_names.size(); ++k)
                if (const auto it = by_name.find(param_names[k]); it != by_name.end()) sweep_of[k] = it->second;
        }
        // Digits of the highest index, not of the count: 100000 jobs end at 99999 and need 5, one
        // more job needs 6. With equal widths the names sort in job order.
        const int width = int(std::to_string(g.random_count - 1).size());
        for (uint64_t i = 0; i < g.random_count; ++i) {
            // A stream of its own for each index: job 7 draws the same values whether 10 or 1000
            // jobs are asked for, and whichever shard it falls in.
            JobStream r(g.seed, i);
            BatchJob j;
            j.index = i;
            // Set on random jobs only; job_settings writes a seed just where there is one.
            j.seed = g.seed;
            j.seconds = g.seconds;
            // The order of draws is part of the result: note, velocity, the parameters in the
            // order of param_names, then the modulation inputs. Moving a draw would change what an
            // existing seed gives.
            j.notes = {uint8_t(g.notes[r.pick(g.notes.size())])};
            j.velocity = uint8_t(g.velocities[r.pick(g.velocities.size())]);
            // Each parameter takes one draw, swept or not, so adding a sweep does not shift the
            // values of the others. One without a sweep gets a value from 0 to 1; modulation
            // inputs without a sweep are left out of the job.
            for (size_t k = 0; k < param_names.size(); ++k)
                j.params.emplace_back(param_names[k], sweep_of[k] ? draw(r, *sweep_of[k]) : float(r.unit()));
            for (const auto &[name, sweep] : g.mods) j.mods.emplace_back(name, draw(r, sweep));
            j.name = padded(i, std::max(5, width)) + ext;
            jobs.push_back(std::move(j));
        }
        return jobs;
    }

    // The grid: one axis per note, velocity and swept setting, the last fastest.
    std::vector<size_t> sizes{g.notes.size(), g.velocities.size()};
    for (const auto &p : g.params) sizes.push_back(p.second.values.size());
    for (const auto &m : g.mods) sizes.push_back(m.second.values.size());
    uint64_t total = 1;
    // Multiplies the axes while staying within the limit. Dividing the limit avoids an overflowing
    // product: with a limit of 1000 and n = 300 the quotient is 3, so a total of 4 is refused. The
    // test for 0 must come first, as n is the divisor.
    for (size_t n : sizes) {
        if (n == 0) throw BatchSpecError("a sweep has no values");
        if (total > batch_max_jobs / n)
            throw BatchSpecError("the grid holds more than " + std::to_string(batch_max_jobs) + " jobs");
        total *= n;
    }
    const int width = int(std::to_string(total - 1).size());
    // One position per axis, in the order of sizes: note, velocity, parameters, modulation inputs.
    // The loops that read it must keep this order.
    std::vector<size_t> at(sizes.size(), 0);
    for (uint64_t i = 0; i < total; ++i) {
        BatchJob j;
        j.index = i;
        j.seconds = g.seconds;
        j.notes = {uint8_t(g.notes[at[0]])};
        j.velocity = uint8_t(g.velocities[at[1]]);
        // The name starts like "00012_n60_v100"; the number alone makes it unique.
        std::string name = padded(i, std::max(5, width)) + "_n" + std::to_string(j.notes[0]) + "_v" +
                           std::to_string(j.velocity);
        size_t axis = 2;
        for (const auto *list : {&g.params, &g.mods})
            for (const auto &[pname, sweep] : *list) {
                const float v = sweep.values[at[axis++]];
                (list == &g.params ? j.params : j.mods).emplace_back(pname, v);
                // A sweep of one value is the same in every job and tells nothing apart, so it
                // stays out of the name, though the job still sets it.
                if (sweep.values.size() > 1) name.append("_").append(name_part(pname, v));
            }
        j.name = name + ext;
        jobs.push_back(std::move(j));
        // Steps like an odometer, from the last axis back: with sizes {2, 1, 3} the position {0,
        // 0, 2} is followed by {1, 0, 0}. After the last job all axes return to 0, and the count
        // of jobs ends the loop.
        for (size_t k = sizes.size(); k-- > 0;) {
            if (++at[k] < sizes[k]) break;
            at[k] = 0;
        }
    }
    return jobs;
}

// Takes every n-th job by its index: k = 1 of n = 3 gets 1, 4, 7 and so on. Jobs keep their index
// and order, and the shards 0..n-1 share no job and together hold all of them. n must not be 0.
std::vector<BatchJob> shard_of(std::vector<BatchJob> jobs, uint64_t k, uint64_t n) {
    std::vector<BatchJob> out;
    for (auto &j : jobs)
        if (j.index % n == k) out.push_back(std::move(j));
    return out;
}

// ---------------------------------------------------------------- manifest

ojson json_of_float(float v) {
    // JSON has no infinity or NaN, so such a value is written as null.
    if (!std::isfinite(v)) return nullptr;
    // Goes through the shortest text, so that 0.1f is written as 0.1. Widening it directly would
    // give 0.10000000149011612.
    return std::strtod(shortest(v).c_str(), nullptr);
}

// Lists what determines the job's sound and file, in a fixed order of keys. manifest_line_matches
// compares all of it but the index, so a setting added here makes earlier lines that lack it count
// as not matching.
ojson job_settings(const BatchJob &job, const BatchSettings &s, const std::string &midi_sha256) {
    ojson o;
    o["index"] = job.index;
    o["file"] = job.name;
    if (!job.midi.empty()) {
        o["midi"] = job.midi;
        o["midi_sha256"] = midi_sha256;
        o["bend_range"] = json_of_float(s.bend_range);
    } else {
        o["notes"] = job.notes;
        o["velocity"] = job.velocity;
        o["seconds"] = job.seconds;
    }
    // The job's own values by name (the last of a name counts), then every
    // parameter and modulation input in the plugin's order.
    const auto by_name = [](const std::vector<std::pair<std::string, float>> &set) {
        std::unordered_map<std::string_view, float> m;
        m.reserve(set.size());
        for (const auto &[name, v] : set) m[name] = v;
        return m;
    };
    // The tables hold views of the names in `job`, which must stay unchanged while they are used.
    const auto job_params = by_name(job.params), job_mods = by_name(job.mods);
    ojson params = ojson::object(), mods = ojson::object();
    for (const auto &[name, reset] : s.param_resets) {
        // A parameter the job does not set is written with its reset value, and a modulation input
        // below with 0, so that each line is complete by itself.
        const auto it = job_params.find(name);
        params[name] = json_of_float(it != job_params.end() ? it->second : reset);
    }
    for (const auto &name : s.mod_names) {
        const auto it = job_mods.find(name);
        mods[name] = json_of_float(it != job_mods.end() ? it->second : 0.0f);
    }
    o["params"] = params;
    o["mods"] = mods;
    if (job.seed) o["seed"] = *job.seed;
    o["rate"] = json_of_float(s.rate);
    o["block"] = s.block;
    o["voices"] = s.voices;
    o["release_ms"] = s.release_ms;
    const auto optional_number = [](const std::optional<double> &v) { return v ? ojson(*v) : ojson(nullptr); };
    o["note_start"] = s.note_start;
    o["tail"] = optional_number(s.tail_seconds);
    o["gain_db"] = optional_number(s.gain_db);
    // The same choice as in batch_job_request, the job's level before the batch's, so that the
    // line states what was rendered.
    o["normalize_dbfs"] = optional_number(job.normalize_dbfs ? job.normalize_dbfs : s.normalize_dbfs);
    o["format"] = job_format(job, s);
    o["container"] = container_of(job.name);
    o["plugin"] = s.plugin_id;
    o["library_sha256"] = s.library_sha256;
    return o;
}

std::string job_format(const BatchJob &job, const BatchSettings &s) {
    const auto c = container_for_path(job.name);
    // A lossless container without float samples, such as FLAC, gets 24-bit samples when the batch
    // asks for f32. Lossy and unknown containers keep the batch's format.
    if (c && s.format == "f32" && !container_holds_float(*c) && !container_is_lossy(*c)) return "s24";
    return s.format;
}

// True when an earlier line describes a finished render with the same settings, so it need not be
// made again. Keys that only the line has, such as its status, do not count against it.
bool manifest_line_matches(const ojson &line, const ojson &settings) {
    if (!line.is_object()) return false;
    // A silent job rendered as it should; NaN, a failure or a crash is rendered again.
    const std::string status = line.value("status", "");
    if (status != "ok" && status != "silent") return false;
    if (!line.contains("bytes") || !line["bytes"].is_number_unsigned()) return false;
    if (!line.contains("sha256") || !line["sha256"].is_string()) return false;
    for (const auto &[key, v] : settings.items()) {
        // The place in the list does not affect the sound: a job that moved because others were
        // added before it still matches.
        if (key == "index") continue;
        // contains is asked first, because operator[] on a const object must not be given an
        // absent key. A setting the line lacks therefore counts as a difference.
        if (!line.contains(key) || line[key] != v) return false;
    }
    return true;
}

}  // namespace torvu::host
