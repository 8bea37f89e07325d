// Real-time behaviour: the cost of a voice, and what it calls.
#include "alloc_watch.h"
#include "check.h"
#include "crash_report.h"

#include <common/text_out.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace torvu::host::validate {

// Measures the voice at the reset setting, then times the sweep's costliest settings again and
// compares them with that baseline. A poor result gives a warning, not a failure.
Outcome perf_realtime(Context &c) {
    const auto &sw = c.sweep();
    const double base_ns = c.measure_ns_per_frame(c.reset_setting(), c.plan.perf_seconds);
    // Nanoseconds in a second over the cost of one second's frames: at 100 ns per frame, 48000
    // frames take 4.8 ms, so about 208x.
    const double rt = 1e9 / (base_ns * 48000.0);
    // The sweep's timings pick the candidates; each is measured again the
    // same way as the baseline.
    auto costs = sw.costs;
    // Sorted in a copy, costliest first. Each entry carries its setting's index, so reordering
    // does not break the lookup in sw.settings.
    std::sort(costs.begin(), costs.end(),
              [](const auto &a, const auto &b) { return a.ns_per_frame > b.ns_per_frame; });
    double worst_ns = base_ns;
    size_t worst = 0;
    for (size_t i = 0; i < costs.size() && i < 3; ++i) {
        const double ns = c.measure_ns_per_frame(sw.settings[costs[i].setting], c.plan.perf_seconds / 2);
        if (ns > worst_ns) worst_ns = ns, worst = costs[i].setting;
    }
    // At least 1, because worst_ns starts at base_ns and only grows. With a baseline of 100 ns,
    // 250 ns gives 2.5 and a warning, while exactly 200 ns passes.
    const double slowdown = worst_ns / base_ns;
    std::string detail = "one voice " + fmt_num(base_ns, 1) + " ns per frame, " + fmt_num(rt, 1) +
                         "x real time at 48000 Hz; worst setting " + fmt_num(slowdown, 2) + "x slower";
    if (worst) detail += ": " + c.describe(sw.settings[worst]);
    if (rt < 1.0) return warn("slower than real time: " + detail);
    if (slowdown > 2.0) return warn("a setting is over 2x slower: " + detail);
    return pass(detail);
}

// The calls a host makes on its audio thread, each inside an AllocWatch
// scope, over a few notes, settings, rates and block sizes. Only the
// plugin's own calls are watched, not the validator's work between them.
Outcome realtime_no_alloc(Context &c) {
    const CallWatch *watch = call_watch();
    if (!watch) {
#if defined(_WIN32)
        return skip("not run on Windows");
#else
        return skip("not run: this program does not watch allocations (a sanitizer build "
                    "of zqhost, whose runtime defines them)");
#endif
    }
    Rng rng = c.rng_for("realtime.no_alloc");
    // Reset once, before the first scope, so the counts read at the end add up over all rounds.
    watch->reset();
    uint64_t frames = 0;
    std::vector<float> in(4096, 0.0f);
    GuardedBuffer out;
    for (int round = 0; round < 3; ++round) {
        const float rate = round == 0 ? 48000.0f : c.plan.rates[rng.below(uint32_t(c.plan.rates.size()))];
        const Setting s = round == 0 ? c.reset_setting() : c.random_setting(rng);
        // The second note takes its pitch and modulation from t. The shared record is still built
        // from s, so t's parameter values are not written.
        const Setting t = c.random_setting(rng);
        SharedRec sh(&c.d(), s.params);
        // Created outside a watch scope, since a plugin may allocate here. The shared record is
        // declared first, so it outlives the voice.
        zq_plugin_voice_s *v = ZQ_CALL(&c.d(), voice_new, &c.d(), 0);
        if (!v) return fail("voice_new returned null");
        v->shared = sh.s;
        ZQ_CALL(&c.d(), set_sample_rate, v, rate);
        for (int note = 0; note < 2; ++note) {
            const Setting &x = note ? t : s;
            {
                // The braces end this scope before random_blocks builds its vector, which would
                // otherwise be counted.
                WatchScope w;
                ZQ_CALL(&c.d(), note_on, v, 0, static_cast<uint8_t>(x.note), 0.8f);
                for (uint32_t m = 0; m < x.mods.size(); ++m) ZQ_CALL(&c.d(), set_mod_value, v, m, x.mods[m], 0);
            }
            for (uint32_t n : random_blocks(rng, 8192, true)) {
                if (rng.below(4) == 0 && !x.params.empty()) {
                    const uint32_t p = rng.below(uint32_t(x.params.size()));
                    // Index and value are drawn before the scope opens, leaving only the plugin's
                    // write inside it. About one block in four gets such a write.
                    const float value = rng.range(0.0f, 1.0f);
                    WatchScope w;
                    ZQ_CALL(&c.d(), set_param_value, sh.s, p, value);
                }
                // Describing the setting builds a string, so this and the buffer placement must
                // stay ahead of the scope.
                note_block(n, rate, c.describe(x));
                float *block = out.place(2 * size_t(n), GuardSide::end, kUnwrittenTag, n, rate);
                WatchScope w;
                ZQ_CALL(&c.d(), prepare_block, v, n, note_to_hz(x.note), x.note, 0.0f, 0.0f);
                ZQ_CALL(&c.d(), process_replace, v, 1, in.data(), block, n);
                frames += n;
            }
        }
        ZQ_CALL(&c.d(), voice_delete, v);
    }
    const std::string calls = watch->counted();
    if (!calls.empty())
        return fail("calls that can block or allocate while rendering: " + calls +
                    ". note_on, set_mod_value, set_param_value, prepare_block and process_replace "
                    "run on a host's audio thread: allocate in voice_new or shared_new instead, "
                    "and take no locks");
    // Three rounds of two notes make the 6 in this text, so it must change with the loop bounds.
    return pass("no allocation, lock, sleep or file call in " + std::to_string(frames) +
                " frames of 6 notes with parameter writes between blocks");
}

}  // namespace torvu::host::validate
