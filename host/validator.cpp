// The validator's checks. See validator.h for what it promises; the notes
// here are about how each check drives the plugin.
//
// Output buffers. Every process_replace call writes into a buffer that is
// one allocation holding a guard area, the 2 * n floats of the block and a
// second guard area. The block is pre-filled with a tagged quiet NaN whose
// payload no arithmetic produces; a survivor of the tag is a sample the
// plugin did not write. The guards hold a second tag; a changed guard is a
// write outside the block. A plugin that writes a little past its block thus
// writes into memory the validator owns and can report, instead of into
// someone else's. Only `render.writes_all` and `render.no_overrun` report
// these; the other checks leave unwritten samples out of their comparisons
// so that one fault fails one check.
#include "validator.h"

#include "plugin_library.h"
#include "text_out.h"

#include <zq_plugin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace torvu::host {

namespace {

// |x| above this is reported by `render.bounded`: 24 dB over full scale,
// far more than a voice needs. Only a warning: a voice with resonant
// filters and power shapers can legitimately get much louder at extreme
// settings (the oscillator voice peaks near 1e6 with low damping and a
// high shaper exponent, inside its unit ranges), which a host has to know
// but which is not a broken contract. NaN and infinity are errors
// (`render.finite`).
constexpr float kOutputBound = 16.0f;

constexpr uint32_t kUnwrittenTag = 0x7FD1CE5Au;  // quiet NaN, payload 0x51CE5A
constexpr uint32_t kGuardTag = 0x7FC0FFEEu;      // quiet NaN, payload 0x00FFEE
constexpr size_t kGuardFloats = 256;             // per side: room for 128 frames of overrun

// Copies the float's bits with memcpy, the defined way in C++ to see them. The tags and the render
// comparisons need bits because a NaN never equals itself and -0.0 == 0.0, so comparing floats
// would miss both cases.
uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
// The inverse of bits_of. Filling a buffer with float_of(tag) and testing it with bits_of is how a
// block's untouched samples and guards are recognised.
float float_of(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Nine significant digits are enough to read a float back exactly, so two samples that differ in
// their last bit also print differently: 0.1f gives 0.100000001. A NaN is shown with its bits,
// since the payload may be what tells two of them apart.
std::string fmt_float(float x) {
    if (std::isnan(x)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "nan(0x%08x)", bits_of(x));
        return buf;
    }
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(x));
    return buf;
}

// Fixed-point text with `prec` decimals: fmt_num(208.333, 1) gives "208.3" and fmt_num(44100, 0)
// gives "44100".
std::string fmt_num(double x, int prec = 3) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", prec, x);
    return buf;
}

// JSON has no way to write NaN or infinity, so those become null and the document stays parseable.
// Seventeen significant digits let a reader recover the same double.
std::string json_number(double x) {
    if (!std::isfinite(x)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

// `items` with `sep` between them; past the first `max`, the rest as
// sep + "...".
std::string join(const std::vector<std::string> &items, const char *sep,
                 size_t max = std::numeric_limits<size_t>::max()) {
    // With 12 items, a `max` of 10 and ", " between them, this gives ten items followed by ",
    // ...". An empty list gives an empty string, and exactly `max` items get no dots.
    std::string out;
    for (size_t i = 0; i < items.size() && i < max; ++i) out += (i ? sep : "") + items[i];
    if (items.size() > max) out += std::string(sep) + "...";
    return out;
}

// A bounded copy of a C string from the plugin.
std::string read_cstr(const char *s) {
    if (!s) return {};
    std::string out;
    // The cap of 4096 characters stops the copy on a string without a terminator near its start. A
    // null pointer gives an empty string, so a caller that must tell null from empty has to test
    // the pointer itself.
    for (size_t i = 0; i < 4096 && s[i]; ++i) out += s[i];
    return out;
}

// splitmix64: the same numbers on every platform and standard library.
class Rng {
public:
    // The whole state is one 64-bit word, so an Rng built from the same seed repeats the same
    // draws. Adding, removing or reordering draws in a check shifts every later draw from that
    // generator and changes what an old seed replays.
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double's mantissa holds, and scales them by 2^-53, which
    // gives an evenly spaced value in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    // The draw is narrowed to float first, which can round a value just below 1 up to 1, so treat
    // both `lo` and `hi` as possible results.
    float range(float lo, float hi) { return lo + static_cast<float>(uniform()) * (hi - lo); }
    // Gives 0 to n - 1. For n = 0 it returns 0 without drawing, so the generator does not advance.
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }

private:
    uint64_t s_;
};

// FNV-1a over the name's bytes. std::hash may differ between standard libraries, which would make
// one seed draw different settings on different platforms.
uint64_t name_hash(const std::string &s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// --- check table ----------------------------------------------------------

const std::vector<CheckInfo> &check_table() {
    using L = CheckLevel;
    // Run::go walks this list from top to bottom, so its order is the run order and the report's
    // order. Each name also needs its branch in Run::run_check: a name without one ends in a
    // logic_error there, which go reports as a problem of that check. As a function-local static
    // the list is built once, on first use.
    static const std::vector<CheckInfo> t = {
        {"entry.bind_now", L::error, "the library loads with every symbol bound at load time"},
        {"entry.index0", L::error, "zq_plugin_init(0) gives a descriptor"},
        {"entry.other_indices", L::error, "zq_plugin_init gives null for every index but 0"},
        {"entry.independent", L::error,
         "two descriptors are distinct, identical, and releasing one leaves the other usable"},
        {"exports.entry_only", L::error,
         "the library exports zq_plugin_init and no other names than *_init entry points"},
        {"descriptor.fields", L::error,
         "identity words, strings, counts and reserved slots as the interface fixes them"},
        {"descriptor.required_slots", L::error, "every slot a host must call is filled"},
        {"names.readable", L::error,
         "names are non-null and still readable after plugin_exit of their descriptor"},
        {"params.reset", L::error, "reset values are finite and a new instance holds them"},
        {"records.heads", L::error,
         "the 128-byte shared head and the 112-byte voice head hold what they must, before and "
         "after rendering"},
        {"params.round_trip", L::error, "set_param_value then get_param_value gives the same bits"},
        {"render.zero_frames", L::error, "zero-frame process_replace calls change nothing"},
        {"render.writes_all", L::error, "process_replace writes every one of its 2 * n floats"},
        {"render.no_overrun", L::error, "process_replace writes nothing outside its 2 * n floats"},
        {"render.deterministic", L::error, "two voices given the same calls render the same bits"},
        {"render.block_split", L::error,
         "with settled parameters, one long block equals the same frames in random splits"},
        {"render.finite", L::error,
         "no NaN or infinity over sweeps of every parameter across [0, 1], every modulation input "
         "across [-0.5, 0.5], notes 0 to 127 and random settings"},
        {"render.bounded", L::warning, "|x| <= 16 over the same sweeps"},
        {"render.wide_range", L::warning,
         "no NaN or infinity with single parameters at -4 to 4 and modulation inputs at -2 to 2"},
        {"render.subnormal", L::warning, "no subnormal output samples"},
        {"voices.independent", L::error,
         "voices interleaved on one thread and rendered on several threads give the same bits as "
         "one after another"},
        {"perf.realtime", L::warning,
         "one voice runs faster than real time at 48 kHz and no setting is over 2x slower"},
    };
    return t;
}

// --- run parameters by effort ----------------------------------------------

struct Plan {
    // In Hz, never empty, and in ascending order: render.zero_frames and render.deterministic take
    // the front and back as the lowest and highest rate, and the sweeps index it modulo its size.
    std::vector<float> rates;
    // Block sizes in frames for the grid renders. Zero is included on purpose, and the odd sizes
    // and neighbours such as 256 and 257 reach the leftover samples of loops that work in fixed
    // groups.
    std::vector<uint32_t> blocks;
    uint32_t seq_frames;     // frames of a render with random block sizes
    uint32_t split_frames;   // the long block of render.block_split
    uint32_t sweep_frames;   // frames per sweep setting
    // Number of random settings the sweep adds after the single-value ones, where several
    // parameters and modulation inputs move together.
    uint32_t random_settings;
    // Adds four more parameter values and four more modulation values to the sweep, so a thorough
    // run tries up to 11 values per parameter instead of 7, and 10 per modulation input instead of
    // 6.
    bool wide_sweep;
    unsigned voices;         // voices of voices.independent
    double perf_seconds;     // time for the baseline measurement
};

// Each effort sets every field. The frame counts grow together with the lists, so the cost of a
// sweep rises faster than any one number: settings times sweep_frames goes up on both sides.
Plan make_plan(Effort e) {
    Plan p;
    switch (e) {
    case Effort::quick:
        p.rates = {8000.0f, 48000.0f, 192000.0f};
        p.blocks = {0, 1, 3, 64, 1001, 4096};
        p.seq_frames = 2048;
        p.split_frames = 2048;
        p.sweep_frames = 768;
        p.random_settings = 8;
        p.wide_sweep = false;
        p.voices = 3;
        p.perf_seconds = 0.02;
        break;
    case Effort::normal:
        p.rates = {8000.0f, 22050.0f, 44100.0f, 48000.0f, 96000.0f, 192000.0f};
        p.blocks = {0, 1, 2, 3, 17, 64, 257, 1001, 4096};
        p.seq_frames = 4096;
        p.split_frames = 4096;
        p.sweep_frames = 1536;
        p.random_settings = 24;
        p.wide_sweep = false;
        p.voices = 4;
        p.perf_seconds = 0.05;
        break;
    case Effort::thorough:
        p.rates = {8000.0f, 11025.0f, 22050.0f, 32000.0f, 44100.0f, 48000.0f, 88200.0f, 96000.0f,
                   176400.0f, 192000.0f};
        p.blocks = {0, 1, 2, 3, 5, 16, 17, 64, 127, 256, 257, 1000, 1001, 2048, 4095, 4096};
        p.seq_frames = 16384;
        p.split_frames = 16384;
        p.sweep_frames = 8192;
        p.random_settings = 128;
        p.wide_sweep = true;
        p.voices = 8;
        p.perf_seconds = 0.2;
        break;
    }
    return p;
}

// --- records ------------------------------------------------------------

// A shared record, given `params` (one value per parameter, in order).
struct SharedRec {
    const zq_plugin_info_s *d;
    zq_plugin_shared_s *s;
    explicit SharedRec(const zq_plugin_info_s *desc, const std::vector<float> &params = {})
        : d(desc), s(desc->shared_new(desc)) {
        // Throwing here means the destructor does not run, so shared_delete is not called with
        // null. Run::go turns the exception into the result of the check that was running.
        if (!s) throw std::runtime_error("shared_new returned null");
        // Sets as many values as `params` holds. With the default empty vector the record keeps
        // what shared_new put there, which is what params.reset and records.heads want to look at.
        for (uint32_t p = 0; p < params.size(); ++p) d->set_param_value(s, p, params[p]);
    }
    ~SharedRec() { d->shared_delete(s); }
    SharedRec(const SharedRec &) = delete;
    SharedRec &operator=(const SharedRec &) = delete;
};

// What a voice is given: parameter values for its instance, modulation
// values after note-on, and a pitch.
struct Setting {
    // One value per parameter and per modulation input, in the descriptor's index order. A
    // modulation value of 0 means the input is not set at all.
    std::vector<float> params, mods;
    // A pitch in semitones, 60 by default. VoiceRun rounds it for note_on but gives prepare_block
    // the unrounded value and its frequency.
    float note = 60.0f;
    std::string label;  // what makes it special, for messages
};

// A deterministic, bounded input signal, a function of the frame's index in
// the note, so that a split render reads what a long block reads.
float input_sample(uint64_t t) {
    // Steps through multiples of 37 modulo 200. As 37 and 200 share no factor, all 200 levels
    // appear before the signal repeats, from -0.25 up to 0.2475. Frame 0 gives -100/400 = -0.25
    // and frame 1 gives (37 - 100)/400 = -0.1575.
    return static_cast<float>(static_cast<int>((t * 37u) % 200u) - 100) * (1.0f / 400.0f);
}

// What the samples of one or more blocks looked like.
struct BlockStats {
    uint64_t frames = 0, unwritten = 0, overrun = 0, nonfinite = 0, unbounded = 0, subnormal = 0;
    float peak = 0.0f;  // largest finite |x|
    std::string first_unwritten, first_overrun, first_nonfinite, first_unbounded,
        first_subnormal;
    double seconds = 0;  // time in prepare_block and process_replace
};

// A voice driven from note-on to its last block, one call sequence at a
// time. Every block goes through a fresh guarded buffer.
class VoiceRun {
public:
    VoiceRun(const zq_plugin_info_s *d, zq_plugin_shared_s *shared, float rate, const Setting &s,
             bool settle)
        : d_(d), rate_(rate), note_(s.note), freq_(note_to_hz(s.note)) {
        v_ = d->voice_new(d, 0);
        if (!v_) throw std::runtime_error("voice_new returned null");
        // The host stores the shared pointer itself. It has to be in place before set_sample_rate
        // and note_on, as either may read parameters through the voice.
        v_->shared = shared;
        d->set_sample_rate(v_, rate);
        // The note number must be a whole value in 0 to 127, so 60.4 becomes 60 and 130 becomes
        // 127, while note_ and freq_ keep the setting's own pitch.
        const int n = static_cast<int>(std::lround(std::clamp(s.note, 0.0f, 127.0f)));
        d->note_on(v_, 0, static_cast<uint8_t>(n), 0.8f);
        // Modulation is set after note-on, so that a plugin which clears its inputs at note-on
        // still sees the values. Inputs at 0 are skipped and stay as the new voice has them.
        for (uint32_t m = 0; m < s.mods.size(); ++m)
            if (s.mods[m] != 0.0f) d->set_mod_value(v_, m, s.mods[m], 0);
        // A zero-frame block puts every ramp on its target before the first audible frame. Checks
        // that compare different block sizes, or that time a steady voice, need this; the others
        // leave it out so that ramps are rendered too.
        if (settle) block(0, nullptr, nullptr);
    }
    ~VoiceRun() { d_->voice_delete(v_); }
    VoiceRun(const VoiceRun &) = delete;
    VoiceRun &operator=(const VoiceRun &) = delete;

    zq_plugin_voice_s *voice() const { return v_; }

    // One prepare_block/process_replace pair of n frames. Appends the output
    // bits to `keep` (when given) and counts what it saw into `stats`. With
    // `zero_calls`, also makes zero-frame process_replace calls before and
    // after the block and records in `zero_problem` what they changed.
    void block(uint32_t n, std::vector<uint32_t> *keep, BlockStats *stats, bool zero_calls = false,
               std::string *zero_problem = nullptr) {
        // The whole buffer is refilled for each block; otherwise samples of the previous block
        // could pass for freshly written ones. For n = 3 it has 256 + 6 + 256 = 518 floats, with
        // the block at indices 256 to 261 and the second guard from 262.
        buf_.assign(2 * kGuardFloats + 2 * size_t(n), float_of(kGuardTag));
        std::fill(buf_.begin() + kGuardFloats, buf_.begin() + kGuardFloats + 2 * size_t(n),
                  float_of(kUnwrittenTag));
        // At least one element, so that in_.data() points at real storage in a zero-frame block
        // too.
        in_.resize(std::max<size_t>(n, 1));
        // Indexed by the frame's place in the note rather than in the block, so the input does not
        // depend on how the note is split into blocks.
        for (uint32_t i = 0; i < n; ++i) in_[i] = input_sample(t_ + i);
        float *out = buf_.data() + kGuardFloats;

        // The clock covers the plugin's calls and leaves out filling the buffers and analysing the
        // result, so the cost per frame is not inflated by the validator's own work.
        const auto t0 = std::chrono::steady_clock::now();
        // prepare_block must come first and with the same n that process_replace gets. It is
        // called for zero frames as well, which is what the settle step relies on.
        d_->prepare_block(v_, n, freq_, note_, 0.0f, 0.0f);
        if (zero_calls) zero_call(zero_problem, "after prepare_block");
        d_->process_replace(v_, 1, in_.data(), out, n);
        const auto t1 = std::chrono::steady_clock::now();
        if (zero_calls) zero_call(zero_problem, "after process_replace");

        if (stats) {
            stats->seconds += std::chrono::duration<double>(t1 - t0).count();
            // Has to run before t_ advances, because where() adds the index within the block to t_
            // to name the frame.
            analyse(n, *stats);
        }
        if (keep) {
            // Unwritten samples are kept with their tag, so that positions in two renders stay
            // aligned and first_difference can recognise and skip them.
            for (size_t i = 0; i < 2 * size_t(n); ++i) keep->push_back(bits_of(out[i]));
        }
        t_ += n;
    }

    uint64_t frames_done() const { return t_; }

private:
    // Samples are interleaved, left on even indices and right on odd ones. With t_ = 100, index 5
    // is "frame 102 right".
    std::string where(size_t i) const {
        return "frame " + std::to_string(t_ + i / 2) + (i % 2 ? " right" : " left") + " at " +
               fmt_num(rate_, 0) + " Hz";
    }

    // Sorts each sample into at most one of the problem counts, then scans both guards. It only
    // counts and describes; whether a count is a failure is left to the check that reads the
    // stats.
    void analyse(uint32_t n, BlockStats &s) const {
        s.frames += n;
        const float *out = buf_.data() + kGuardFloats;
        for (size_t i = 0; i < 2 * size_t(n); ++i) {
            const uint32_t b = bits_of(out[i]);
            // Tested before anything else, because the tag is itself a NaN: further down, a sample
            // the plugin never wrote would be counted as a non-finite output.
            if (b == kUnwrittenTag) {
                if (!s.unwritten++)
                    s.first_unwritten = where(i) + " (block of " + std::to_string(n) + ")";
                continue;
            }
            const float x = out[i];
            // The peak takes in samples beyond the bound but no NaN or infinity, so it stays a
            // usable number when other samples are broken.
            if (std::isfinite(x)) s.peak = std::max(s.peak, std::fabs(x));
            if (!std::isfinite(x)) {
                if (!s.nonfinite++) s.first_nonfinite = fmt_float(x) + " at " + where(i);
            } else if (std::fabs(x) > kOutputBound) {
                if (!s.unbounded++) s.first_unbounded = fmt_float(x) + " at " + where(i);
            } else if (std::fpclassify(x) == FP_SUBNORMAL) {
                if (!s.subnormal++) s.first_subnormal = fmt_float(x) + " at " + where(i);
            }
        }
        const size_t end = kGuardFloats + 2 * size_t(n);
        for (size_t i = 0; i < buf_.size(); ++i) {
            // Jumps over the block from the first guard to the second. For n = 3 the index goes
            // from 256 straight to 262; for n = 0 the two guards touch and nothing is skipped.
            if (i == kGuardFloats) i = end;
            if (i >= buf_.size()) break;
            if (bits_of(buf_[i]) != kGuardTag) {
                if (!s.overrun++) {
                    // Distances before the block count from 1 and those after it from 0. For n =
                    // 3, index 255 is "float 1 before" and index 262, the first one past the end,
                    // is "float 0 after".
                    const long off = i < kGuardFloats ? -long(kGuardFloats - i) : long(i - end);
                    s.first_overrun = (off < 0 ? "float " + std::to_string(-off) + " before"
                                               : "float " + std::to_string(off) + " after") +
                                      std::string(" the block of ") + std::to_string(n) +
                                      " frames at " + fmt_num(rate_, 0) + " Hz";
                }
            }
        }
    }

    // A zero-frame process_replace: the output area must stay untouched and
    // so must the voice's head and sample rate.
    void zero_call(std::string *problem, const char *when) {
        // The output pointer is the middle of a buffer made of guard tags alone, so a write within
        // 256 floats on either side of it shows up. For zero frames there is no sample the plugin
        // may write.
        std::vector<float> z(2 * kGuardFloats, float_of(kGuardTag));
        // The 112-byte head plus the 4-byte sample rate behind it, 116 bytes in all. Later bytes
        // are the plugin's own and their number is unknown here, so they are not copied.
        unsigned char before[ZQ_VOICE_HEAD_SIZE + 4], after[ZQ_VOICE_HEAD_SIZE + 4];
        std::memcpy(before, v_, sizeof before);
        float in = 0.0f;
        d_->process_replace(v_, 1, &in, z.data() + kGuardFloats, 0);
        std::memcpy(after, v_, sizeof after);
        // The call has been made by now whatever happens next. Once a problem is recorded later
        // calls leave it alone, so the message names the first one.
        if (!problem || !problem->empty()) return;
        for (size_t i = 0; i < z.size(); ++i)
            if (bits_of(z[i]) != kGuardTag) {
                *problem = std::string("a zero-frame call ") + when + " wrote to its output (" +
                           std::to_string(long(i) - long(kGuardFloats)) + ") at " +
                           fmt_num(rate_, 0) + " Hz";
                return;
            }
        if (std::memcmp(before, after, sizeof before) != 0)
            *problem = std::string("a zero-frame call ") + when +
                       " changed the voice's head or sample rate";
    }

    const zq_plugin_info_s *d_;
    zq_plugin_voice_s *v_ = nullptr;
    float rate_, note_, freq_;
    uint64_t t_ = 0;
    std::vector<float> buf_, in_;
};

// Random block sizes summing to `frames`, with the small and odd sizes that
// catch off-by-one loops, and zero-frame blocks now and then.
std::vector<uint32_t> random_blocks(Rng &rng, uint32_t frames, bool zeros) {
    static const uint32_t picks[] = {1, 2, 3, 7, 16, 17, 64, 100, 255, 256, 511, 1000, 1024};
    std::vector<uint32_t> out;
    uint32_t left = frames;
    // Each turn adds at least one frame, so the loop ends and the sizes sum to exactly `frames`.
    // About one turn in eight first adds a zero-frame block when `zeros` is set, which means a
    // zero never comes last.
    while (left > 0) {
        if (zeros && rng.below(8) == 0) out.push_back(0);
        // One size in four is uniform in 1 to min(left, 4096); the rest come from the list of
        // picks. The random size may be as large as all that is left, and can end the sequence in
        // one block.
        uint32_t n = rng.below(4) == 0 ? 1 + rng.below(std::min<uint32_t>(left, 4096))
                                       : picks[rng.below(sizeof picks / sizeof picks[0])];
        // Cuts the last pick to fit: with 100 frames left, a pick of 256 becomes 100. Without it
        // the unsigned `left` would wrap round and the loop would run on.
        n = std::min(n, left);
        out.push_back(n);
        left -= n;
    }
    return out;
}

// Bits that two renders of the same calls can be compared on: unwritten
// samples are left out (render.writes_all reports them).
std::string first_difference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b,
                             float rate) {
    // Compares the common length first, so a differing sample is reported in preference to a
    // differing length. An empty result means no difference was found.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // Equality is on bits, so +0 against -0 counts as a difference, while two NaNs with the
        // same payload are equal.
        if (a[i] == b[i] || a[i] == kUnwrittenTag || b[i] == kUnwrittenTag) continue;
        return "frame " + std::to_string(i / 2) + (i % 2 ? " right" : " left") + " at " +
               fmt_num(rate, 0) + " Hz: " + fmt_float(float_of(a[i])) + " vs " +
               fmt_float(float_of(b[i]));
    }
    if (a.size() != b.size()) return "different lengths";
    return {};
}

// --- the run ---------------------------------------------------------------

struct Outcome {
    CheckOutcome outcome = CheckOutcome::pass;
    std::string detail;
};
Outcome pass(std::string d) { return {CheckOutcome::pass, std::move(d)}; }
Outcome fail(std::string d) { return {CheckOutcome::fail, std::move(d)}; }
Outcome warn(std::string d) { return {CheckOutcome::warn, std::move(d)}; }
Outcome skip(std::string d) { return {CheckOutcome::skip, std::move(d)}; }

// A descriptor the run owns, released through its own plugin_exit. A plugin
// that hands out one descriptor twice must not have it released twice: the
// copies are passed `primary` and leave that one alone.
struct Descriptor {
    // Null when there is nothing to release: after reset(), when the entry point gave null, or
    // when it gave the primary again.
    zq_plugin_info_s *d = nullptr;
    bool aliases_primary = false;
    Descriptor() = default;
    explicit Descriptor(zq_plugin_info_s *p, const zq_plugin_info_s *primary = nullptr) : d(p) {
        // Dropping the pointer here is what prevents the second plugin_exit. The flag remains so
        // that callers can tell "the same descriptor again" from "null", both of which leave `d`
        // null.
        if (p && p == primary) {
            aliases_primary = true;
            d = nullptr;
        }
    }
    ~Descriptor() { reset(); }
    void reset() {
        // A descriptor may be held before its slots have been checked, so plugin_exit itself can
        // be null; such a descriptor is let go without a call. Clearing `d` afterwards makes a
        // second reset(), or the destructor after a reset(), do nothing.
        if (d && d->plugin_exit) d->plugin_exit(d);
        d = nullptr;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

// The shared result of one pass over all sweep settings. render.finite, render.bounded,
// render.subnormal and perf.realtime each read their own part of it, so the costly renders are
// done once.
struct SweepResult {
    // Holds totals for frames, non-finite, unbounded and subnormal samples and the peak. The
    // unwritten and overrun counts are not summed here, because grid() is where those two faults
    // are looked for.
    BlockStats all;
    std::string first_bad;        // the first non-finite output and its setting
    std::string first_unbounded;  // the first output beyond the bound and its setting
    std::string peak_at;          // setting of the largest |x|
    std::string first_subnormal;
    // The render time of one setting, with `setting` as its index into `settings`. The index
    // survives sorting the costs, which is how perf.realtime finds the setting again.
    struct Cost {
        double ns_per_frame;
        size_t setting;
    };
    std::vector<Cost> costs;
    std::vector<Setting> settings;
};

// One validation run of one library: the constructor only stores the options and picks the plan,
// and go() does the rest and is meant to be called once. The check functions share the loaded
// library, the primary descriptor and the cached grid and sweep, and they all run on the thread
// that calls go().
class Run {
public:
    Run(const std::string &path, const ValidatorOptions &opt)
        : path_(path), opt_(opt), plan_(make_plan(opt.effort)) {}

    ValidationReport go();

private:
    Outcome run_check(const std::string &name);
    // Each check gets its own generator, derived from the seed and a name. A check run alone
    // through `only` therefore draws the same settings as in a full run, however many draws other
    // checks make.
    Rng rng_for(const std::string &name) const { return Rng(opt_.seed ^ name_hash(name)); }

    bool have_descriptor() const { return d_.d != nullptr; }
    // Dereferences without a test: call it only after have_descriptor() is true. run_check keeps
    // this rule for the check functions by skipping them when there is no descriptor.
    const zq_plugin_info_s &d() const { return *d_.d; }

    Outcome entry_bind_now();
    Outcome entry_index0();
    Outcome entry_other_indices();
    Outcome entry_independent();
    Outcome exports_entry_only();
    Outcome descriptor_fields();
    Outcome descriptor_required_slots();
    Outcome names_readable();
    Outcome params_reset();
    Outcome records_heads();
    Outcome params_round_trip();
    Outcome render_zero_frames();
    Outcome render_writes_all();
    Outcome render_no_overrun();
    Outcome render_deterministic();
    Outcome render_block_split();
    Outcome render_finite();
    Outcome render_subnormal();
    Outcome render_wide_range();
    Outcome render_bounded();
    Outcome voices_independent();
    Outcome perf_realtime();

    Setting reset_setting() const;
    Setting random_setting(Rng &rng) const;
    std::string describe(const Setting &s) const;
    std::vector<uint32_t> render_sequence(const Setting &s, float rate,
                                          const std::vector<uint32_t> &blocks, bool settle,
                                          bool zero_calls = false, std::string *zero_problem = nullptr,
                                          BlockStats *stats = nullptr);
    // What the renders over every rate and block size of the plan saw.
    const BlockStats &grid();
    const SweepResult &sweep();
    void add_single_sweeps(std::vector<Setting> &out, const Setting &base,
                           const std::vector<float> &pvals, const std::vector<float> &mvals) const;
    double measure_ns_per_frame(const Setting &s, double seconds);

    std::string path_;
    ValidatorOptions opt_;
    Plan plan_;
    // Must stay declared before d_. Members are destroyed in reverse order, so the descriptor's
    // plugin_exit runs while the library's code is still loaded.
    std::shared_ptr<Library> lib_;
    // Why loading with immediate binding failed, or empty when it worked. It is kept until
    // entry.bind_now runs and reports it.
    std::string bind_now_error_;
    zq_plugin_init_fn init_ = nullptr;
    Descriptor d_;
    // True when the required slots are filled and both counts are below 4096. Apart from the first
    // look at the entry point and descriptor, the checks call through slots and loop up to the
    // counts, so run_check lets them run only when this holds.
    bool slots_ok_ = false;
    // Copies made once in go() for use in messages, indexed like the descriptor's parameters and
    // modulation inputs. They are filled only when slots_ok_ is true.
    std::vector<std::string> param_names_, mod_names_;
    // Empty until the first check needs it. An exception during the renders leaves it empty, so
    // the next check that asks starts the renders again.
    std::optional<BlockStats> grid_;
    std::optional<SweepResult> sweep_;
};

ValidationReport Run::go() {
    const auto &table = check_table();
    std::set<std::string> only(opt_.only.begin(), opt_.only.end());
    for (const auto &n : only) {
        // Names are compared with the table before the library is loaded, so an unknown one throws
        // to the caller instead of giving a report with no checks in it.
        if (std::none_of(table.begin(), table.end(), [&](const CheckInfo &c) { return c.name == n; }))
            throw std::invalid_argument("unknown check \"" + n + "\"");
    }

    // Load with immediate binding; a library that only loads lazily is
    // still checked, and entry.bind_now reports why.
    try {
        lib_ = Library::open(path_, Library::Options{true});
    } catch (const LoadError &e) {
        // Only a refusal by the loader is worth a second try with lazy binding. Other kinds of
        // load error go to the caller, as the header promises, and produce no report.
        if (e.kind() != LoadErrorKind::not_a_library) throw;
        bind_now_error_ = e.what();
        lib_ = Library::open(path_, Library::Options{false});  // throws if it cannot load at all
    }
    // May be null when the entry point is not exported. That is not an error here: entry.index0
    // reports it and the checks that need the function are skipped.
    init_ = reinterpret_cast<zq_plugin_init_fn>(lib_->symbol(ZQ_PLUGIN_ENTRY_NAME));
    if (init_) d_.d = init_(0);
    // Implausible counts stop the checks that call the plugin as surely as
    // a missing slot does.
    slots_ok_ = have_descriptor() && missing_required_slots(d()).empty() &&
                d().num_params < 4096 && d().num_mods < 4096;
    if (slots_ok_) {
        for (uint32_t i = 0; i < d().num_params; ++i)
            param_names_.push_back(read_cstr(d().get_param_name(&d(), i)));
        for (uint32_t i = 0; i < d().num_mods; ++i)
            mod_names_.push_back(read_cstr(d().get_mod_name(&d(), i)));
    }

    ValidationReport rep;
    rep.path = path_;
    rep.has_descriptor = have_descriptor();
    if (have_descriptor()) {
        // The strings are copied into the report, which outlives both the descriptor and the
        // library. The counts are copied as they stand, including implausible ones.
        rep.plugin_id = read_cstr(d().id);
        rep.plugin_name = read_cstr(d().name);
        rep.num_params = d().num_params;
        rep.num_mods = d().num_mods;
    }
    rep.seed = opt_.seed;
    rep.effort = opt_.effort;
    rep.rates = plan_.rates;
    rep.block_sizes = plan_.blocks;

    for (const auto &info : table) {
        if (!only.empty() && !only.count(info.name)) continue;
        CheckResult r;
        r.info = info;
        r.seed = opt_.seed;
        const auto t0 = std::chrono::steady_clock::now();
        Outcome o;
        // An exception, such as the runtime_error for a null voice_new, ends only this check. The
        // run goes on, and the message becomes the check's detail.
        try {
            o = run_check(info.name);
        } catch (const std::exception &e) {
            o = fail(e.what());
        }
        // grid() and sweep() are computed by whichever check asks first, so that check's time
        // includes them and the later ones look nearly free.
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // The level decides what a problem counts as, and this also covers exceptions: a
        // warning-level check that throws is reported as a warning.
        if (o.outcome == CheckOutcome::fail && info.level == CheckLevel::warning)
            o.outcome = CheckOutcome::warn;
        r.outcome = o.outcome;
        r.detail = o.detail;
        // The result is stored before on_result is called, and the callback gets a reference to a
        // local, which is valid only during the call.
        rep.checks.push_back(r);
        if (opt_.on_result) opt_.on_result(r);
    }
    return rep;
}

// The order of the tests matters. Each guard (entry function, descriptor, slots) protects every
// branch below it, so a new check must go below the guards whose conditions it relies on. A
// missing piece thus fails the check that is about it and skips the ones that depend on it.
Outcome Run::run_check(const std::string &name) {
    if (name == "entry.bind_now") return entry_bind_now();
    if (name == "exports.entry_only") return exports_entry_only();
    if (name == "entry.index0") return entry_index0();
    if (!init_) return skip("no " ZQ_PLUGIN_ENTRY_NAME);
    if (name == "entry.other_indices") return entry_other_indices();
    if (!have_descriptor()) return skip("no descriptor");
    if (name == "descriptor.fields") return descriptor_fields();
    // Stays above the slots_ok_ guard: this check and descriptor.fields have to run when slots are
    // missing or counts are implausible, because they are the ones that report it.
    if (name == "descriptor.required_slots") return descriptor_required_slots();
    if (!slots_ok_) return skip("required slots are missing");
    if (name == "entry.independent") return entry_independent();
    if (name == "names.readable") return names_readable();
    if (name == "params.reset") return params_reset();
    if (name == "records.heads") return records_heads();
    if (name == "params.round_trip") return params_round_trip();
    if (name == "render.zero_frames") return render_zero_frames();
    if (name == "render.writes_all") return render_writes_all();
    if (name == "render.no_overrun") return render_no_overrun();
    if (name == "render.deterministic") return render_deterministic();
    if (name == "render.block_split") return render_block_split();
    if (name == "render.finite") return render_finite();
    if (name == "render.subnormal") return render_subnormal();
    if (name == "render.wide_range") return render_wide_range();
    if (name == "render.bounded") return render_bounded();
    if (name == "voices.independent") return voices_independent();
    if (name == "perf.realtime") return perf_realtime();
    // Reached when a name is in the table but has no branch here. The guards above come first, so
    // with a library that fails them the same name is reported as skipped.
    throw std::logic_error("check without code: " + name);
}

// --- entry point, exports, descriptor --------------------------------------

Outcome Run::entry_bind_now() {
#if defined(_WIN32)
    return pass("the Windows loader binds imports at load time");
#else
    if (!bind_now_error_.empty())
        return fail("loading with immediate binding failed: " + bind_now_error_);
    return pass("loaded with RTLD_NOW");
#endif
}

Outcome Run::entry_index0() {
    if (!init_) return fail("the library does not export " ZQ_PLUGIN_ENTRY_NAME);
    if (!have_descriptor()) return fail(ZQ_PLUGIN_ENTRY_NAME "(0) returned null");
    return pass("descriptor at index 0");
}

Outcome Run::entry_other_indices() {
    // The indices just after 0, larger ones, a negative one and both ends of the 32-bit range: a
    // test such as `index > 0` or `index < count` in the plugin would let some of them through.
    const int32_t indices[] = {1, 2, 3, 7, 100, -1, std::numeric_limits<int32_t>::max(),
                               std::numeric_limits<int32_t>::min()};
    std::vector<std::string> bad;
    for (int32_t i : indices) {
        // Whatever comes back is released at the end of each turn unless it is the primary, which
        // d_ still owns. The alias flag is needed in the next test because `extra.d` is null in
        // that case as well.
        Descriptor extra(init_(i), d_.d);
        if (extra.d || extra.aliases_primary) bad.push_back(std::to_string(i));
    }
    if (!bad.empty())
        return fail(ZQ_PLUGIN_ENTRY_NAME " returned a descriptor for index " + join(bad, ", "));
    return pass("null for indices 1, 2, 3, 7, 100, -1, INT32_MAX, INT32_MIN");
}

Outcome Run::entry_independent() {
    Descriptor second(init_(0), d_.d);
    if (second.aliases_primary) return fail("a second call returned the same descriptor pointer");
    if (!second.d) return fail("a second " ZQ_PLUGIN_ENTRY_NAME "(0) returned null");
    // Compares the whole record byte by byte, pointers included, so both descriptors must point at
    // the same strings and the same functions to count as identical.
    if (std::memcmp(second.d, d_.d, ZQ_PLUGIN_INFO_SIZE) != 0) {
        const auto *a = reinterpret_cast<const unsigned char *>(d_.d);
        const auto *b = reinterpret_cast<const unsigned char *>(second.d);
        // The scan needs no upper bound, because memcmp has just shown that some byte within the
        // record differs.
        size_t i = 0;
        while (a[i] == b[i]) ++i;
        return fail("the two descriptors differ at byte " + std::to_string(i));
    }
    if (!missing_required_slots(*second.d).empty())
        return fail("the second descriptor lacks required slots");
    // Render with the second descriptor, release it, then render the same
    // calls with the first: the first must be untouched by the release.
    Setting s = reset_setting();
    std::vector<uint32_t> with_second, with_first;
    {
        SharedRec sh(second.d, s.params);
        // The inner scope ends the voice and then the shared record before second.reset(), so
        // nothing made from the second descriptor is alive when that descriptor is released.
        VoiceRun v(second.d, sh.s, 48000.0f, s, true);
        v.block(256, &with_second, nullptr);
    }
    second.reset();
    // The same setting, rate, settle step and single block of 256 frames as above, now through the
    // primary descriptor. Any difference in bits then comes from the descriptor used or from the
    // release.
    with_first = render_sequence(s, 48000.0f, {256}, true);
    const std::string diff = first_difference(with_second, with_first, 48000.0f);
    if (!diff.empty())
        return fail("after plugin_exit of a second descriptor the first renders differently: " +
                    diff);
    return pass("distinct pointers, identical 496 bytes, the first usable after releasing the second");
}

Outcome Run::exports_entry_only() {
    std::vector<std::string> names;
    try {
        // Reads the names from the file at path_ and not through the loaded library. A table that
        // is too large is a failure, while an empty list only skips the check, as nothing can be
        // concluded from it.
        names = read_export_names(path_);
    } catch (const ExportTableTooLarge &e) {
        return fail(e.what());
    }
    if (names.empty()) return skip("the export table could not be read");
    bool has_entry = false;
    std::vector<std::string> stray;
    // Any name of five or more characters that ends in "_init" is accepted, so a library may carry
    // entry points for other interfaces as well. At most ten stray names are shown, but the
    // message gives the full number.
    for (const auto &n : names) {
        if (n == ZQ_PLUGIN_ENTRY_NAME) has_entry = true;
        else if (n.size() < 5 || n.compare(n.size() - 5, 5, "_init") != 0) stray.push_back(n);
    }
    if (!has_entry) return fail(ZQ_PLUGIN_ENTRY_NAME " is not in the export table");
    if (!stray.empty())
        return fail(std::to_string(stray.size()) + " export(s) that are not entry points: " +
                    printable(join(stray, ", ", 10)));
    return pass("exports: " + printable(join(names, ", ")));
}

Outcome Run::descriptor_fields() {
    const auto &x = d();
    // Problems are collected rather than returned one at a time, so a plugin author sees all wrong
    // fields in one run.
    std::vector<std::string> bad;
    if (x.head_word != 2) bad.push_back("head_word is " + std::to_string(x.head_word) + ", not 2");
    if (x.reserved_4 != 0) bad.push_back("bytes 4-7 are not zero");
    if (x.word_a != 2) bad.push_back("word_a is " + std::to_string(x.word_a) + ", not 2");
    if (x.word_b != 1) bad.push_back("word_b is " + std::to_string(x.word_b) + ", not 1");
    if (!x.id) bad.push_back("id is null");
    if (!x.author) bad.push_back("author is null");
    if (!x.name) bad.push_back("name is null");
    if (!x.short_name) bad.push_back("short_name is null");
    if (x.name && x.short_name && read_cstr(x.name) != read_cstr(x.short_name))
        bad.push_back("short_name differs from name");
    if (x.num_params >= 4096) bad.push_back("num_params " + std::to_string(x.num_params) + " is implausible");
    if (x.num_mods >= 4096) bad.push_back("num_mods " + std::to_string(x.num_mods) + " is implausible");
    const auto *bytes = reinterpret_cast<const unsigned char *>(&x);
    // The reserved slots are found by their names in the slot table, so this loop follows the
    // table and has no offsets of its own. Each value is copied out as 8 raw bytes because only
    // zero or not zero matters.
    for (const auto &slot : descriptor_slots()) {
        if (!slot.name.starts_with("reserved_")) continue;
        uint64_t v = 0;
        std::memcpy(&v, bytes + slot.offset, sizeof v);
        if (v) bad.push_back("reserved slot at byte " + std::to_string(slot.offset) + " is not null");
    }
    if (!bad.empty()) return fail(join(bad, "; "));
    return pass("id \"" + printable(read_cstr(x.id)) + "\", " + std::to_string(x.num_params) +
                " parameters, " + std::to_string(x.num_mods) + " modulation inputs");
}

Outcome Run::descriptor_required_slots() {
    // Missing slots are listed by name in the failure. This calls nothing in the plugin; it only
    // looks at the descriptor.
    const auto missing = missing_required_slots(d());
    if (!missing.empty()) return fail("null: " + join(missing, ", "));
    const auto required = std::count_if(descriptor_slots().begin(), descriptor_slots().end(),
                                        [](const SlotInfo &slot) { return slot.required; });
    return pass("all " + std::to_string(required) + " filled");
}

Outcome Run::names_readable() {
    for (uint32_t i = 0; i < d().num_params; ++i)
        if (!d().get_param_name(&d(), i)) return fail("parameter " + std::to_string(i) + " has a null name");
    for (uint32_t i = 0; i < d().num_mods; ++i)
        if (!d().get_mod_name(&d(), i)) return fail("modulation input " + std::to_string(i) + " has a null name");

    // Take every string pointer from a second descriptor, release it, and
    // read the strings again while the library stays loaded.
    Descriptor second(init_(0), d_.d);
    // The slots of the second descriptor are tested again, as only the primary's were checked
    // before. Without a separate descriptor there is nothing that could be released while names
    // are still in use.
    if (!second.d || !second.d->get_param_name || !second.d->get_mod_name)
        return skip("no second, independent descriptor to release (see entry.independent)");
    struct Name {
        // `p` is the plugin's own pointer, read again after the release; `text` is a copy taken
        // before it, the value to compare with.
        std::string what;
        const char *p;
        std::string text;
    };
    std::vector<Name> names;
    auto add = [&](std::string what, const char *p) {
        if (p) names.push_back({std::move(what), p, read_cstr(p)});
    };
    add("id", second.d->id);
    add("author", second.d->author);
    add("name", second.d->name);
    add("short_name", second.d->short_name);
    for (uint32_t i = 0; i < second.d->num_params && i < 4096; ++i)
        add("parameter " + std::to_string(i), second.d->get_param_name(second.d, i));
    for (uint32_t i = 0; i < second.d->num_mods && i < 4096; ++i)
        add("modulation input " + std::to_string(i), second.d->get_mod_name(second.d, i));
    // From here on the pointers in `names` must still be readable on their own. lib_ stays loaded,
    // so string constants in the library pass, while strings stored with the descriptor can change
    // or vanish.
    second.reset();
    for (const auto &n : names)
        if (read_cstr(n.p) != n.text)
            return fail("the " + n.what + " name changed after plugin_exit: \"" + printable(n.text) +
                        "\" became \"" + printable(read_cstr(n.p)) + "\"");
    return pass(std::to_string(names.size()) + " strings read the same after plugin_exit");
}

Outcome Run::params_reset() {
    SharedRec sh(&d());
    for (uint32_t i = 0; i < d().num_params; ++i) {
        const float r = d().get_param_reset(&d(), i);
        if (!std::isfinite(r))
            return fail("parameter " + std::to_string(i) + " (" + printable(param_names_[i]) +
                        ") has reset value " + fmt_float(r));
        const float v = d().get_param_value(sh.s, i);
        // Compared as bits, so a reset value of -0 that comes back as +0 is a failure. The NaN
        // case cannot get here, because a non-finite reset value has already failed above.
        if (bits_of(v) != bits_of(r))
            return fail("a new instance holds " + fmt_float(v) + " for parameter " +
                        std::to_string(i) + " (" + printable(param_names_[i]) + "), its reset value is " +
                        fmt_float(r));
    }
    return pass(std::to_string(d().num_params) + " finite reset values, held by a new instance");
}

Outcome Run::records_heads() {
    SharedRec sh(&d());
    const auto *sb = reinterpret_cast<const unsigned char *>(sh.s);
    // Used twice, before and after the renders, with the same rules: rendering may not change the
    // shared head, and each parameter must be stored where get_param_value reads it.
    auto check_shared = [&](const char *when) -> std::string {
        if (sh.s->info != &d()) return std::string("shared record's info is not its descriptor ") + when;
        // Starts at byte 8 because the first 8 bytes hold the info pointer, which was compared
        // above.
        for (size_t i = 8; i < ZQ_SHARED_HEAD_SIZE; ++i)
            if (sb[i]) return "shared record byte " + std::to_string(i) + " is not zero " + when;
        // Parameter p lies at 128 + 4 * p, so parameter 3 is at byte 140. Comparing this float
        // with the getter's answer catches a plugin that keeps its values somewhere else.
        for (uint32_t p = 0; p < d().num_params; ++p) {
            float at;
            std::memcpy(&at, sb + ZQ_SHARED_HEAD_SIZE + 4 * p, 4);
            if (bits_of(at) != bits_of(d().get_param_value(sh.s, p)))
                return "parameter " + std::to_string(p) + " is not the float at byte " +
                       std::to_string(ZQ_SHARED_HEAD_SIZE + 4 * p) + " " + when;
        }
        return {};
    };
    if (auto e = check_shared("after shared_new"); !e.empty()) return fail(e);

    // The voice is made by hand here because VoiceRun would already have stored the shared pointer
    // and set the rate, and this check has to see the record straight from voice_new.
    zq_plugin_voice_s *v = d().voice_new(&d(), 0);
    if (!v) return fail("voice_new returned null");
    // Deletes the voice on each of the early returns below. It is declared after `sh`, so the
    // voice goes before the shared record it points to.
    struct Del {
        const zq_plugin_info_s *d;
        zq_plugin_voice_s *v;
        ~Del() { d->voice_delete(v); }
    } del{&d(), v};
    const auto *vb = reinterpret_cast<const unsigned char *>(v);
    auto check_voice = [&](const char *when, zq_plugin_shared_s *expect_shared,
                           float expect_rate) -> std::string {
        if (v->info != &d()) return std::string("voice's info is not its descriptor ") + when;
        if (v->shared != expect_shared)
            return std::string("voice's shared pointer is not ") +
                   (expect_shared ? "the one the host stored " : "null ") + when;
        // Bytes 0 to 15 hold the info and shared pointers, both compared above; bytes 16 to 111
        // must be zero.
        for (size_t i = 16; i < ZQ_VOICE_HEAD_SIZE; ++i)
            if (vb[i]) return "voice record byte " + std::to_string(i) + " is not zero " + when;
        float rate;
        std::memcpy(&rate, vb + ZQ_VOICE_HEAD_SIZE, 4);
        if (bits_of(rate) != bits_of(expect_rate))
            return "the sample rate at byte 112 is " + fmt_float(rate) + ", not " +
                   fmt_float(expect_rate) + ", " + when;
        return {};
    };
    // A voice that has just been made must have a null shared pointer and a sample rate of +0, as
    // the host fills in both.
    if (auto e = check_voice("after voice_new", nullptr, 0.0f); !e.empty()) return fail(e);
    v->shared = sh.s;
    d().set_sample_rate(v, 44100.0f);
    if (auto e = check_voice("after set_sample_rate", sh.s, 44100.0f); !e.empty()) return fail(e);

    // Drive it: the heads must come out of a note and some blocks unchanged.
    d().note_on(v, 0, 60, 0.8f);
    for (uint32_t m = 0; m < d().num_mods; ++m) d().set_mod_value(v, m, 0.25f, 0);
    // Sized for the largest block below, 300 frames of two floats, with space on both sides so
    // that a small overrun stays inside the vector. The space is not inspected here;
    // render.no_overrun does that.
    std::vector<float> out(2 * kGuardFloats + 2 * 300);
    std::vector<float> in(300);
    for (uint32_t n : {0u, 1u, 17u, 300u}) {
        for (uint32_t i = 0; i < n; ++i) in[i] = input_sample(i);
        d().prepare_block(v, n, note_to_hz(60.0f), 60.0f, 0.0f, 0.0f);
        d().process_replace(v, 1, in.data(), out.data() + kGuardFloats, n);
    }
    // A second note-on while the voice is already in use, to see that restarting it leaves the
    // head alone as well.
    d().note_on(v, 1, 60, 0.8f);
    if (auto e = check_voice("after rendering", sh.s, 44100.0f); !e.empty()) return fail(e);
    if (auto e = check_shared("after rendering"); !e.empty()) return fail(e);
    return pass("shared: info, zero reserved bytes, parameters at byte 128; voice: info, shared, "
                "zero reserved bytes, sample rate at byte 112");
}

Outcome Run::params_round_trip() {
    // Bit patterns chosen because a float comparison, a clamp, a flush of subnormals or a
    // conversion to another type would alter at least one of them. They are only stored and read
    // back: no voice is rendered with them.
    const uint32_t values[] = {
        0x00000000u, 0x80000000u,  // +0, -0
        0x3F800000u, 0xBF800000u,  // 1, -1
        0x3DCCCCCDu, 0x3F7FFFFFu,  // 0.1, just below 1
        0x00000001u, 0x807FFFFFu,  // smallest and largest-magnitude negative subnormal
        0x7F7FFFFFu, 0xFF7FFFFFu,  // +-FLT_MAX
        0x7F800000u, 0xFF800000u,  // +-inf
        0x7FC12345u, 0xFFC00001u,  // quiet NaNs with payloads
        0x4E6E6B28u,               // 1e9
    };
    SharedRec sh(&d());
    const auto *sb = reinterpret_cast<const unsigned char *>(sh.s);
    std::vector<float> expect(d().num_params);
    // Follows what every parameter should hold. It starts from the instance's own values, so
    // parameters that have not been written yet are checked as well.
    for (uint32_t p = 0; p < d().num_params; ++p) expect[p] = d().get_param_value(sh.s, p);
    for (uint32_t p = 0; p < d().num_params; ++p) {
        for (uint32_t b : values) {
            d().set_param_value(sh.s, p, float_of(b));
            expect[p] = float_of(b);
            const float got = d().get_param_value(sh.s, p);
            if (bits_of(got) != b)
                return fail("parameter " + std::to_string(p) + " (" + printable(param_names_[p]) +
                            "): stored " + fmt_float(float_of(b)) + ", read back " + fmt_float(got));
            // After each store all parameters are compared in memory, which finds a setter that
            // also hits a neighbour. The cost grows with the square of the count: 100 parameters x
            // 15 values x 100 comparisons is 150,000.
            for (uint32_t q = 0; q < d().num_params; ++q) {
                float at;
                std::memcpy(&at, sb + ZQ_SHARED_HEAD_SIZE + 4 * q, 4);
                if (bits_of(at) != bits_of(expect[q]))
                    return fail("storing parameter " + std::to_string(p) + " = " +
                                fmt_float(float_of(b)) + " left " + fmt_float(at) +
                                " at the place of parameter " + std::to_string(q));
            }
        }
    }
    return pass(std::to_string(d().num_params) + " parameters x " +
                std::to_string(sizeof values / sizeof values[0]) +
                " values (signed zeros, subnormals, extremes, infinities, NaNs)");
}

// --- rendering helpers -------------------------------------------------------

Setting Run::reset_setting() const {
    Setting s;
    // Asks the descriptor for the values rather than a new instance. render_sequence then sets
    // them one by one, so a render at reset values also goes through set_param_value.
    for (uint32_t p = 0; p < d().num_params; ++p) s.params.push_back(d().get_param_reset(&d(), p));
    s.mods.assign(d().num_mods, 0.0f);
    s.note = 60.0f;
    s.label = "reset values";
    return s;
}

Setting Run::random_setting(Rng &rng) const {
    Setting s = reset_setting();
    // Parameters are drawn first, then modulation, then the note. This order is part of what a
    // seed means, so changing it changes the settings that every seed replays.
    for (auto &p : s.params) p = rng.range(0.0f, 1.0f);
    // About half of the inputs stay at 0, so settings with few active inputs appear too. The
    // second number is drawn only for the others.
    for (auto &m : s.mods) m = rng.below(2) ? rng.range(-0.25f, 0.25f) : 0.0f;
    // Whole notes from 24 to 108. The extremes 0 and 127 are left to the note sweep.
    s.note = static_cast<float>(24 + rng.below(85));
    s.label = "random";
    return s;
}

// Lists only what differs from the reset values, so a message for a single-parameter sweep names
// one parameter. Modulation inputs are listed when they are not 0, which is also when VoiceRun
// sets them.
std::string Run::describe(const Setting &s) const {
    std::string out = s.label + " (note " + fmt_float(s.note);
    const Setting r = reset_setting();
    for (uint32_t p = 0; p < s.params.size(); ++p)
        if (bits_of(s.params[p]) != bits_of(r.params[p]))
            out += ", " + printable(param_names_[p]) + "=" + fmt_float(s.params[p]);
    for (uint32_t m = 0; m < s.mods.size(); ++m)
        if (s.mods[m] != 0.0f) out += ", mod " + printable(mod_names_[m]) + "=" + fmt_float(s.mods[m]);
    return out + ")";
}

std::vector<uint32_t> Run::render_sequence(const Setting &s, float rate,
                                           const std::vector<uint32_t> &blocks, bool settle,
                                           bool zero_calls, std::string *zero_problem,
                                           BlockStats *stats) {
    // Each call makes its own instance and voice and destroys them at the end, voice first.
    // Nothing carries over between two calls except what the plugin keeps outside its records.
    SharedRec sh(&d(), s.params);
    VoiceRun v(&d(), sh.s, rate, s, settle);
    std::vector<uint32_t> out;
    for (uint32_t n : blocks) v.block(n, &out, stats, zero_calls, zero_problem);
    return out;
}

const BlockStats &Run::grid() {
    if (grid_) return *grid_;
    BlockStats g;
    // Uses a generator named after the grid and not after the calling check, so the result is the
    // same whether render.writes_all or render.no_overrun asks first.
    Rng rng = rng_for("grid");
    for (float rate : plan_.rates) {
        std::vector<uint32_t> blocks;
        // Each size is rendered twice in a row, which shows a block that follows one of the same
        // size as well as one that follows a change. In a quick run the six sizes sum to 5165
        // frames, so a render has 10330, and two renders at three rates give 61980.
        for (uint32_t b : plan_.blocks) blocks.insert(blocks.end(), {b, b});
        render_sequence(reset_setting(), rate, blocks, false, false, nullptr, &g);
        Setting s = random_setting(rng);
        // The second render goes from large blocks to small ones with a random setting, so the
        // voice meets the sizes in both directions.
        std::reverse(blocks.begin(), blocks.end());
        render_sequence(s, rate, blocks, false, false, nullptr, &g);
    }
    grid_ = g;
    return *grid_;
}

// One setting per value of each parameter and modulation input, the others
// at their reset values.
void Run::add_single_sweeps(std::vector<Setting> &out, const Setting &base,
                            const std::vector<float> &pvals, const std::vector<float> &mvals) const {
    for (uint32_t p = 0; p < d().num_params; ++p)
        for (float v : pvals) {
            // The value equals the reset value, so this setting would repeat the base one that is
            // already in the sweep.
            if (v == base.params[p]) continue;
            Setting s = base;
            s.params[p] = v;
            s.label = "parameter sweep";
            out.push_back(s);
        }
    for (uint32_t m = 0; m < d().num_mods; ++m)
        for (float v : mvals) {
            Setting s = base;
            s.mods[m] = v;
            s.label = "modulation sweep";
            out.push_back(s);
        }
}

const SweepResult &Run::sweep() {
    if (sweep_) return *sweep_;
    SweepResult r;
    // Settings and block sizes come from this one generator, settings first. More random settings
    // therefore also change the block sizes of all the renders.
    Rng rng = rng_for("sweep");
    const Setting base = reset_setting();
    // The reset values must stay at index 0: perf.realtime uses 0 to mean that no other setting
    // was slower.
    r.settings.push_back(base);
    for (float note : {0.0f, 24.0f, 96.0f, 127.0f}) {
        Setting s = base;
        s.note = note;
        s.label = "note sweep";
        r.settings.push_back(s);
    }
    // The interface gives no ranges. Parameters are swept over the unit
    // range that both hosts and plugins treat as normal, modulation inputs
    // (offsets added to a parameter) over half of it either way.
    std::vector<float> pvals = {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 0.9f, 1.0f};
    std::vector<float> mvals = {-0.5f, -0.25f, -0.1f, 0.1f, 0.25f, 0.5f};
    if (plan_.wide_sweep) {
        pvals.insert(pvals.end(), {0.01f, 0.4f, 0.6f, 0.99f});
        mvals.insert(mvals.end(), {-0.4f, -0.01f, 0.01f, 0.4f});
    }
    // For 10 parameters and 4 modulation inputs a quick run has 1 + 4 + 70 + 24 + 8 = 107
    // settings, less one for each sweep value that equals a reset value.
    add_single_sweeps(r.settings, base, pvals, mvals);
    for (uint32_t i = 0; i < plan_.random_settings; ++i) r.settings.push_back(random_setting(rng));

    for (size_t i = 0; i < r.settings.size(); ++i) {
        const Setting &s = r.settings[i];
        // Each setting is rendered at one rate, taken in turn, which spreads the rates without
        // multiplying the work. In a quick run settings 0, 1, 2 and 3 get 8000, 48000, 192000 and
        // 8000 Hz.
        const float rate = plan_.rates[i % plan_.rates.size()];
        const auto blocks = random_blocks(rng, plan_.sweep_frames, true);
        BlockStats st;
        render_sequence(s, rate, blocks, false, false, nullptr, &st);
        if (st.nonfinite && r.first_bad.empty()) r.first_bad = st.first_nonfinite + ", " + describe(s);
        if (st.unbounded && r.first_unbounded.empty())
            r.first_unbounded = st.first_unbounded + ", " + describe(s);
        // Must come before all.peak is raised below, or no setting would ever look larger. A
        // silent plugin leaves peak_at empty, which render_bounded allows for.
        if (st.peak > r.all.peak) r.peak_at = describe(s);
        if (st.subnormal && r.first_subnormal.empty())
            r.first_subnormal = st.first_subnormal + ", " + describe(s);
        // Nanoseconds per frame, measured at whatever rate this setting got. That is good enough
        // to pick candidates, but not to compare with a baseline taken at 48 kHz.
        if (st.frames) r.costs.push_back({st.seconds * 1e9 / double(st.frames), i});
        r.all.frames += st.frames;
        r.all.nonfinite += st.nonfinite;
        r.all.unbounded += st.unbounded;
        r.all.subnormal += st.subnormal;
        r.all.peak = std::max(r.all.peak, st.peak);
    }
    sweep_ = std::move(r);
    return *sweep_;
}

// --- rendering checks --------------------------------------------------------

Outcome Run::render_writes_all() {
    // Reads the cached grid, so this check and render.no_overrun judge the same renders: one looks
    // at the tags inside the blocks and the other at the guards around them.
    const auto &g = grid();
    if (g.unwritten)
        return fail(std::to_string(g.unwritten) + " output float(s) left unwritten, first " +
                    g.first_unwritten);
    return pass(std::to_string(g.frames) + " frames over " + std::to_string(plan_.rates.size()) +
                " rates and " + std::to_string(plan_.blocks.size()) + " block sizes");
}

Outcome Run::render_no_overrun() {
    const auto &g = grid();
    if (g.overrun)
        return fail(std::to_string(g.overrun) + " guard float(s) overwritten, first " +
                    g.first_overrun);
    return pass(std::to_string(kGuardFloats) + " guard floats on each side of every block intact");
}

Outcome Run::render_zero_frames() {
    Rng rng = rng_for("render.zero_frames");
    const float rates[] = {plan_.rates.front(), 48000.0f, plan_.rates.back()};
    for (float rate : rates) {
        const Setting s = random_setting(rng);
        const auto blocks = random_blocks(rng, plan_.seq_frames, true);
        // The reference render and the one with extra calls use the same setting, rate and blocks,
        // so the zero-frame calls are the only thing that differs.
        const auto plain = render_sequence(s, rate, blocks, false);
        std::string problem;
        const auto extra = render_sequence(s, rate, blocks, false, true, &problem);
        // A direct effect, on the output area or the head, is reported first. The comparison below
        // finds the hidden kind, where a zero-frame call moved private state that shows only in
        // later samples.
        if (!problem.empty()) return fail(problem + ", " + describe(s));
        const auto diff = first_difference(plain, extra, rate);
        if (!diff.empty())
            return fail("zero-frame calls between blocks changed the output: " + diff + ", " + describe(s));
    }
    return pass("zero-frame calls around every block of 3 renders left output, guards and head alone");
}

Outcome Run::render_deterministic() {
    Rng rng = rng_for("render.deterministic");
    // The lowest and highest rates of the plan and one common rate between them, each with its own
    // random setting and block sizes.
    for (float rate : {plan_.rates.front(), 44100.0f, plan_.rates.back()}) {
        const Setting s = random_setting(rng);
        const auto blocks = random_blocks(rng, plan_.seq_frames, true);
        const auto a = render_sequence(s, rate, blocks, false);
        const auto b = render_sequence(s, rate, blocks, false);
        const auto diff = first_difference(a, b, rate);
        if (!diff.empty()) return fail("two voices differ at " + diff + ", " + describe(s));
    }
    return pass("3 pairs of voices, " + std::to_string(plan_.seq_frames) + " frames each, identical");
}

// Ramps start from wherever the previous block left them, so a split render
// follows a different path while values move. After a zero-frame block every
// ramp sits on its target with a zero step, and from then on the block size
// must not matter.
Outcome Run::render_block_split() {
    Rng rng = rng_for("render.block_split");
    size_t renders = 0;
    for (float rate : plan_.rates) {
        // The first rate uses the reset values, so that a plugin which only fails with unusual
        // settings can be told from one that fails at once.
        const Setting s = renders == 0 ? reset_setting() : random_setting(rng);
        // Both renders settle first. Values then stand still, and the split is the only difference
        // between them.
        const auto whole = render_sequence(s, rate, {plan_.split_frames}, true);
        // No zero-frame blocks here: the check is about where a note is cut, and
        // render.zero_frames covers the empty calls.
        const auto blocks = random_blocks(rng, plan_.split_frames, false);
        const auto split = render_sequence(s, rate, blocks, true);
        const auto diff = first_difference(whole, split, rate);
        if (!diff.empty()) {
            std::vector<std::string> sizes;
            for (uint32_t n : blocks) sizes.push_back(std::to_string(n));
            return fail("one block of " + std::to_string(plan_.split_frames) + " and blocks of " +
                        join(sizes, " ", 8) + " differ at " + diff + ", " + describe(s));
        }
        ++renders;
    }
    return pass(std::to_string(renders) + " rates, " + std::to_string(plan_.split_frames) +
                " frames in one block and in random splits, identical");
}

Outcome Run::render_finite() {
    const auto &r = sweep();
    // first_bad is set together with the first non-finite count, so testing the text is the same
    // as testing the count, and the message has a setting to name.
    if (!r.first_bad.empty())
        return fail(std::to_string(r.all.nonfinite) + " non-finite sample(s); first " + r.first_bad);
    return pass(std::to_string(r.settings.size()) + " settings, " + std::to_string(r.all.frames) +
                " frames, all finite");
}

Outcome Run::render_bounded() {
    const auto &r = sweep();
    // The peak and its setting are put in the message whatever the outcome, so a passing report
    // also tells how loud the voice can get.
    const std::string peak = "peak " + fmt_float(r.all.peak) +
                             (r.peak_at.empty() ? std::string() : " at " + r.peak_at);
    if (r.all.unbounded)
        return warn(std::to_string(r.all.unbounded) + " sample(s) beyond +-" + fmt_float(kOutputBound) +
                    "; first " + r.first_unbounded + "; " + peak);
    return pass("within +-" + fmt_float(kOutputBound) + ", " + peak);
}

// Far outside the unit range a plugin may be loud, but it should not
// produce NaN or infinity; a host that maps a wide control onto a
// parameter would pass them on.
Outcome Run::render_wide_range() {
    Rng rng = rng_for("render.wide_range");
    std::vector<Setting> settings;
    // Up to four values per parameter and four per modulation input, one changed at a time, at
    // note 60. Values that equal a reset value are left out.
    add_single_sweeps(settings, reset_setting(), {-4.0f, -1.0f, 2.0f, 4.0f}, {-2.0f, -1.0f, 1.0f, 2.0f});
    BlockStats all;
    std::string first;
    for (size_t i = 0; i < settings.size(); ++i) {
        const float rate = plan_.rates[i % plan_.rates.size()];
        BlockStats st;
        // Half the sweep's length per setting, as these settings come on top of the normal sweep.
        // The results stay in local totals, so they cannot colour what render.finite or
        // render.bounded report.
        render_sequence(settings[i], rate, random_blocks(rng, plan_.sweep_frames / 2, true), false,
                        false, nullptr, &st);
        if (st.nonfinite && first.empty()) first = st.first_nonfinite + ", " + describe(settings[i]);
        all.frames += st.frames;
        all.nonfinite += st.nonfinite;
    }
    if (all.nonfinite)
        return warn(std::to_string(all.nonfinite) + " non-finite sample(s); first " + first);
    return pass(std::to_string(settings.size()) + " settings, " + std::to_string(all.frames) +
                " frames, all finite");
}

Outcome Run::render_subnormal() {
    const auto &r = sweep();
    // Counts output samples only. A plugin that works with subnormal numbers inside but outputs
    // none passes.
    if (r.all.subnormal)
        return warn(std::to_string(r.all.subnormal) + " subnormal sample(s); first " + r.first_subnormal);
    return pass("none in " + std::to_string(r.all.frames) + " frames");
}

Outcome Run::voices_independent() {
    Rng rng = rng_for("voices.independent");
    const unsigned nv = opt_.threads ? opt_.threads : plan_.voices;
    const float rate = 48000.0f;
    // One instance for all voices, as a host plays one plugin polyphonically.
    Setting inst = random_setting(rng);
    std::vector<Setting> settings;
    std::vector<std::vector<uint32_t>> blocks;
    for (unsigned k = 0; k < nv; ++k) {
        Setting s = random_setting(rng);
        // All voices share one instance, so they must have its parameter values. They still differ
        // in modulation, note and block sizes, which makes a mix-up between voices audible in the
        // bits.
        s.params = inst.params;
        settings.push_back(s);
        blocks.push_back(random_blocks(rng, plan_.seq_frames, true));
    }
    SharedRec sh(&d(), inst.params);

    // One slot per voice, made in advance. The threads below each append to their own vector, and
    // the outer vector is not resized while they run.
    std::vector<std::vector<uint32_t>> ref(nv), inter(nv), par(nv);
    // The reference: each voice is created, rendered to its end and deleted before the next one
    // exists, so voices cannot disturb one another.
    for (unsigned k = 0; k < nv; ++k) {
        VoiceRun v(&d(), sh.s, rate, settings[k], false);
        for (uint32_t n : blocks[k]) v.block(n, &ref[k], nullptr);
    }
    {
        std::vector<std::unique_ptr<VoiceRun>> vs;
        for (unsigned k = 0; k < nv; ++k)
            vs.push_back(std::make_unique<VoiceRun>(&d(), sh.s, rate, settings[k], false));
        // Block i of every voice is rendered before block i + 1 of any. A voice with fewer blocks
        // drops out early, and the loop ends at the first turn in which no voice has a block left.
        for (size_t i = 0;; ++i) {
            bool any = false;
            for (unsigned k = 0; k < nv; ++k)
                if (i < blocks[k].size()) {
                    vs[k]->block(blocks[k][i], &inter[k], nullptr);
                    any = true;
                }
            if (!any) break;
        }
    }
    // Compared before any thread starts, so state shared between voices is reported as an
    // interleaving problem and not mistaken for a threading one.
    for (unsigned k = 0; k < nv; ++k) {
        const auto diff = first_difference(ref[k], inter[k], rate);
        if (!diff.empty())
            return fail("voice " + std::to_string(k) + " of " + std::to_string(nv) +
                        " renders differently when interleaved with the others block by block: " + diff);
    }
    {
        std::vector<std::unique_ptr<VoiceRun>> vs;
        // All voices are created and get their note-on here, on the calling thread; the threads
        // only render. During that time nobody writes parameters, as the contract demands.
        for (unsigned k = 0; k < nv; ++k)
            vs.push_back(std::make_unique<VoiceRun>(&d(), sh.s, rate, settings[k], false));
        std::vector<std::thread> th;
        for (unsigned k = 0; k < nv; ++k)
            th.emplace_back([&, k] {
                for (uint32_t n : blocks[k]) vs[k]->block(n, &par[k], nullptr);
            });
        // Every thread must be joined before the comparison reads `par` and before the voices are
        // destroyed at the end of the scope.
        for (auto &t : th) t.join();
    }
    for (unsigned k = 0; k < nv; ++k) {
        const auto diff = first_difference(ref[k], par[k], rate);
        if (!diff.empty())
            return fail("voice " + std::to_string(k) + " of " + std::to_string(nv) +
                        " renders differently on its own thread: " + diff);
    }
    return pass(std::to_string(nv) + " voices of one instance, " + std::to_string(plan_.seq_frames) +
                " frames each: one after another, interleaved and on " + std::to_string(nv) +
                " threads, identical");
}

double Run::measure_ns_per_frame(const Setting &s, double seconds) {
    SharedRec sh(&d(), s.params);
    VoiceRun v(&d(), sh.s, 48000.0f, s, true);
    BlockStats warm;
    // One block outside the measurement, so that first-use costs such as cold caches do not count.
    // Its stats are thrown away.
    v.block(256, nullptr, &warm);
    // Best of several short runs: the least disturbed by other work.
    double best = std::numeric_limits<double>::infinity();
    const auto start = std::chrono::steady_clock::now();
    // Runs at least once, however short `seconds` is. Each turn measures 4 x 256 = 1024 frames,
    // about 21 ms of sound at 48 kHz, and the voice plays on from turn to turn.
    do {
        BlockStats one;
        for (int i = 0; i < 4; ++i) v.block(256, nullptr, &one);
        best = std::min(best, one.seconds * 1e9 / double(one.frames));
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds);
    return best;
}

Outcome Run::perf_realtime() {
    const auto &sw = sweep();
    const double base_ns = measure_ns_per_frame(reset_setting(), plan_.perf_seconds);
    // At 48 kHz a frame lasts about 20833 ns. A voice that needs 100 ns per frame gives 1e9 / (100
    // * 48000), or about 208 times real time; below 1 it cannot keep up.
    const double rt = 1e9 / (base_ns * 48000.0);
    // The sweep's timings pick the candidates; each is measured again the
    // same way as the baseline.
    auto costs = sw.costs;
    std::sort(costs.begin(), costs.end(),
              [](const auto &a, const auto &b) { return a.ns_per_frame > b.ns_per_frame; });
    double worst_ns = base_ns;
    size_t worst = 0;
    // Only the three slowest settings are measured again, each for half the baseline's time, which
    // bounds how long the check takes.
    for (size_t i = 0; i < costs.size() && i < 3; ++i) {
        const double ns = measure_ns_per_frame(sw.settings[costs[i].setting], plan_.perf_seconds / 2);
        // Starts from the baseline, so the slowdown is never below 1. `worst` stays 0 when no
        // candidate was slower, and the message then names no setting.
        if (ns > worst_ns) worst_ns = ns, worst = costs[i].setting;
    }
    const double slowdown = worst_ns / base_ns;
    std::string detail = "one voice " + fmt_num(base_ns, 1) + " ns per frame, " + fmt_num(rt, 1) +
                         "x real time at 48000 Hz; worst setting " + fmt_num(slowdown, 2) + "x slower";
    if (worst) detail += ": " + describe(sw.settings[worst]);
    // Missing real time is the graver problem and is reported first; the detail holds the slowdown
    // as well, so neither number is lost.
    if (rt < 1.0) return warn("slower than real time: " + detail);
    if (slowdown > 2.0) return warn("a setting is over 2x slower: " + detail);
    return pass(detail);
}

}  // namespace

// --- public interface ---------------------------------------------------------

const std::vector<CheckInfo> &validator_checks() { return check_table(); }

int ValidationReport::count(CheckOutcome o) const {
    return static_cast<int>(std::count_if(checks.begin(), checks.end(),
                                          [&](const CheckResult &c) { return c.outcome == o; }));
}

ValidationReport validate_library(const std::string &path, const ValidatorOptions &options) {
    // The Run lives only for this call. Its destructor releases the descriptor and then the
    // library, and the returned report holds copies only, so it stays valid.
    Run run(path, options);
    return run.go();
}

const char *to_string(CheckLevel level) { return level == CheckLevel::error ? "error" : "warning"; }

const char *to_string(CheckOutcome o) {
    switch (o) {
    case CheckOutcome::pass: return "pass";
    case CheckOutcome::warn: return "warn";
    case CheckOutcome::fail: return "fail";
    case CheckOutcome::skip: return "skip";
    }
    // Reached only with a value outside the enumeration, such as one cast from an integer. Without
    // a default label, compilers that check enum switches can point at an enumerator that has no
    // name here.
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

std::string format_report_text(const ValidationReport &r) {
    std::ostringstream o;
    o << "library: " << printable(r.path) << "\n";
    if (r.has_descriptor)
        o << "plugin:  " << printable(r.plugin_id) << " (" << printable(r.plugin_name) << "), "
          << r.num_params << " parameters, " << r.num_mods << " modulation inputs\n";
    o << "seed " << r.seed << ", effort " << to_string(r.effort) << "; rates";
    for (float x : r.rates) o << " " << fmt_num(x, 0);
    o << " Hz; block sizes";
    for (auto b : r.block_sizes) o << " " << b;
    o << "\n\n";
    size_t w = 0;
    // The longest check name sets the column width, so the padding below, w minus the name's
    // length, cannot go below zero.
    for (const auto &c : r.checks) w = std::max(w, c.info.name.size());
    for (const auto &c : r.checks) {
        const char *tag = c.outcome == CheckOutcome::pass   ? "PASS"
                          : c.outcome == CheckOutcome::warn ? "WARN"
                          : c.outcome == CheckOutcome::fail ? "FAIL"
                                                            : "SKIP";
        o << "  " << tag << "  " << c.info.name << std::string(w - c.info.name.size(), ' ') << "  "
          << c.detail;
        // Only problems get a replay hint. Each check draws from its own generator, so the seed,
        // the effort and the check's name are enough to get the same settings again. The effort is
        // left out when it is normal, the default.
        if (c.outcome == CheckOutcome::fail || c.outcome == CheckOutcome::warn)
            o << " [replay: --seed " << c.seed
              << (r.effort == Effort::normal ? "" : std::string(" --effort ") + to_string(r.effort))
              << " --only " << c.info.name << "]";
        o << "\n";
    }
    const int warnings = r.count(CheckOutcome::warn), skipped = r.count(CheckOutcome::skip);
    o << "\n";
    // Left out when both counts are zero, so a run without warnings or skips ends with the blank
    // line and the pass and fail counts.
    if (warnings || skipped)
        o << warnings << " warning(s), " << skipped << " skipped\n";
    o << r.passed() << " passed, " << r.failed() << " failed\n";
    return o.str();
}

std::string format_report_json(const ValidationReport &r) {
    std::ostringstream o;
    o << "{\n";
    o << "  \"library\": " << json_string(r.path) << ",\n";
    o << "  \"has_descriptor\": " << (r.has_descriptor ? "true" : "false") << ",\n";
    o << "  \"id\": " << json_string(r.plugin_id) << ",\n";
    o << "  \"name\": " << json_string(r.plugin_name) << ",\n";
    o << "  \"num_params\": " << r.num_params << ",\n";
    o << "  \"num_mods\": " << r.num_mods << ",\n";
    o << "  \"seed\": " << r.seed << ",\n";
    o << "  \"effort\": \"" << to_string(r.effort) << "\",\n";
    o << "  \"rates\": [";
    // The separator goes before every item but the first, so an empty list comes out as [] and no
    // comma trails, which JSON does not allow.
    for (size_t i = 0; i < r.rates.size(); ++i) o << (i ? ", " : "") << json_number(r.rates[i]);
    o << "],\n  \"block_sizes\": [";
    for (size_t i = 0; i < r.block_sizes.size(); ++i) o << (i ? ", " : "") << r.block_sizes[i];
    o << "],\n  \"checks\": [\n";
    for (size_t i = 0; i < r.checks.size(); ++i) {
        const auto &c = r.checks[i];
        // Text that can come from the plugin or the path goes through json_string. The level and
        // outcome are written directly between quotes, because they are fixed words with nothing
        // to escape.
        o << "    {\"name\": " << json_string(c.info.name) << ", \"level\": \""
          << to_string(c.info.level) << "\", \"outcome\": \"" << to_string(c.outcome)
          << "\", \"detail\": " << json_string(c.detail) << ", \"seed\": " << c.seed
          << ", \"seconds\": " << json_number(c.seconds) << "}" << (i + 1 < r.checks.size() ? "," : "")
          << "\n";
    }
    o << "  ],\n";
    // In a strict run warnings are included in "failed"; otherwise they are part of "passed".
    // "warnings" gives their number in both cases, so it overlaps one of the two and must not be
    // added to them.
    o << "  \"passed\": " << r.passed() << ",\n";
    o << "  \"failed\": " << r.failed() << ",\n";
    o << "  \"warnings\": " << r.count(CheckOutcome::warn) << ",\n";
    o << "  \"skipped\": " << r.count(CheckOutcome::skip) << "\n";
    o << "}\n";
    return o.str();
}

}  // namespace torvu::host
