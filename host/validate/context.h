// What every family of checks shares: the loaded library and its
// descriptor, the run's plan and seed, a voice driven block by block into
// guarded buffers, settings, and the renders that several checks read.
//
// A check is a small self-describing unit (check.h); this header is what
// its function gets to work with.
#pragma once

#include "validator.h"

#include "crash_report.h"
#include "guarded_buffer.h"
#include <plugin/plugin_library.h>

#include <zq_plugin.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace torvu::host::validate {

// |x| above this is reported by `render.bounded`: 24 dB over full scale,
// far more than a voice needs. Only a warning: a voice with resonant
// filters and power shapers can legitimately get much louder at extreme
// settings (the oscillator voice peaks near 1e6 with low damping and a
// high shaper exponent, inside its unit ranges), which a host has to know
// but which is not a broken contract. NaN and infinity are errors
// (`render.finite`).
constexpr float kOutputBound = 16.0f;

constexpr uint32_t kUnwrittenTag = 0x7FD1CE5Au;  // quiet NaN, payload 0x51CE5A

inline uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}
inline float float_of(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

std::string fmt_float(float x);
std::string fmt_num(double x, int prec = 3);
// `items` with `sep` between them; past the first `max`, the rest as
// sep + "...".
std::string join(const std::vector<std::string> &items, const char *sep,
                 size_t max = std::numeric_limits<size_t>::max());
// A bounded copy of a C string from the plugin.
std::string read_cstr(const char *s);
uint64_t name_hash(const std::string &s);

// splitmix64: the same numbers on every platform and standard library.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    float range(float lo, float hi) { return lo + static_cast<float>(uniform()) * (hi - lo); }
    uint32_t below(uint32_t n) { return n ? static_cast<uint32_t>(next() % n) : 0; }

private:
    uint64_t s_;
};

// How much each check renders, by effort.
struct Plan {
    std::vector<float> rates;
    std::vector<uint32_t> blocks;
    uint32_t seq_frames;     // frames of a render with random block sizes
    uint32_t split_frames;   // the long block of render.block_split
    uint32_t sweep_frames;   // frames per sweep setting
    uint32_t random_settings;
    bool wide_sweep;
    unsigned voices;         // voices of voices.independent
    double perf_seconds;     // time for the baseline measurement
    double tail_seconds;     // length of each render of render.tail
};
Plan make_plan(Effort e);

// A shared record, given `params` (one value per parameter, in order).
struct SharedRec {
    const zq_plugin_info_s *d;
    zq_plugin_shared_s *s;
    explicit SharedRec(const zq_plugin_info_s *desc, const std::vector<float> &params = {});
    ~SharedRec() { ZQ_CALL(d, shared_delete, s); }
    SharedRec(const SharedRec &) = delete;
    SharedRec &operator=(const SharedRec &) = delete;
};

// What a voice is given: parameter values for its instance, modulation
// values after note-on, and a pitch.
struct Setting {
    std::vector<float> params, mods;
    float note = 60.0f;
    std::string label;  // what makes it special, for messages
};

// A deterministic, bounded input signal, a function of the frame's index in
// the note, so that a split render reads what a long block reads.
float input_sample(uint64_t t);

// What the samples of one or more blocks looked like.
struct BlockStats {
    uint64_t frames = 0, unwritten = 0, overrun = 0, nonfinite = 0, unbounded = 0, subnormal = 0;
    float peak = 0.0f;  // largest finite |x|
    std::string first_unwritten, first_overrun, first_nonfinite, first_unbounded,
        first_subnormal;
    uint64_t first_subnormal_frame = 0;  // frame in the note of the first subnormal sample
    double seconds = 0;  // time in prepare_block and process_replace
};

// A voice driven from note-on to its last block, one call sequence at a
// time. Every block goes into a guarded buffer (guarded_buffer.h) whose
// tight side is `side`. `text` describes the setting for crash reports
// (`setting_text`; by default the setting's label).
class VoiceRun {
public:
    VoiceRun(const zq_plugin_info_s *d, zq_plugin_shared_s *shared, float rate, const Setting &s,
             bool settle, std::string text = {}, GuardSide side = GuardSide::end);
    ~VoiceRun();
    VoiceRun(const VoiceRun &) = delete;
    VoiceRun &operator=(const VoiceRun &) = delete;

    zq_plugin_voice_s *voice() const { return v_; }
    const zq_plugin_info_s *descriptor() const { return d_; }

    // One prepare_block/process_replace pair of n frames. Appends the output
    // bits to `keep` (when given) and counts what it saw into `stats`. With
    // `zero_calls`, also makes zero-frame process_replace calls before and
    // after the block and records in `zero_problem` what they changed.
    void block(uint32_t n, std::vector<uint32_t> *keep, BlockStats *stats, bool zero_calls = false,
               std::string *zero_problem = nullptr);
    // The two halves of block(), for checks that call something in between
    // (a parameter write, say): prepare_block, then process_replace of the
    // same n frames.
    void prepare(uint32_t n);
    void process(uint32_t n, std::vector<uint32_t> *keep, BlockStats *stats);
    // note_on with flag 0 on the same voice, then the setting's modulation
    // values, as a host starts its next note.
    void restart(const Setting &s);

    uint64_t frames_done() const { return t_; }
    float rate() const { return rate_; }

    // The setting as crash reports name it.
    std::string setting_text;
    // Zeros as input instead of input_sample().
    bool silent_input = false;

private:
    std::string where(size_t i) const;
    void analyse(uint32_t n, BlockStats &s) const;
    void zero_call(std::string *problem, const char *when);

    const zq_plugin_info_s *d_;
    zq_plugin_voice_s *v_ = nullptr;
    float rate_, note_, freq_;
    uint64_t t_ = 0;
    uint32_t prepared_ = 0;
    GuardSide side_;
    GuardedBuffer buf_;
    std::vector<float> in_;
};

// Random block sizes summing to `frames`, with the small and odd sizes that
// catch off-by-one loops, and zero-frame blocks now and then.
std::vector<uint32_t> random_blocks(Rng &rng, uint32_t frames, bool zeros);

// Where two renders of the same calls first differ, or empty. Unwritten
// samples are left out (render.writes_all reports them).
std::string first_difference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b,
                             float rate);

struct Outcome {
    CheckOutcome outcome = CheckOutcome::pass;
    std::string detail;
};
inline Outcome pass(std::string d) { return {CheckOutcome::pass, std::move(d)}; }
inline Outcome fail(std::string d) { return {CheckOutcome::fail, std::move(d)}; }
inline Outcome warn(std::string d) { return {CheckOutcome::warn, std::move(d)}; }
inline Outcome skip(std::string d) { return {CheckOutcome::skip, std::move(d)}; }

// A descriptor the run owns, released through its own plugin_exit. A plugin
// that hands out one descriptor twice must not have it released twice: the
// copies are passed `primary` and leave that one alone.
struct Descriptor {
    zq_plugin_info_s *d = nullptr;
    bool aliases_primary = false;
    Descriptor() = default;
    explicit Descriptor(zq_plugin_info_s *p, const zq_plugin_info_s *primary = nullptr) : d(p) {
        if (p && p == primary) {
            aliases_primary = true;
            d = nullptr;
        }
    }
    ~Descriptor() { reset(); }
    void reset() {
        if (d && d->plugin_exit) ZQ_CALL(d, plugin_exit, d);
        d = nullptr;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

struct SweepResult {
    BlockStats all;
    std::string first_bad;        // the first non-finite output and its setting
    std::string first_unbounded;  // the first output beyond the bound and its setting
    std::string peak_at;          // setting of the largest |x|
    std::string first_subnormal;
    struct Cost {
        double ns_per_frame;
        size_t setting;
    };
    std::vector<Cost> costs;
    std::vector<Setting> settings;
};

// The library under test and everything the checks share. Built once per
// process (in a child, once per group of checks); renders that several
// checks read (the grid, the sweep) are made on first use.
class Context {
public:
    Context(const std::string &path, const ValidatorOptions &opt);
    // Loads the library and asks for the descriptor. Throws LoadError when
    // the OS loader refuses the file.
    void load();

    Rng rng_for(const std::string &name) const { return Rng(opt.seed ^ name_hash(name)); }
    bool have_descriptor() const { return primary.d != nullptr; }
    // The entry point called with `index` (init must be set).
    zq_plugin_info_s *call_init(int32_t index) const {
        return call_slot(ZQ_PLUGIN_ENTRY_NAME, init, index);
    }
    const zq_plugin_info_s &d() const { return *primary.d; }

    Setting reset_setting() const;
    Setting random_setting(Rng &rng) const;
    std::string describe(const Setting &s) const;
    // `s` with the parameters that spread a note's random start values
    // (named "*rand*") at their reset values: the random generators are what
    // a voice may keep from note to note, and at the reset values they do
    // not show.
    Setting without_note_randomness(Setting s) const;
    std::vector<uint32_t> render_sequence(const Setting &s, float rate,
                                          const std::vector<uint32_t> &blocks, bool settle,
                                          bool zero_calls = false,
                                          std::string *zero_problem = nullptr,
                                          BlockStats *stats = nullptr,
                                          GuardSide side = GuardSide::end);
    // What the renders over every rate and block size of the plan saw, with
    // the buffers tight at their end or at their start.
    const BlockStats &grid(GuardSide side = GuardSide::end);
    const SweepResult &sweep();
    void add_single_sweeps(std::vector<Setting> &out, const Setting &base,
                           const std::vector<float> &pvals, const std::vector<float> &mvals) const;
    double measure_ns_per_frame(const Setting &s, double seconds);

    std::string path;
    ValidatorOptions opt;
    Plan plan;
    std::shared_ptr<Library> lib;
    std::string bind_now_error;
    zq_plugin_init_fn init = nullptr;
    Descriptor primary;
    bool slots_ok = false;
    std::vector<std::string> param_names, mod_names;

private:
    std::optional<BlockStats> grid_end_, grid_start_;
    std::optional<SweepResult> sweep_;
};

}  // namespace torvu::host::validate
