// Voices of one instance: independent of each other and of the thread
// they run on.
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

Outcome voices_independent(Context &c) {
    Rng rng = c.rng_for("voices.independent");
    const unsigned nv = c.opt.threads ? c.opt.threads : c.plan.voices;
    const float rate = 48000.0f;
    // One instance for all voices, as a host plays one plugin polyphonically.
    Setting inst = c.random_setting(rng);
    std::vector<Setting> settings;
    std::vector<std::vector<uint32_t>> blocks;
    for (unsigned k = 0; k < nv; ++k) {
        Setting s = c.random_setting(rng);
        s.params = inst.params;
        settings.push_back(s);
        blocks.push_back(random_blocks(rng, c.plan.seq_frames, true));
    }
    SharedRec sh(&c.d(), inst.params);

    std::vector<std::vector<uint32_t>> ref(nv), inter(nv), par(nv);
    for (unsigned k = 0; k < nv; ++k) {
        VoiceRun v(&c.d(), sh.s, rate, settings[k], false);
        for (uint32_t n : blocks[k]) v.block(n, &ref[k], nullptr);
    }
    {
        std::vector<std::unique_ptr<VoiceRun>> vs;
        for (unsigned k = 0; k < nv; ++k)
            vs.push_back(std::make_unique<VoiceRun>(&c.d(), sh.s, rate, settings[k], false));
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
    for (unsigned k = 0; k < nv; ++k) {
        const auto diff = first_difference(ref[k], inter[k], rate);
        if (!diff.empty())
            return fail("voice " + std::to_string(k) + " of " + std::to_string(nv) +
                        " renders differently when interleaved with the others block by block: " + diff);
    }
    {
        std::vector<std::unique_ptr<VoiceRun>> vs;
        for (unsigned k = 0; k < nv; ++k)
            vs.push_back(std::make_unique<VoiceRun>(&c.d(), sh.s, rate, settings[k], false));
        std::vector<std::thread> th;
        for (unsigned k = 0; k < nv; ++k)
            th.emplace_back([&, k] {
                for (uint32_t n : blocks[k]) vs[k]->block(n, &par[k], nullptr);
            });
        for (auto &t : th) t.join();
    }
    for (unsigned k = 0; k < nv; ++k) {
        const auto diff = first_difference(ref[k], par[k], rate);
        if (!diff.empty())
            return fail("voice " + std::to_string(k) + " of " + std::to_string(nv) +
                        " renders differently on its own thread: " + diff);
    }
    return pass(std::to_string(nv) + " voices of one instance, " + std::to_string(c.plan.seq_frames) +
                " frames each: one after another, interleaved and on " + std::to_string(nv) +
                " threads, identical");
}

// One voice record, three notes of the same calls: note_on restarts the
// voice's phases and filters, so the second and the third note must render
// alike. The first note only brings the ramps onto the setting's targets,
// where the later notes find them whether or not a zero-frame
// prepare_block works (prepare.jump asks that); comparing a voice with
// itself leaves out whether two voices are alike (render.deterministic).
// The random generators that a voice may carry from note to note are held
// still (Context::without_note_randomness).
Outcome voices_restart(Context &c) {
    Rng rng = c.rng_for("voices.restart");
    for (int round = 0; round < 3; ++round) {
        const float rate = c.plan.rates[rng.below(uint32_t(c.plan.rates.size()))];
        const Setting s = round == 0 ? c.reset_setting() : c.without_note_randomness(c.random_setting(rng));
        const auto blocks = random_blocks(rng, 1024 + rng.below(2048), true);
        SharedRec sh(&c.d(), s.params);
        VoiceRun v(&c.d(), sh.s, rate, s, true, "the first note, " + c.describe(s));
        // The same blocks three times: a ramp's rounding settles on a value
        // that the same blocks leave where it is.
        for (int i = 0; i < 3; ++i)
            for (uint32_t n : blocks) v.block(n, nullptr, nullptr);
        std::vector<uint32_t> notes[2];
        for (auto &out : notes) {
            v.setting_text = std::string(&out == notes ? "the second" : "the third") + " note, " +
                             c.describe(s);
            v.restart(s);
            v.block(0, nullptr, nullptr);
            for (uint32_t n : blocks) v.block(n, &out, nullptr);
        }
        const auto diff = first_difference(notes[0], notes[1], rate);
        if (!diff.empty())
            return fail("a voice renders a note differently the second time it is given the same "
                        "calls, at " + diff + ", " + c.describe(s) +
                        ": note_on with flag 0 must restart the voice's phases and filters");
    }
    return pass("3 voices, each renders a note alike after note_on restarted it");
}

}  // namespace torvu::host::validate
