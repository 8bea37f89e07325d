// Entry point and exports: what the library gives before any record exists.
#include "check.h"

#include <common/text_out.h>
#include <plugin/export_table.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace torvu::host::validate {

// Runs no load of its own: outside Windows it reports the error text kept in the Context, where an
// empty text means that immediate binding worked.
Outcome entry_bind_now(Context &c) {
#if defined(_WIN32)
    (void)c;
    return pass("the Windows loader binds imports at load time");
#else
    if (!c.bind_now_error.empty())
        return fail("loading with immediate binding failed: " + c.bind_now_error);
    return pass("loaded with RTLD_NOW");
#endif
}

Outcome entry_index0(Context &c) {
    // The missing export is tested first, so that it is not reported as an entry point that
    // returned null.
    if (!c.init) return fail("the library does not export " ZQ_PLUGIN_ENTRY_NAME);
    if (!c.have_descriptor()) return fail(ZQ_PLUGIN_ENTRY_NAME "(0) returned null");
    return pass("descriptor at index 0");
}

Outcome entry_other_indices(Context &c) {
    // Holds the neighbours of 0, some larger values, a negative one and both ends of int32_t, to
    // catch a plugin that tests only for 1 or forgets negative numbers. The pass message below
    // lists the same values by hand, so change both together.
    const int32_t indices[] = {1, 2, 3, 7, 100, -1, std::numeric_limits<int32_t>::max(),
                               std::numeric_limits<int32_t>::min()};
    std::vector<std::string> bad;
    for (int32_t i : indices) {
        // The primary pointer is passed along so that a plugin which ignores the index and hands
        // out its first descriptor again is recognised through aliases_primary.
        Descriptor extra(c.call_init(i), c.primary.d);
        if (extra.d || extra.aliases_primary) bad.push_back(std::to_string(i));
    }
    if (!bad.empty())
        return fail(ZQ_PLUGIN_ENTRY_NAME " returned a descriptor for index " + join(bad, ", "));
    return pass("null for indices 1, 2, 3, 7, 100, -1, INT32_MAX, INT32_MIN");
}

// Goes from cheap to costly: pointer, bytes, slots, then sound. The render called before is the
// reference for three comparisons: with a repeat on the first descriptor, with the second
// descriptor, and with the first again once the second is released.
Outcome entry_independent(Context &c) {
    Descriptor second(c.call_init(0), c.primary.d);
    if (second.aliases_primary) return fail("a second call returned the same descriptor pointer");
    if (!second.d) return fail("a second " ZQ_PLUGIN_ENTRY_NAME "(0) returned null");
    if (std::memcmp(second.d, c.primary.d, ZQ_PLUGIN_INFO_SIZE) != 0) {
        const auto *a = reinterpret_cast<const unsigned char *>(c.primary.d);
        const auto *b = reinterpret_cast<const unsigned char *>(second.d);
        // The search needs no bound because memcmp has just found that some byte differs.
        size_t i = 0;
        while (a[i] == b[i]) ++i;
        return fail("the two descriptors differ at byte " + std::to_string(i));
    }
    if (!missing_required_slots(*second.d).empty())
        return fail("the second descriptor lacks required slots");
    // Render with the first descriptor twice, then with the second; release
    // the second and render with the first again. When the first two
    // renders already differ, the plugin keeps state between voices, which
    // the rendering checks report; the descriptors are not to blame for it.
    Setting s = c.reset_setting();
    const auto before = c.render_sequence(s, 48000.0f, {256}, true);
    const auto again = c.render_sequence(s, 48000.0f, {256}, true);
    // An empty text from first_difference means equal output. This comparison must precede the
    // others: if the first descriptor does not even repeat itself, a later difference could not be
    // put down to the second one.
    if (const auto d = first_difference(before, again, 48000.0f); !d.empty())
        return skip("two voices of one descriptor already render differently (" + d +
                    "): state kept between voices, which render.deterministic reports; the "
                    "release of a second descriptor was not compared");
    std::vector<uint32_t> with_second;
    {
        // The inner scope ends before second.reset(), so the voice and then its shared record are
        // gone while the descriptor they were made from still exists.
        SharedRec sh(second.d, s.params);
        VoiceRun v(second.d, sh.s, 48000.0f, s, true);
        v.block(256, &with_second, nullptr);
    }
    if (const auto d = first_difference(before, with_second, 48000.0f); !d.empty())
        return fail("a voice of the second descriptor renders differently from one of the first: " + d);
    second.reset();
    // Uses the same setting, rate and 256-frame block as before, so the release of the second
    // descriptor is the only new event between the compared renders.
    const auto after = c.render_sequence(s, 48000.0f, {256}, true);
    if (const auto d = first_difference(before, after, 48000.0f); !d.empty())
        return fail("after plugin_exit of a second descriptor the first renders differently: " + d);
    return pass("distinct pointers, identical 496 bytes, the first usable after releasing the second");
}

Outcome exports_entry_only(Context &c) {
    std::vector<std::string> names;
    // An export table that is too large fails the check, while one that yields no names only skips
    // it, since nothing can then be said about the exports.
    try {
        names = read_export_names(c.path);
    } catch (const ExportTableTooLarge &e) {
        return fail(e.what());
    }
    if (names.empty()) return skip("the export table could not be read");
    bool has_entry = false;
    std::vector<std::string> stray;
    // A name is accepted when it ends in _init. The length is tested first because size() - 5
    // would wrap around for a shorter name: foo, with 3 characters, is stray at once, while
    // abc_init, with 8, is compared from position 3.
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

// The descriptor, then the library. In a child process the result is sent
// only once the exit handlers have run (runner.cpp); here they have run
// when the library was really unloaded.
Outcome unload_library(Context &c) {
    // The context is noted before each step, so that a crash is reported against the step that was
    // running. The descriptor has to go first, because plugin_exit is code inside the library.
    note_context("releasing the descriptor");
    c.primary.reset();
    // The entry pointer leads into the library and would dangle after the unload; with it and
    // slots_ok cleared, the Context no longer claims anything that is gone.
    c.init = nullptr;
    c.slots_ok = false;
    note_context(kUnloadContext);
    c.lib.reset();
    return pass("plugin_exit returned, the library was unloaded and its exit handlers returned");
}

}  // namespace torvu::host::validate
