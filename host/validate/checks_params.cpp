// Parameter values: reset values, storing and reading back.
#include "check.h"

#include <common/text_out.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace torvu::host::validate {

Outcome params_reset(Context &c) {
    SharedRec sh(&c.d());
    for (uint32_t i = 0; i < c.d().num_params; ++i) {
        const float r = ZQ_CALL(&c.d(), get_param_reset, &c.d(), i);
        if (!std::isfinite(r))
            return fail("parameter " + std::to_string(i) + " (" + printable(c.param_names[i]) +
                        ") has reset value " + fmt_float(r));
        const float v = ZQ_CALL(&c.d(), get_param_value, sh.s, i);
        if (bits_of(v) != bits_of(r))
            return fail("a new instance holds " + fmt_float(v) + " for parameter " +
                        std::to_string(i) + " (" + printable(c.param_names[i]) + "), its reset value is " +
                        fmt_float(r));
    }
    return pass(std::to_string(c.d().num_params) + " finite reset values, held by a new instance");
}

Outcome params_round_trip(Context &c) {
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
    SharedRec sh(&c.d());
    const auto *sb = reinterpret_cast<const unsigned char *>(sh.s);
    note_context("storing and reading back parameter values");
    std::vector<float> expect(c.d().num_params);
    for (uint32_t p = 0; p < c.d().num_params; ++p) expect[p] = ZQ_CALL(&c.d(), get_param_value, sh.s, p);
    for (uint32_t p = 0; p < c.d().num_params; ++p) {
        for (uint32_t b : values) {
            ZQ_CALL(&c.d(), set_param_value, sh.s, p, float_of(b));
            expect[p] = float_of(b);
            const float got = ZQ_CALL(&c.d(), get_param_value, sh.s, p);
            if (bits_of(got) != b)
                return fail("parameter " + std::to_string(p) + " (" + printable(c.param_names[p]) +
                            "): stored " + fmt_float(float_of(b)) + ", read back " + fmt_float(got));
            for (uint32_t q = 0; q < c.d().num_params; ++q) {
                float at;
                std::memcpy(&at, sb + ZQ_SHARED_HEAD_SIZE + 4 * q, 4);
                if (bits_of(at) != bits_of(expect[q]))
                    return fail("storing parameter " + std::to_string(p) + " = " +
                                fmt_float(float_of(b)) + " left " + fmt_float(at) +
                                " at the place of parameter " + std::to_string(q));
            }
        }
    }
    return pass(std::to_string(c.d().num_params) + " parameters x " +
                std::to_string(sizeof values / sizeof values[0]) +
                " values (signed zeros, subnormals, extremes, infinities, NaNs)");
}

namespace {

// Frames of one comparison: a note, then a parameter write between blocks.
constexpr uint32_t kEffectBlock = 512;

// The output of a note at the reset values whose parameter `p` is set to
// `value` after its first block (or, with `at_note_on`, before note_on).
std::vector<uint32_t> effect_render(Context &c, const Setting &base, uint32_t p, float value,
                                    bool at_note_on) {
    Setting s = base;
    if (at_note_on) s.params[p] = value;
    SharedRec sh(&c.d(), s.params);
    VoiceRun v(&c.d(), sh.s, 48000.0f, s, true, c.describe(s));
    std::vector<uint32_t> out;
    v.block(kEffectBlock, at_note_on ? &out : nullptr, nullptr);
    if (!at_note_on) ZQ_CALL(&c.d(), set_param_value, sh.s, p, value);
    for (int i = 0; i < 3; ++i) v.block(kEffectBlock, &out, nullptr);
    return out;
}

}  // namespace

// A stored value takes effect at a voice's next prepare_block; a plugin
// that reads a parameter only when a note starts ignores every change a
// host makes while the note sounds. Some parameters legitimately act only
// at note_on (the spread of a note's random start phases, say); they are
// named, and only when no parameter acts on a sounding note is that a
// warning.
Outcome params_effect(Context &c) {
    const uint32_t np = c.d().num_params;
    if (np == 0) return pass("no parameters");
    std::vector<std::string> none, at_note_on_only;
    const float values[] = {0.0f, 1.0f, 0.5f, 0.25f, 0.75f};
    // At the reset values one parameter can hide another (a modulation
    // depth of 0, say), so a second base has every parameter mid-range.
    Setting mid = c.reset_setting();
    for (auto &x : mid.params) x = 0.5f;
    mid = c.without_note_randomness(mid);
    const Setting bases[] = {c.reset_setting(), mid};
    for (uint32_t p = 0; p < np; ++p) {
        bool live = false, at_note_on = false;
        for (const Setting &b : bases) {
            const auto plain = effect_render(c, b, p, b.params[p], false);
            for (float v : values) {
                if (live || v == b.params[p]) continue;
                live = !first_difference(plain, effect_render(c, b, p, v, false), 48000.0f).empty();
            }
        }
        if (live) continue;
        for (const Setting &b : bases) {
            const auto plain = effect_render(c, b, p, b.params[p], true);
            for (float v : values) {
                if (at_note_on || v == b.params[p]) continue;
                at_note_on = !first_difference(plain, effect_render(c, b, p, v, true), 48000.0f).empty();
            }
        }
        (at_note_on ? at_note_on_only : none).push_back(printable(c.param_names[p]));
    }
    const size_t live = np - none.size() - at_note_on_only.size();
    if (live == 0 && !at_note_on_only.empty())
        return warn("no parameter has an audible effect after note_on: " + join(at_note_on_only, ", ", 8) +
                    " change only the next note. A stored value takes effect at the voice's next "
                    "prepare_block: read the parameters there, not only in note_on");
    if (!none.empty())
        return warn("parameter" + std::string(none.size() > 1 ? "s " : " ") + join(none, ", ", 8) +
                    (none.size() > 1 ? " have" : " has") +
                    " no audible effect, set anywhere in [0, 1] with the others at their reset "
                    "values or at 0.5");
    std::string detail = std::to_string(live) + " of " + std::to_string(np) +
                         " parameters change a sounding note";
    if (!at_note_on_only.empty()) detail += "; at note_on only: " + join(at_note_on_only, ", ", 8);
    return pass(detail);
}

}  // namespace torvu::host::validate
