// The call-sequence harness shared by both plugins: a fuzzer's byte string
// read as a sequence of slot calls in the order the interface allows
// (descriptor, shared record, voices bound and given a rate, then note-ons
// with their modulation values and zero-frame block, parameter values, rate
// changes, voices replaced, and blocks: prepare_block(n) followed by
// process_replace(m <= n), always with an input buffer), with arbitrary
// floats (NaN and infinities too, also where a host keeps to finite
// values: the plugin must stay within its record and buffers whatever it
// is given), indices, rates and block sizes 0 .. 8192. After every call it
// checks what the interface and the plugin promise:
//   - a slot writes only the record it is given (bytes of every other
//     record compared), and a note-on with a non-zero flag, a modulation or
//     parameter index out of range and an empty block change nothing;
//   - a value set is the value read back, bit for bit;
//   - a block writes every one of its 2 * m output floats (the buffer is
//     filled with a signalling NaN no arithmetic produces), nothing before
//     or after them (guard floats), never its input, and (for a plugin
//     whose Traits say so) the same sample on both channels;
//   - the other render path gives the same output and record from a copy
//     of the record as it stood before the block (for one block in four,
//     as the input chooses);
//   - every phase stays in its range: [0, 1] while the increments the block
//     steps by are finite and below 2^30 periods, [0, 1] or NaN once one was
//     NaN; only an increment beyond that (which no rate and frequency a host
//     uses come near) releases the check until the next note-on;
//   - the plugin's own record invariants and output bounds (Traits).
// A failed check prints what failed and aborts, which libFuzzer keeps as a
// crash input.
//
// Each plugin's Traits sets how many frames one input may render in all
// (`frame_budget`), which keeps every run short enough for millions of
// them: blocks are prepared with up to 8192 frames and rendered with as
// many of them as the budget has left. (Allowing one long block per input
// made libFuzzer keep mostly inputs with one, at a third of the rate. Long
// blocks are rendered by the path tests and the validator, up to 4096
// frames, and by the real-time check, up to 8192.)
#pragma once

#include "fuzz_input.h"

#include <zq_plugin.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" zq_plugin_info_s *zq_plugin_init(int32_t index);

namespace torvu::fuzz {

[[noreturn]] inline void fail(const char *format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("call sequence check failed: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

inline uint32_t bits_of(float x) {
    uint32_t b;
    std::memcpy(&b, &x, 4);
    return b;
}

// Floats compared bit for bit, any NaN equal to any NaN.
inline bool same_floats(const float *a, const float *b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (bits_of(a[i]) != bits_of(b[i]) && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

// Fills output buffers: a signalling NaN. Every result of arithmetic is a
// quiet NaN or a number, so a float still holding this was not written.
inline constexpr uint32_t unwritten_bits = 0x7F8A5A5Au;
inline constexpr size_t guard_floats = 16;

// Floats handed to the plugin never carry the sentinel's bits themselves.
inline float no_sentinel(float x) {
    return (bits_of(x) & 0x7FFFFFFFu) == unwritten_bits ? std::nanf("") : x;
}

// What a block's increments allow the phases to do.
enum class PhaseRange { unit, unit_or_nan, unchecked };

// The largest increment magnitude of a block and whether one is NaN.
struct IncrementBound {
    double magnitude = 0.0;
    bool nan = false;

    // |current + k * step| for k = 0 .. m, with room for the roundings of
    // m additions; a NaN current or scale makes every increment NaN, a NaN
    // step every one after the first.
    void add_ramp(float current, float step, uint32_t m, double scale) {
        if (std::isnan(current) || std::isnan(scale)) {
            nan = true;
            return;
        }
        double reach = std::fabs(double(current));
        if (std::isnan(step)) nan = true;
        else reach += double(m) * std::fabs(double(step));
        const double b = reach * std::fabs(scale) * (1.0 + 0x1p-10);
        if (!(b <= magnitude)) magnitude = b;
    }
};

inline bool in_unit(float p) { return p >= 0.0f && p <= 1.0f; }

template <class T>
class VoiceCalls {
public:
    using Voice = typename T::Voice;

    explicit VoiceCalls(FuzzInput &in) : in_(in) {}

    void run() {
        info_ = zq_plugin_init(0);
        if (!info_) fail("zq_plugin_init(0) returned null");
        if (info_->num_params != T::num_params || info_->num_mods != T::num_mods)
            fail("descriptor counts %u/%u", info_->num_params, info_->num_mods);
        shared_ = info_->shared_new(info_);
        if (!shared_) fail("shared_new returned null");
        for (uint32_t i = 0; i < T::num_params; ++i)
            if (bits_of(info_->get_param_value(shared_, i)) != bits_of(info_->get_param_reset(info_, i)))
                fail("parameter %u does not start at its reset value", i);
        const uint32_t voices = 1 + in_.below(max_voices);
        for (uint32_t k = 0; k < voices; ++k) new_voice(slots_[k]);
        num_slots_ = voices;

        for (uint32_t op = 0; op < max_ops && !in_.empty(); ++op) step();

        for (uint32_t k = 0; k < num_slots_; ++k) info_->voice_delete(slots_[k].voice);
        info_->shared_delete(shared_);
        info_->plugin_exit(info_);
    }

private:
    static constexpr uint32_t max_voices = 3;
    static constexpr uint32_t max_ops = 512;

    struct Slot {
        zq_plugin_voice_s *voice = nullptr;
        PhaseRange phases = PhaseRange::unit;
    };

    Voice &rec(const Slot &s) { return *reinterpret_cast<Voice *>(s.voice); }

    // An index for a slot: any, for a plugin that ignores those out of
    // range (ours do), a valid one otherwise (the interface leaves them to
    // the host).
    uint32_t index(uint32_t count) {
        const uint32_t i = in_.index(count);
        return T::ignores_bad_indices ? i : i % count;
    }

    void new_voice(Slot &s) {
        s.voice = info_->voice_new(info_, in_.u32());
        if (!s.voice) fail("voice_new returned null");
        if (s.voice->info != info_ || s.voice->shared != nullptr) fail("new voice head");
        Voice expected;
        std::memset(&expected, 0, sizeof expected);
        std::memcpy(&expected, s.voice, sizeof(zq_plugin_voice_s));
        T::initial_values(expected);
        if (std::memcmp(&expected, s.voice, sizeof expected) != 0) fail("a new voice record is not as created");
        s.voice->shared = shared_;
        set_rate(s, in_.sample_rate());
        s.phases = PhaseRange::unit;
    }

    // Bytes of every record other than `except` (null: all), to show that a
    // call wrote only its own record. Kept on the stack: an allocation per
    // call under AddressSanitizer would cost more than the call.
    struct Snapshot {
        unsigned char bytes[max_voices * sizeof(Voice) + sizeof(typename T::Shared)];
        size_t size = 0;
        bool operator==(const Snapshot &o) const { return size == o.size && std::memcmp(bytes, o.bytes, size) == 0; }
        void add(const void *p, size_t n) {
            std::memcpy(bytes + size, p, n);
            size += n;
        }
    };

    Snapshot others(const zq_plugin_voice_s *except, bool with_shared) {
        Snapshot b;
        for (uint32_t k = 0; k < num_slots_; ++k)
            if (slots_[k].voice != except) b.add(slots_[k].voice, sizeof(Voice));
        if (with_shared) b.add(shared_, sizeof(typename T::Shared));
        return b;
    }

    void set_rate(Slot &s, float rate) {
        Voice before;
        std::memcpy(&before, s.voice, sizeof before);
        const auto rest = others(s.voice, true);
        info_->set_sample_rate(s.voice, rate);
        std::memcpy(reinterpret_cast<unsigned char *>(&before) + ZQ_VOICE_HEAD_SIZE, &rate, 4);
        if (std::memcmp(&before, s.voice, sizeof before) != 0)
            fail("set_sample_rate wrote more than the rate");
        if (!(others(s.voice, true) == rest)) fail("set_sample_rate wrote another record");
    }

    void step() {
        Slot &s = slots_[in_.below(num_slots_)];
        switch (in_.below(8)) {
        case 0:
        case 1:
        case 2: block(s); break;
        case 3: note_on(s); break;
        case 4: set_mod(s); break;
        case 5: set_param(); break;
        case 6:
            if (in_.u8() < 128) {
                set_rate(s, in_.sample_rate());
            } else {
                info_->voice_delete(s.voice);
                new_voice(s);
            }
            break;
        default: names(); break;
        }
    }

    void note_on(Slot &s) {
        const int32_t flag = in_.u8() < 224 ? 0 : int32_t(in_.u32());
        const uint8_t note = in_.u8();
        const float velocity = no_sentinel(in_.any_float());
        Voice before;
        std::memcpy(&before, s.voice, sizeof before);
        const auto rest = others(s.voice, true);
        info_->note_on(s.voice, flag, note, velocity);
        if (!(others(s.voice, true) == rest)) fail("note_on wrote another record");
        if (flag != 0) {
            if (std::memcmp(&before, s.voice, sizeof before) != 0) fail("note_on with flag %d changed the voice", flag);
            return;
        }
        T::check_note_on(before, rec(s));
        s.phases = PhaseRange::unit;
        // The note's modulation values, then the zero-frame block that puts
        // the ramps on the note's targets.
        for (uint32_t k = in_.below(4); k > 0; --k) set_mod(s);
        block(s, true);
    }

    void set_mod(Slot &s) {
        const uint32_t idx = index(T::num_mods);
        const float value = no_sentinel(in_.any_float());
        Voice before;
        std::memcpy(&before, s.voice, sizeof before);
        const auto rest = others(s.voice, true);
        info_->set_mod_value(s.voice, idx, value, in_.u32());
        if (!(others(s.voice, true) == rest)) fail("set_mod_value wrote another record");
        if (idx < T::num_mods) T::mod_value(before, idx) = value;
        if (std::memcmp(&before, s.voice, sizeof before) != 0)
            fail("set_mod_value(%u) did not store exactly its value", idx);
    }

    void set_param() {
        const uint32_t idx = index(T::num_params);
        const float value = no_sentinel(in_.unit_or_any());
        const auto before = others(nullptr, true);
        info_->set_param_value(shared_, idx, value);
        if (idx < T::num_params) {
            if (bits_of(info_->get_param_value(shared_, idx)) != bits_of(value))
                fail("parameter %u reads back other bits than were set", idx);
            Snapshot voices = before;
            voices.size -= sizeof(typename T::Shared);
            if (!(others(nullptr, false) == voices)) fail("set_param_value wrote a voice");
        } else if (!(others(nullptr, true) == before)) {
            fail("set_param_value(%u), out of range, changed a record", idx);
        }
    }

    void names() {
        const uint32_t p = index(T::num_params), m = index(T::num_mods);
        const auto before = others(nullptr, true);
        const char *pn = info_->get_param_name(info_, p);
        const char *mn = info_->get_mod_name(info_, m);
        const float reset = info_->get_param_reset(info_, p);
        (void)info_->get_param_value(shared_, p);
        if (p < T::num_params && (!pn || !*pn || std::strlen(pn) > 64)) fail("parameter %u has no name", p);
        if (m < T::num_mods && (!mn || !*mn || std::strlen(mn) > 64)) fail("modulation %u has no name", m);
        if (p < T::num_params && !std::isfinite(reset)) fail("parameter %u has no finite reset value", p);
        if (!(others(nullptr, true) == before)) fail("a name or reset query changed a record");
    }

    void block(Slot &s, bool empty = false) {
        const uint32_t n = empty ? 0 : in_.frames();
        uint32_t m = n;
        if (n > 0 && in_.u8() >= 192) m = in_.below(n + 1);
        if (m > frames_left_) m = frames_left_;
        frames_left_ -= m;
        const float freq = no_sentinel(in_.frequency());
        const float note = no_sentinel(in_.u8() < 192 ? float(in_.u8() % 128) : in_.any_float());
        const float aux_a = no_sentinel(in_.any_float()), aux_b = no_sentinel(in_.any_float());

        auto rest = others(s.voice, true);
        info_->prepare_block(s.voice, n, freq, note, aux_a, aux_b);
        if (!(others(s.voice, true) == rest)) fail("prepare_block wrote another record");
        T::check_prepared(rec(s));

        // Input frames: mono or the first of pairs.
        const int32_t in_mono = in_.u8() < 128 ? 1 : (in_.u8() < 128 ? 0 : int32_t(in_.u32()));
        const size_t in_len = size_t(m) * (in_mono != 0 ? 1 : 2);
        input_.assign(in_len + 1, 0.0f);
        fill_input(input_.data(), in_len);
        input_before_.assign(input_.begin(), input_.end());
        output_.assign(2 * size_t(m) + 2 * guard_floats, 0.0f);
        for (float &x : output_) std::memcpy(&x, &unwritten_bits, 4);
        float *out = output_.data() + guard_floats;

        Voice before;
        std::memcpy(&before, s.voice, sizeof before);
        PhaseRange range = s.phases;
        const IncrementBound b = T::increments(before, m);
        if (range != PhaseRange::unchecked) {
            if (!(b.magnitude < 0x1p30)) range = PhaseRange::unchecked;
            else if (b.nan && range == PhaseRange::unit) range = PhaseRange::unit_or_nan;
        }

        info_->process_replace(s.voice, in_mono, input_.data(), out, m);

        for (size_t i = 0; i < output_.size(); ++i) {
            const bool inside = i >= guard_floats && i < guard_floats + 2 * size_t(m);
            const bool unwritten = bits_of(output_[i]) == unwritten_bits;
            if (inside && unwritten) fail("process_replace(%u) left output float %zu unwritten", m, i - guard_floats);
            if (!inside && !unwritten)
                fail("process_replace(%u) wrote outside the block (float %td)", m, std::ptrdiff_t(i) - std::ptrdiff_t(guard_floats));
        }
        if (std::memcmp(input_.data(), input_before_.data(), input_.size() * 4) != 0) fail("process_replace wrote its input");
        if (!(others(s.voice, true) == rest)) fail("process_replace wrote another record");
        if (m == 0 && std::memcmp(&before, s.voice, sizeof before) != 0) fail("an empty block changed the voice");
        if (T::mono_output)
            for (uint32_t i = 0; i < m; ++i)
                if (bits_of(out[2 * i]) != bits_of(out[2 * i + 1])) fail("frame %u differs between the channels", i);
        T::check_output(out, m);
        T::check_record(rec(s));

        const Voice &after = rec(s);
        if (range == PhaseRange::unit) {
            if (!T::phases_in(after, false))
                fail("a phase left [0, 1] in a block of %u frames, increments at most %g", m, b.magnitude);
        } else if (range == PhaseRange::unit_or_nan) {
            if (!T::phases_in(after, true))
                fail("a phase left [0, 1] and is not NaN in a block of %u frames, increments at most %g or NaN", m,
                     b.magnitude);
        }
        s.phases = range;

        // One block in four, chosen by the input, is rendered again on the
        // other path (which doubles its cost).
        if (auto other = T::other_path(); other && in_.u8() < 64) {
            Voice copy;
            std::memcpy(&copy, &before, sizeof copy);
            other_.assign(2 * size_t(m) + 1, 0.0f);
            other(&copy, in_mono, input_.data(), other_.data(), m);
            if (!T::same_output(out, other_.data(), 2 * size_t(m))) fail("the render paths give different output");
            if (!T::same_record(copy, after)) {
                for (size_t at = 0; at + 4 <= sizeof(Voice); at += 4) {
                    uint32_t x, y;
                    std::memcpy(&x, reinterpret_cast<const char *>(&after) + at, 4);
                    std::memcpy(&y, reinterpret_cast<const char *>(&copy) + at, 4);
                    uint32_t w;
                    std::memcpy(&w, reinterpret_cast<const char *>(&before) + at, 4);
                    if (x != y)
                        std::fprintf(stderr, "record byte %zu: %08x, the other path %08x (before the block %08x)\n",
                                     at, x, y, w);
                }
                fail("the render paths leave different records (block of %u frames)", m);
            }
        }
    }

    // Silence, one value throughout, or a value per frame of every kind.
    void fill_input(float *x, size_t n) {
        const uint8_t mode = in_.u8() % 4;
        if (mode == 0 || n == 0) return;
        if (mode == 1) {
            const float v = no_sentinel(in_.any_float());
            for (size_t i = 0; i < n; ++i) x[i] = v;
            return;
        }
        uint32_t state = in_.u32() | 1u;
        for (size_t i = 0; i < n; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            float v;
            if (mode == 2) v = float(int32_t(state >> 8) - 0x800000) * 0x1p-23f;
            else std::memcpy(&v, &state, 4);
            x[i] = no_sentinel(v);
        }
    }

    FuzzInput &in_;
    zq_plugin_info_s *info_ = nullptr;
    zq_plugin_shared_s *shared_ = nullptr;
    Slot slots_[max_voices];
    uint32_t num_slots_ = 0;
    uint32_t frames_left_ = T::frame_budget;
    std::vector<float> input_, input_before_, output_, other_;
};

}  // namespace torvu::fuzz
