/*
 * Loads a plugin library, drives its voices block by block and sums up what their output looked
 * like. Context::load() has to run first and set slots_ok, since settings and renders call
 * straight through the descriptor. A render makes a SharedRec from the setting's parameters and a
 * VoiceRun on top of it; each block is placed in a guarded buffer, processed, and examined by
 * analyse() when statistics are wanted. The grid and the sweep collect those statistics over many
 * settings and keep them, so later callers read them without rendering again.
 */
#include "context.h"

#include "crash_report.h"
#include <common/text_out.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace torvu::host::validate {

// Nine significant digits are enough to tell any two finite floats apart: 0.1f prints as
// 0.100000001. A NaN shows its bits, since its payload is what tells one from another.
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

std::string fmt_num(double x, int prec) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", prec, x);
    return buf;
}

std::string join(const std::vector<std::string> &items, const char *sep, size_t max) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < max; ++i) out += (i ? sep : "") + items[i];
    if (items.size() > max) out += std::string(sep) + "...";
    return out;
}

std::string read_cstr(const char *s) {
    if (!s) return {};
    std::string out;
    // The 4096-character limit ends the copy even if the plugin's string has no terminator.
    for (size_t i = 0; i < 4096 && s[i]; ++i) out += s[i];
    return out;
}

// 64-bit FNV-1a, which unlike std::hash gives the same value with every standard library, so the
// generators that rng_for() seeds from it repeat across platforms. The unsigned char keeps bytes
// above 127 from being sign-extended.
uint64_t name_hash(const std::string &s) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ull;
    return h;
}

// Plan's numbers have no defaults, so each case must set all of them. For scale, quick's block
// sizes add up to 5165 frames; grid() plays each size twice in two renders per rate, which over
// three rates makes 61980 frames.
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
        p.tail_seconds = 2.0;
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
        p.tail_seconds = 4.0;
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
        p.tail_seconds = 8.0;
        break;
    }
    return p;
}

SharedRec::SharedRec(const zq_plugin_info_s *desc, const std::vector<float> &params)
    : d(desc), s((note_context("making an instance"), ZQ_CALL(desc, shared_new, desc))) {
    // Throwing here leaves the object unbuilt, so its destructor does not run and shared_delete is
    // not called with null.
    if (!s) throw std::runtime_error("shared_new returned null");
    for (uint32_t p = 0; p < params.size(); ++p) ZQ_CALL(d, set_param_value, s, p, params[p]);
    note_context(nullptr);
}

// The integer part runs from -100 to 99, so samples lie from -0.25 to 0.2475; frame 0 gives -0.25,
// frame 1 gives (37 - 100) / 400 = -0.1575. As 37 and 200 share no factor, the signal takes 200
// distinct values before it repeats.
float input_sample(uint64_t t) {
    return static_cast<float>(static_cast<int>((t * 37u) % 200u) - 100) * (1.0f / 400.0f);
}

// --- VoiceRun -------------------------------------------------------------------

VoiceRun::VoiceRun(const zq_plugin_info_s *d, zq_plugin_shared_s *shared, float rate,
                   const Setting &s, bool settle, std::string text, GuardSide side)
    : d_(d), rate_(rate), note_(s.note), freq_(note_to_hz(s.note)), side_(side) {
    setting_text = text.empty() ? s.label : std::move(text);
    note_start(rate, setting_text);
    v_ = ZQ_CALL(d, voice_new, d, 0);
    if (!v_) throw std::runtime_error("voice_new returned null");
    // Set before the sample rate and the note-on, so those calls already find the record. The
    // voice holds just the pointer: the record has to outlive it.
    v_->shared = shared;
    ZQ_CALL(d, set_sample_rate, v_, rate);
    restart(s);
    // Settling is a zero-frame prepare and process; t_ stays 0, so the next block still starts at
    // the note's first frame.
    if (settle) block(0, nullptr, nullptr);
}

VoiceRun::~VoiceRun() { ZQ_CALL(d_, voice_delete, v_); }

void VoiceRun::restart(const Setting &s) {
    // note_on takes a whole key, while freq_ and note_ keep the exact pitch for prepare_block:
    // 60.4 sends key 60 but the frequency of 60.4. The clamp keeps the cast to uint8_t in range.
    const int n = static_cast<int>(std::lround(std::clamp(s.note, 0.0f, 127.0f)));
    note_start(rate_, setting_text);
    ZQ_CALL(d_, note_on, v_, 0, static_cast<uint8_t>(n), 0.8f);
    for (uint32_t m = 0; m < s.mods.size(); ++m)
        if (s.mods[m] != 0.0f) ZQ_CALL(d_, set_mod_value, v_, m, s.mods[m], 0);
    note_ = s.note;
    freq_ = note_to_hz(s.note);
    t_ = 0;
}

void VoiceRun::prepare(uint32_t n) {
    note_block(n, rate_, setting_text);
    ZQ_CALL(d_, prepare_block, v_, n, freq_, note_, 0.0f, 0.0f);
    prepared_ = n;
}

void VoiceRun::process(uint32_t n, std::vector<uint32_t> *keep, BlockStats *stats) {
    float *out = buf_.place(2 * size_t(n), side_, kUnwrittenTag, n, rate_);
    // At least one element, so that data() points to real storage even for a zero-frame block.
    in_.resize(std::max<size_t>(n, 1));
    for (uint32_t i = 0; i < n; ++i) in_[i] = silent_input ? 0.0f : input_sample(t_ + i);
    const auto t0 = std::chrono::steady_clock::now();
    ZQ_CALL(d_, process_replace, v_, 1, in_.data(), out, n);
    const auto t1 = std::chrono::steady_clock::now();
    if (stats) {
        stats->seconds += std::chrono::duration<double>(t1 - t0).count();
        analyse(n, *stats);
    }
    if (keep)
        for (size_t i = 0; i < 2 * size_t(n); ++i) keep->push_back(bits_of(out[i]));
    // Moved on only after analyse(), whose where() takes t_ as the block's first frame.
    t_ += n;
}

void VoiceRun::block(uint32_t n, std::vector<uint32_t> *keep, BlockStats *stats, bool zero_calls,
                     std::string *zero_problem) {
    float *out = buf_.place(2 * size_t(n), side_, kUnwrittenTag, n, rate_);
    in_.resize(std::max<size_t>(n, 1));
    for (uint32_t i = 0; i < n; ++i) in_[i] = silent_input ? 0.0f : input_sample(t_ + i);

    note_block(n, rate_, setting_text);
    const auto t0 = std::chrono::steady_clock::now();
    ZQ_CALL(d_, prepare_block, v_, n, freq_, note_, 0.0f, 0.0f);
    if (zero_calls) zero_call(zero_problem, "after prepare_block");
    ZQ_CALL(d_, process_replace, v_, 1, in_.data(), out, n);
    const auto t1 = std::chrono::steady_clock::now();
    if (zero_calls) zero_call(zero_problem, "after process_replace");

    if (stats) {
        stats->seconds += std::chrono::duration<double>(t1 - t0).count();
        analyse(n, *stats);
    }
    if (keep)
        for (size_t i = 0; i < 2 * size_t(n); ++i) keep->push_back(bits_of(out[i]));
    t_ += n;
}

// Index i counts interleaved floats: with t_ at 100, i = 5 is frame 102, right.
std::string VoiceRun::where(size_t i) const {
    return "frame " + std::to_string(t_ + i / 2) + (i % 2 ? " right" : " left") + " at " +
           fmt_num(rate_, 0) + " Hz";
}

void VoiceRun::analyse(uint32_t n, BlockStats &s) const {
    s.frames += n;
    const float *out = buf_.block();
    for (size_t i = 0; i < 2 * size_t(n); ++i) {
        const uint32_t b = bits_of(out[i]);
        // The tag is itself a NaN, so it is matched by its bits before the finite test; otherwise
        // unwritten samples would count as non-finite output.
        if (b == kUnwrittenTag) {
            if (!s.unwritten++)
                s.first_unwritten = where(i) + " (block of " + std::to_string(n) + ")";
            continue;
        }
        const float x = out[i];
        if (std::isfinite(x)) s.peak = std::max(s.peak, std::fabs(x));
        if (!std::isfinite(x)) {
            if (!s.nonfinite++) s.first_nonfinite = fmt_float(x) + " at " + where(i);
        } else if (std::fabs(x) > kOutputBound) {
            if (!s.unbounded++) s.first_unbounded = fmt_float(x) + " at " + where(i);
        } else if (std::fpclassify(x) == FP_SUBNORMAL) {
            // Zero is not subnormal, so silence does not count. The counter is 0 only before the
            // first hit, so the text and frame are those of the first one over all blocks added to
            // s.
            if (!s.subnormal++) {
                s.first_subnormal = fmt_float(x) + " at " + where(i);
                s.first_subnormal_frame = t_ + i / 2;
            }
        }
    }
    if (const size_t changed = buf_.changed_guards()) {
        // Tested before the count grows, so the message stays that of the first block to overrun;
        // a guard index of -3 reads as "float 3 before".
        if (!s.overrun) {
            const long k = buf_.first_changed_guard();
            s.first_overrun = "float " + std::to_string(k < 0 ? -k : k) +
                              (k < 0 ? " before" : " after") + " the block of " +
                              std::to_string(n) + " frames at " + fmt_num(rate_, 0) + " Hz";
        }
        s.overrun += changed;
    }
}

// A zero-frame process_replace: the output area must stay untouched and
// so must the voice's head and sample rate.
void VoiceRun::zero_call(std::string *problem, const char *when) {
    GuardedBuffer z;
    float *out = z.place(0, GuardSide::end, kUnwrittenTag, 0, rate_);
    unsigned char before[ZQ_VOICE_HEAD_SIZE + 4], after[ZQ_VOICE_HEAD_SIZE + 4];
    std::memcpy(before, v_, sizeof before);
    float in = 0.0f;
    ZQ_CALL(d_, process_replace, v_, 1, &in, out, 0);
    std::memcpy(after, v_, sizeof after);
    if (!problem || !problem->empty()) return;
    if (const long k = z.first_changed_guard()) {
        *problem = std::string("a zero-frame call ") + when + " wrote to its output (float " +
                   std::to_string(k < 0 ? -k : k) + (k < 0 ? " before" : " after") +
                   " the pointer) at " + fmt_num(rate_, 0) + " Hz";
        return;
    }
    if (std::memcmp(before, after, sizeof before) != 0)
        *problem = std::string("a zero-frame call ") + when +
                   " changed the voice's head or sample rate";
}

std::vector<uint32_t> random_blocks(Rng &rng, uint32_t frames, bool zeros) {
    static const uint32_t picks[] = {1, 2, 3, 7, 16, 17, 64, 100, 255, 256, 511, 1000, 1024};
    std::vector<uint32_t> out;
    uint32_t left = frames;
    while (left > 0) {
        // One chance in eight before each block. With `zeros` off this draw is not made, so the
        // same seed then gives other sizes.
        if (zeros && rng.below(8) == 0) out.push_back(0);
        uint32_t n = rng.below(4) == 0 ? 1 + rng.below(std::min<uint32_t>(left, 4096))
                                       : picks[rng.below(sizeof picks / sizeof picks[0])];
        // The cut to what is left makes the sizes add up exactly: 5 left and a pick of 64 gives 5.
        // As left is not 0 here, n is at least 1 and the loop ends.
        n = std::min(n, left);
        out.push_back(n);
        left -= n;
    }
    return out;
}

std::string first_difference(const std::vector<uint32_t> &a, const std::vector<uint32_t> &b,
                             float rate) {
    const size_t n = std::min(a.size(), b.size());
    // Bits are compared, not values: 0.0 and -0.0 differ, while two NaNs with the same bits match.
    for (size_t i = 0; i < n; ++i) {
        if (a[i] == b[i] || a[i] == kUnwrittenTag || b[i] == kUnwrittenTag) continue;
        return "frame " + std::to_string(i / 2) + (i % 2 ? " right" : " left") + " at " +
               fmt_num(rate, 0) + " Hz: " + fmt_float(float_of(a[i])) + " vs " +
               fmt_float(float_of(b[i]));
    }
    if (a.size() != b.size()) return "different lengths";
    return {};
}

// --- Context ---------------------------------------------------------------------

Context::Context(const std::string &p, const ValidatorOptions &o)
    : path(p), opt(o), plan(make_plan(o.effort)) {}

void Context::load() {
    note_context("the library's initialisation, loading it");
    // Load with immediate binding; a library that only loads lazily is
    // still checked, and entry.bind_now reports why.
    try {
        lib = Library::open(path, Library::Options{true});
    } catch (const LoadError &e) {
        if (e.kind() != LoadErrorKind::not_a_library) throw;
        bind_now_error = e.what();
        lib = Library::open(path, Library::Options{false});  // throws if it cannot load at all
    }
    init = reinterpret_cast<zq_plugin_init_fn>(lib->symbol(ZQ_PLUGIN_ENTRY_NAME));
    note_context("asking for the descriptor");
    // primary is declared after lib and so destroyed before it, which lets its plugin_exit run
    // while the library is still held.
    if (init) primary.d = call_init(0);
    // Implausible counts stop the checks that call the plugin as surely as
    // a missing slot does.
    slots_ok = have_descriptor() && missing_required_slots(d()).empty() &&
               d().num_params < 4096 && d().num_mods < 4096;
    // A name's place in its list is the parameter or modulation index, which describe() relies on;
    // a null name becomes an empty string, so the numbering has no gaps.
    if (slots_ok) {
        note_context("reading the parameter and modulation names");
        for (uint32_t i = 0; i < d().num_params; ++i)
            param_names.push_back(read_cstr(ZQ_CALL(&d(), get_param_name, &d(), i)));
        for (uint32_t i = 0; i < d().num_mods; ++i)
            mod_names.push_back(read_cstr(ZQ_CALL(&d(), get_mod_name, &d(), i)));
    }
}

// Needs slots_ok. Sizes both vectors to the descriptor's counts, which other methods index by
// parameter and modulation number without checks.
Setting Context::reset_setting() const {
    Setting s;
    for (uint32_t p = 0; p < d().num_params; ++p) s.params.push_back(ZQ_CALL(&d(), get_param_reset, &d(), p));
    s.mods.assign(d().num_mods, 0.0f);
    s.note = 60.0f;
    s.label = "reset values";
    return s;
}

// Parameters fall in 0 to 1, about half the modulation inputs in -0.25 to 0.25 with the rest at 0,
// and the note is a whole number from 24 to 108 (24 + 84). The order of the draws matters:
// changing it gives other settings for the same seed.
Setting Context::random_setting(Rng &rng) const {
    Setting s = reset_setting();
    for (auto &p : s.params) p = rng.range(0.0f, 1.0f);
    for (auto &m : s.mods) m = rng.below(2) ? rng.range(-0.25f, 0.25f) : 0.0f;
    s.note = static_cast<float>(24 + rng.below(85));
    s.label = "random";
    return s;
}

// Names only what differs from the reset values, so a setting that changes nothing but the note
// reads "note sweep (note 24)".
std::string Context::describe(const Setting &s) const {
    std::string out = s.label + " (note " + fmt_float(s.note);
    const Setting r = reset_setting();
    for (uint32_t p = 0; p < s.params.size(); ++p)
        if (bits_of(s.params[p]) != bits_of(r.params[p]))
            out += ", " + printable(param_names[p]) + "=" + fmt_float(s.params[p]);
    for (uint32_t m = 0; m < s.mods.size(); ++m)
        if (s.mods[m] != 0.0f) out += ", mod " + printable(mod_names[m]) + "=" + fmt_float(s.mods[m]);
    return out + ")";
}

Setting Context::without_note_randomness(Setting s) const {
    for (uint32_t p = 0; p < s.params.size() && p < param_names.size(); ++p)
        if (param_names[p].find("rand") != std::string::npos)
            s.params[p] = ZQ_CALL(&d(), get_param_reset, &d(), p);
    return s;
}

std::vector<uint32_t> Context::render_sequence(const Setting &s, float rate,
                                               const std::vector<uint32_t> &blocks, bool settle,
                                               bool zero_calls, std::string *zero_problem,
                                               BlockStats *stats, GuardSide side) {
    // A fresh record and voice for each render, so nothing in them carries over from the last. The
    // record is declared first and so deleted last, after the voice that points to it.
    SharedRec sh(&d(), s.params);
    VoiceRun v(&d(), sh.s, rate, s, false, describe(s), side);
    if (settle) v.block(0, nullptr, nullptr);
    std::vector<uint32_t> out;
    for (uint32_t n : blocks) v.block(n, &out, stats, zero_calls, zero_problem);
    return out;
}

const BlockStats &Context::grid(GuardSide side) {
    // Each side has its own cache, but both seed the same "grid" generator and so render the same
    // settings, which leaves the guard side as the only difference in what is asked of the plugin.
    auto &cache = side == GuardSide::end ? grid_end_ : grid_start_;
    if (cache) return *cache;
    BlockStats g;
    Rng rng = rng_for("grid");
    for (float rate : plan.rates) {
        std::vector<uint32_t> blocks;
        for (uint32_t b : plan.blocks) blocks.insert(blocks.end(), {b, b});
        render_sequence(reset_setting(), rate, blocks, false, false, nullptr, &g, side);
        Setting s = random_setting(rng);
        std::reverse(blocks.begin(), blocks.end());
        render_sequence(s, rate, blocks, false, false, nullptr, &g, side);
    }
    cache = g;
    return *cache;
}

void Context::add_single_sweeps(std::vector<Setting> &out, const Setting &base,
                                const std::vector<float> &pvals,
                                const std::vector<float> &mvals) const {
    for (uint32_t p = 0; p < d().num_params; ++p)
        for (float v : pvals) {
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

const SweepResult &Context::sweep() {
    if (sweep_) return *sweep_;
    SweepResult r;
    Rng rng = rng_for("sweep");
    const Setting base = reset_setting();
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
    if (plan.wide_sweep) {
        pvals.insert(pvals.end(), {0.01f, 0.4f, 0.6f, 0.99f});
        mvals.insert(mvals.end(), {-0.4f, -0.01f, 0.01f, 0.4f});
    }
    add_single_sweeps(r.settings, base, pvals, mvals);
    for (uint32_t i = 0; i < plan.random_settings; ++i) r.settings.push_back(random_setting(rng));

    for (size_t i = 0; i < r.settings.size(); ++i) {
        const Setting &s = r.settings[i];
        // Rates take turns instead of each setting being played at all of them: with three rates,
        // setting 7 gets 7 % 3 = 1, the second.
        const float rate = plan.rates[i % plan.rates.size()];
        const auto blocks = random_blocks(rng, plan.sweep_frames, true);
        BlockStats st;
        render_sequence(s, rate, blocks, false, false, nullptr, &st);
        if (st.nonfinite && r.first_bad.empty()) r.first_bad = st.first_nonfinite + ", " + describe(s);
        if (st.unbounded && r.first_unbounded.empty())
            r.first_unbounded = st.first_unbounded + ", " + describe(s);
        // Must come before r.all.peak is raised below, or the test would never hold.
        if (st.peak > r.all.peak) r.peak_at = describe(s);
        if (st.subnormal && r.first_subnormal.empty())
            r.first_subnormal = st.first_subnormal + ", " + describe(s);
        if (st.frames) r.costs.push_back({st.seconds * 1e9 / double(st.frames), i});
        // Only these are added up; unwritten and overrun in r.all stay 0, and grid() is where they
        // are counted.
        r.all.frames += st.frames;
        r.all.nonfinite += st.nonfinite;
        r.all.unbounded += st.unbounded;
        r.all.subnormal += st.subnormal;
        r.all.peak = std::max(r.all.peak, st.peak);
    }
    sweep_ = std::move(r);
    return *sweep_;
}

double Context::measure_ns_per_frame(const Setting &s, double seconds) {
    SharedRec sh(&d(), s.params);
    VoiceRun v(&d(), sh.s, 48000.0f, s, true, describe(s));
    BlockStats warm;
    // The first block's time is dropped, so first-use costs do not enter the measurement.
    v.block(256, nullptr, &warm);
    // Best of several short runs: the least disturbed by other work.
    double best = std::numeric_limits<double>::infinity();
    const auto start = std::chrono::steady_clock::now();
    // Runs at least once, so best gets a measured value even for seconds = 0. Each run is 4 * 256
    // = 1024 frames: 51.2 microseconds gives 50 ns per frame.
    do {
        BlockStats one;
        for (int i = 0; i < 4; ++i) v.block(256, nullptr, &one);
        best = std::min(best, one.seconds * 1e9 / double(one.frames));
    } while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds);
    return best;
}

}  // namespace torvu::host::validate
