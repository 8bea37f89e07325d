// The descriptor and the heads of the records it creates.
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

// Gathers every mismatch before failing, so one run shows all the wrong fields together, joined by
// semicolons.
Outcome descriptor_fields(Context &c) {
    const auto &x = c.d();
    std::vector<std::string> bad;
    const auto word = [&](const char *name, int32_t value, int32_t fixed) {
        if (value != fixed)
            bad.push_back(std::string(name) + " is " + std::to_string(value) + ", not " + std::to_string(fixed));
    };
    word("head_word", x.head_word, ZQ_PLUGIN_HEAD_WORD);
    if (x.reserved_4 != 0) bad.push_back("bytes 4-7 are not zero");
    word("word_a", x.word_a, ZQ_PLUGIN_WORD_A);
    word("word_b", x.word_b, ZQ_PLUGIN_WORD_B);
    if (!x.id) bad.push_back("id is null");
    if (!x.author) bad.push_back("author is null");
    if (!x.name) bad.push_back("name is null");
    if (!x.short_name) bad.push_back("short_name is null");
    // Compares the texts, not the pointers, so two separate copies of one string are accepted. A
    // null on either side has been reported above and is not read here.
    if (x.name && x.short_name && read_cstr(x.name) != read_cstr(x.short_name))
        bad.push_back("short_name differs from name");
    // The limit is exclusive: 4095 parameters pass and 4096 do not. The same bound caps the name
    // loops in names_readable.
    if (x.num_params >= 4096) bad.push_back("num_params " + std::to_string(x.num_params) + " is implausible");
    if (x.num_mods >= 4096) bad.push_back("num_mods " + std::to_string(x.num_mods) + " is implausible");
    const auto *bytes = reinterpret_cast<const unsigned char *>(&x);
    // Reserved slots are found by their name prefix in the slot table, so a slot that gets a real
    // name there drops out of this test by itself. Each is copied out as 8 raw bytes, which avoids
    // reading it through a function pointer type.
    for (const auto &slot : descriptor_slots()) {
        if (!slot.name.starts_with("reserved_")) continue;
        uint64_t v = 0;
        std::memcpy(&v, bytes + slot.offset, sizeof v);
        if (v) bad.push_back("reserved slot at byte " + std::to_string(slot.offset) + " is not null");
    }
    if (!bad.empty()) return fail(join(bad, "; "));
    // Reached only when nothing was wrong, so id is known to be non-null here.
    return pass("id \"" + printable(read_cstr(x.id)) + "\", " + std::to_string(x.num_params) +
                " parameters, " + std::to_string(x.num_mods) + " modulation inputs");
}

Outcome descriptor_required_slots(Context &c) {
    const auto missing = missing_required_slots(c.d());
    if (!missing.empty()) return fail("null: " + join(missing, ", "));
    // Counted from the slot table, so the message follows the table when a slot becomes required
    // or optional.
    const auto required = std::count_if(descriptor_slots().begin(), descriptor_slots().end(),
                                        [](const SlotInfo &slot) { return slot.required; });
    return pass("all " + std::to_string(required) + " filled");
}

// Works in two stages: every name of the primary descriptor must be non-null, then the strings of
// a second descriptor are copied, the descriptor is released, and the old pointers are read again.
// The primary one cannot serve for the second stage, because later checks still need it.
Outcome names_readable(Context &c) {
    for (uint32_t i = 0; i < c.d().num_params; ++i)
        if (!ZQ_CALL(&c.d(), get_param_name, &c.d(), i)) return fail("parameter " + std::to_string(i) + " has a null name");
    for (uint32_t i = 0; i < c.d().num_mods; ++i)
        if (!ZQ_CALL(&c.d(), get_mod_name, &c.d(), i)) return fail("modulation input " + std::to_string(i) + " has a null name");

    // Take every string pointer from a second descriptor, release it, and
    // read the strings again while the library stays loaded.
    Descriptor second(c.call_init(0), c.primary.d);
    // Both name slots are called on the second descriptor below, and nothing in this function has
    // tested them yet. Without a separate descriptor the check is skipped, as entry.independent is
    // the one to report that.
    if (!second.d || !second.d->get_param_name || !second.d->get_mod_name)
        return skip("no second, independent descriptor to release (see entry.independent)");
    // Keeps the plugin's own pointer beside a copy of its text. The copy belongs to the checker
    // and survives the release, which gives the later reading something to be compared with.
    struct Name {
        std::string what;
        const char *p;
        std::string text;
    };
    std::vector<Name> names;
    auto add = [&](std::string what, const char *p) {
        // Null strings are left out, so the number in the pass message counts only the strings
        // that were really compared.
        if (p) names.push_back({std::move(what), p, read_cstr(p)});
    };
    add("id", second.d->id);
    add("author", second.d->author);
    add("name", second.d->name);
    add("short_name", second.d->short_name);
    // The 4096 cap keeps a wrong count in the second descriptor from driving a near endless loop.
    for (uint32_t i = 0; i < second.d->num_params && i < 4096; ++i)
        add("parameter " + std::to_string(i), ZQ_CALL(second.d, get_param_name, second.d, i));
    for (uint32_t i = 0; i < second.d->num_mods && i < 4096; ++i)
        add("modulation input " + std::to_string(i), ZQ_CALL(second.d, get_mod_name, second.d, i));
    // Must come after the last add and before the loop below: earlier, the names would be asked of
    // a released descriptor; later, both readings would happen while it is still alive and would
    // prove nothing.
    second.reset();
    for (const auto &n : names)
        if (read_cstr(n.p) != n.text)
            return fail("the " + n.what + " name changed after plugin_exit: \"" + printable(n.text) +
                        "\" became \"" + printable(read_cstr(n.p)) + "\"");
    return pass(std::to_string(names.size()) + " strings read the same after plugin_exit");
}

// Checks the two record heads at each stage of their life: when new, after the host has stored its
// shared pointer and sample rate, and after a note with blocks of several sizes. The helper
// lambdas return an empty string when all is well, otherwise a message ending in the stage.
Outcome records_heads(Context &c) {
    SharedRec sh(&c.d());
    const auto *sb = reinterpret_cast<const unsigned char *>(sh.s);
    auto check_shared = [&](const char *when) -> std::string {
        if (sh.s->info != &c.d()) return std::string("shared record's info is not its descriptor ") + when;
        // Starts at 8 because bytes 0 to 7 hold the info pointer compared just above.
        for (size_t i = 8; i < ZQ_SHARED_HEAD_SIZE; ++i)
            if (sb[i]) return "shared record byte " + std::to_string(i) + " is not zero " + when;
        // Parameter p must lie at byte 128 + 4 * p, so parameter 3 is at byte 140. Comparing bits
        // rather than values tells -0 from +0 and lets a NaN equal itself.
        for (uint32_t p = 0; p < c.d().num_params; ++p) {
            float at;
            std::memcpy(&at, sb + ZQ_SHARED_HEAD_SIZE + 4 * p, 4);
            if (bits_of(at) != bits_of(ZQ_CALL(&c.d(), get_param_value, sh.s, p)))
                return "parameter " + std::to_string(p) + " is not the float at byte " +
                       std::to_string(ZQ_SHARED_HEAD_SIZE + 4 * p) + " " + when;
        }
        return {};
    };
    if (auto e = check_shared("after shared_new"); !e.empty()) return fail(e);

    zq_plugin_voice_s *v = ZQ_CALL(&c.d(), voice_new, &c.d(), 0);
    if (!v) return fail("voice_new returned null");
    // Deletes the voice on every return below. It is declared after sh and so destroyed before it,
    // which means the voice goes while the shared record it points to still exists.
    struct Del {
        const zq_plugin_info_s *d;
        zq_plugin_voice_s *v;
        ~Del() { ZQ_CALL(d, voice_delete, v); }
    } del{&c.d(), v};
    const auto *vb = reinterpret_cast<const unsigned char *>(v);
    auto check_voice = [&](const char *when, zq_plugin_shared_s *expect_shared,
                           float expect_rate) -> std::string {
        if (v->info != &c.d()) return std::string("voice's info is not its descriptor ") + when;
        if (v->shared != expect_shared)
            return std::string("voice's shared pointer is not ") +
                   (expect_shared ? "the one the host stored " : "null ") + when;
        // Bytes 0 to 15 are the info and shared pointers, so the reserved range is 16 to 111 and
        // the rate follows at 112.
        for (size_t i = 16; i < ZQ_VOICE_HEAD_SIZE; ++i)
            if (vb[i]) return "voice record byte " + std::to_string(i) + " is not zero " + when;
        float rate;
        std::memcpy(&rate, vb + ZQ_VOICE_HEAD_SIZE, 4);
        if (bits_of(rate) != bits_of(expect_rate))
            return "the sample rate at byte 112 is " + fmt_float(rate) + ", not " +
                   fmt_float(expect_rate) + ", " + when;
        return {};
    };
    // A new voice has not been told of a shared record or a rate, so null and exactly +0.0 are
    // expected; the comparison is by bits, and -0.0 would fail.
    if (auto e = check_voice("after voice_new", nullptr, 0.0f); !e.empty()) return fail(e);
    // The host writes this field itself, with no slot in between. It has to be set before the note
    // starts, as the voice reaches its parameters through the shared record.
    v->shared = sh.s;
    ZQ_CALL(&c.d(), set_sample_rate, v, 44100.0f);
    if (auto e = check_voice("after set_sample_rate", sh.s, 44100.0f); !e.empty()) return fail(e);

    // Drive it: the heads must come out of a note and some blocks unchanged.
    ZQ_CALL(&c.d(), note_on, v, 0, 60, 0.8f);
    for (uint32_t m = 0; m < c.d().num_mods; ++m) ZQ_CALL(&c.d(), set_mod_value, v, m, 0.25f, 0);
    GuardedBuffer out;
    std::vector<float> in(300);
    // The zero-frame block comes first, to put the ramps on their targets, and 300 is the largest
    // size, which the input buffer was made for. A larger size here needs a larger buffer.
    for (uint32_t n : {0u, 1u, 17u, 300u}) {
        for (uint32_t i = 0; i < n; ++i) in[i] = input_sample(i);
        // Given the same n as the process_replace call that follows, since each block is prepared
        // and then rendered.
        ZQ_CALL(&c.d(), prepare_block, v, n, note_to_hz(60.0f), 60.0f, 0.0f, 0.0f);
        // Two floats per frame: 17 frames take 34 floats, placed against the guard at the end of
        // the buffer.
        float *block = out.place(2 * size_t(n), GuardSide::end, kUnwrittenTag, n, 44100.0f);
        note_block(n, 44100.0f, "reset values (note 60), modulation inputs at 0.25");
        ZQ_CALL(&c.d(), process_replace, v, 1, in.data(), block, n);
    }
    // The note began with flag 0; this call passes 1, so the heads are examined after both forms
    // of note_on.
    ZQ_CALL(&c.d(), note_on, v, 1, 60, 0.8f);
    if (auto e = check_voice("after rendering", sh.s, 44100.0f); !e.empty()) return fail(e);
    if (auto e = check_shared("after rendering"); !e.empty()) return fail(e);
    return pass("shared: info, zero reserved bytes, parameters at byte 128; voice: info, shared, "
                "zero reserved bytes, sample rate at byte 112");
}

}  // namespace torvu::host::validate
