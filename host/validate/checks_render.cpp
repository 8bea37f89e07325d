// Rendering: what process_replace writes, and how the calls around it may
// and may not change it.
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

Outcome render_zero_frames(Context &c) {
    Rng rng = c.rng_for("render.zero_frames");
    const float rates[] = {c.plan.rates.front(), 48000.0f, c.plan.rates.back()};
    for (float rate : rates) {
        const Setting s = c.random_setting(rng);
        const auto blocks = random_blocks(rng, c.plan.seq_frames, true);
        const auto plain = c.render_sequence(s, rate, blocks, false);
        std::string problem;
        const auto extra = c.render_sequence(s, rate, blocks, false, true, &problem);
        if (!problem.empty()) return fail(problem + ", " + c.describe(s));
        const auto diff = first_difference(plain, extra, rate);
        if (!diff.empty())
            return fail("zero-frame calls between blocks changed the output: " + diff + ", " + c.describe(s));
    }
    return pass("zero-frame calls around every block of 3 renders left output, guards and head alone");
}

Outcome render_writes_all(Context &c) {
    const auto &g = c.grid();
    if (g.unwritten)
        return fail(std::to_string(g.unwritten) + " output float(s) left unwritten, first " +
                    g.first_unwritten);
    return pass(std::to_string(g.frames) + " frames over " + std::to_string(c.plan.rates.size()) +
                " rates and " + std::to_string(c.plan.blocks.size()) + " block sizes");
}

// Two passes over the grid: the buffers tight against an inaccessible page
// after the block, then before it. Within the guard floats a write is seen
// here; further away it faults on the page, and the child process running
// this check reports the fault as a write outside the block.
Outcome render_no_overrun(Context &c) {
    for (GuardSide side : {GuardSide::end, GuardSide::start}) {
        const auto &g = c.grid(side);
        if (g.overrun)
            return fail(std::to_string(g.overrun) + " guard float(s) overwritten, first " +
                        g.first_overrun);
    }
    return pass(std::to_string(kGuardFloats) +
                " guard floats on each side of every block intact, an inaccessible page after "
                "the block and, in a second pass, before it");
}

Outcome render_deterministic(Context &c) {
    Rng rng = c.rng_for("render.deterministic");
    for (float rate : {c.plan.rates.front(), 44100.0f, c.plan.rates.back()}) {
        const Setting s = c.random_setting(rng);
        const auto blocks = random_blocks(rng, c.plan.seq_frames, true);
        const auto a = c.render_sequence(s, rate, blocks, false);
        const auto b = c.render_sequence(s, rate, blocks, false);
        const auto diff = first_difference(a, b, rate);
        if (!diff.empty()) return fail("two voices differ at " + diff + ", " + c.describe(s));
    }
    return pass("3 pairs of voices, " + std::to_string(c.plan.seq_frames) + " frames each, identical");
}

// Ramps start from wherever the previous block left them, so a split render
// follows a different path while values move. After a zero-frame block every
// ramp sits on its target with a zero step, and from then on the block size
// must not matter.
Outcome render_block_split(Context &c) {
    Rng rng = c.rng_for("render.block_split");
    size_t renders = 0;
    for (float rate : c.plan.rates) {
        const Setting s = renders == 0 ? c.reset_setting() : c.random_setting(rng);
        const auto whole = c.render_sequence(s, rate, {c.plan.split_frames}, true);
        const auto blocks = random_blocks(rng, c.plan.split_frames, false);
        const auto split = c.render_sequence(s, rate, blocks, true);
        const auto diff = first_difference(whole, split, rate);
        if (!diff.empty()) {
            std::vector<std::string> sizes;
            for (uint32_t n : blocks) sizes.push_back(std::to_string(n));
            return fail("one block of " + std::to_string(c.plan.split_frames) + " and blocks of " +
                        join(sizes, " ", 8) + " differ at " + diff + ", " + c.describe(s));
        }
        ++renders;
    }
    return pass(std::to_string(renders) + " rates, " + std::to_string(c.plan.split_frames) +
                " frames in one block and in random splits, identical");
}

Outcome render_finite(Context &c) {
    const auto &r = c.sweep();
    if (!r.first_bad.empty())
        return fail(std::to_string(r.all.nonfinite) + " non-finite sample(s); first " + r.first_bad);
    return pass(std::to_string(r.settings.size()) + " settings, " + std::to_string(r.all.frames) +
                " frames, all finite");
}

Outcome render_bounded(Context &c) {
    const auto &r = c.sweep();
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
Outcome render_wide_range(Context &c) {
    Rng rng = c.rng_for("render.wide_range");
    std::vector<Setting> settings;
    c.add_single_sweeps(settings, c.reset_setting(), {-4.0f, -1.0f, 2.0f, 4.0f}, {-2.0f, -1.0f, 1.0f, 2.0f});
    BlockStats all;
    std::string first;
    for (size_t i = 0; i < settings.size(); ++i) {
        const float rate = c.plan.rates[i % c.plan.rates.size()];
        BlockStats st;
        c.render_sequence(settings[i], rate, random_blocks(rng, c.plan.sweep_frames / 2, true), false,
                        false, nullptr, &st);
        if (st.nonfinite && first.empty()) first = st.first_nonfinite + ", " + c.describe(settings[i]);
        all.frames += st.frames;
        all.nonfinite += st.nonfinite;
    }
    if (all.nonfinite)
        return warn(std::to_string(all.nonfinite) + " non-finite sample(s); first " + first);
    return pass(std::to_string(settings.size()) + " settings, " + std::to_string(all.frames) +
                " frames, all finite");
}

Outcome render_subnormal(Context &c) {
    const auto &r = c.sweep();
    if (r.all.subnormal)
        return warn(std::to_string(r.all.subnormal) + " subnormal sample(s); first " + r.first_subnormal);
    return pass("none in " + std::to_string(r.all.frames) + " frames");
}

// Ramps keep their values through note_on, everything else restarts
// (voices.restart). So a voice that rendered a note on other values and
// then starts a new note with a zero-frame prepare_block has its ramps on
// the new targets exactly when the jump works, and then renders as a new
// voice started there.
Outcome prepare_jump(Context &c) {
    Rng rng = c.rng_for("prepare.jump");
    for (int round = 0; round < 4; ++round) {
        const float rate = c.plan.rates[rng.below(uint32_t(c.plan.rates.size()))];
        const Setting from = c.without_note_randomness(c.random_setting(rng));
        Setting to = round == 0 ? c.reset_setting() : c.without_note_randomness(c.random_setting(rng));
        const uint32_t n = 64 + rng.below(512);
        // The voice that jumps: one note on `from`, then a note on `to`.
        SharedRec sa(&c.d(), from.params);
        VoiceRun a(&c.d(), sa.s, rate, from, false, c.describe(from));
        a.block(n, nullptr, nullptr);
        for (uint32_t p = 0; p < to.params.size(); ++p) ZQ_CALL(&c.d(), set_param_value, sa.s, p, to.params[p]);
        a.setting_text = c.describe(from) + " then " + c.describe(to);
        a.restart(to);
        std::vector<uint32_t> jumped, direct;
        a.block(0, nullptr, nullptr);
        a.block(n, &jumped, nullptr);
        // The voice that starts on the targets.
        SharedRec sb(&c.d(), to.params);
        VoiceRun b(&c.d(), sb.s, rate, to, true, c.describe(to));
        b.block(n, &direct, nullptr);
        const auto diff = first_difference(jumped, direct, rate);
        if (!diff.empty())
            return fail("after a zero-frame prepare_block the ramps are not on their targets: a "
                        "voice that played " + c.describe(from) + " and then started " +
                        c.describe(to) + " differs from a new voice started there at " + diff +
                        "; prepare_block with 0 frames must set every ramped value to its target "
                        "with a zero step");
    }
    return pass("4 voices moved to new targets by note_on and a zero-frame prepare_block render as "
                "new voices started there");
}

// Several seconds with silence in, blocks of 256 frames: subnormal output
// and a cost per block that rises as the voice goes on (a decay running
// into subnormal numbers) are reported.
Outcome render_tail(Context &c) {
    Rng rng = c.rng_for("render.tail");
    const float rate = 48000.0f;
    const uint32_t n = 256;
    const uint32_t blocks = static_cast<uint32_t>(c.plan.tail_seconds * rate / n);
    std::vector<Setting> settings = {c.reset_setting(), c.random_setting(rng), c.random_setting(rng)};
    std::string worst;
    double worst_slowdown = 0.0;
    uint64_t total = 0;
    for (const Setting &s : settings) {
        SharedRec sh(&c.d(), s.params);
        VoiceRun v(&c.d(), sh.s, rate, s, true, c.describe(s));
        v.silent_input = true;
        std::vector<double> cost;
        BlockStats st;
        for (uint32_t b = 0; b < blocks; ++b) {
            const double before = st.seconds;
            v.block(n, nullptr, &st);
            cost.push_back(st.seconds - before);
        }
        total += st.frames;
        // Median cost of the first and of the last quarter of the blocks.
        auto median = [&](size_t from, size_t to) {
            std::vector<double> part(cost.begin() + long(from), cost.begin() + long(to));
            std::nth_element(part.begin(), part.begin() + long(part.size() / 2), part.end());
            return part[part.size() / 2];
        };
        const size_t q = cost.size() / 4;
        const double first = median(1, 1 + q), last = median(cost.size() - q, cost.size());
        const double slowdown = first > 0 ? last / first : 1.0;
        if (st.subnormal) {
            return warn(std::to_string(st.subnormal) + " subnormal sample(s) from frame " +
                        std::to_string(st.first_subnormal_frame) + " (" +
                        fmt_num(double(st.first_subnormal_frame) / rate, 2) + " s) on, first " +
                        st.first_subnormal + ", " + c.describe(s) + "; the last quarter of the "
                        "render cost " + fmt_num(slowdown, 2) + "x the first: flush tiny values "
                        "to zero, or stop the decay, before they become subnormal");
        }
        if (slowdown > worst_slowdown) worst_slowdown = slowdown, worst = c.describe(s);
    }
    if (worst_slowdown > 2.0)
        return warn("the voice slows down as it goes on: the last quarter of " +
                    fmt_num(c.plan.tail_seconds, 0) + " s cost " + fmt_num(worst_slowdown, 2) +
                    "x the first, " + worst);
    return pass(std::to_string(settings.size()) + " renders of " + fmt_num(c.plan.tail_seconds, 0) +
                " s with silence in, " + std::to_string(total) +
                " frames, no subnormal output; cost of the last quarter at most " +
                fmt_num(worst_slowdown, 2) + "x the first");
}

}  // namespace torvu::host::validate
