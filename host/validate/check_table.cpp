// Every check, in the order it runs. Later checks build on what earlier
// ones establish (a descriptor, its slots, output that is written), so the
// first failure in this order is usually nearest the cause.
#include "check.h"

namespace torvu::host::validate {

// The explanation of descriptor.fields spells out the fixed words.
static_assert(ZQ_PLUGIN_HEAD_WORD == 2 && ZQ_PLUGIN_WORD_A == 2 && ZQ_PLUGIN_WORD_B == 1,
              "descriptor.fields names the fixed words' values");

// Gives the same vector on each call: it is built on the first one, which C++ makes thread-safe,
// and is never changed afterwards, so references to it and to its rows stay valid until static
// destruction. The place of a row is part of its meaning. The unload check comes last because
// unload_library drops the descriptor, the entry pointer and the library from the Context, and a
// row placed after it would find none of them. Likewise render.deterministic stands ahead of the
// checks that compare two voices, since their comparisons mean little once equal calls give
// unequal output.
const std::vector<Check> &check_table() {
    using L = CheckLevel;
    using N = Needs;
    // Each row fills a Check by position: name, level, needs, rule, explain, run. The texts must
    // be string literals, because Check keeps bare pointers. Needs names what the function relies
    // on, not what it looks for: for a library without the entry point, entry.index0 asks only for
    // the library, so it runs and fails, while entry.other_indices asks for the entry and is
    // skipped. Needs does not rise steadily down the table either: exports.entry_only asks only
    // for the library although it follows entry.independent, which asks for slots. One unmet need
    // therefore says nothing about the rows below it.
    static const std::vector<Check> t = {
        {"entry.bind_now", L::error, N::library,
         "the library loads with every symbol bound at load time",
         "Loads the library with immediate binding (RTLD_NOW). A library that refers to a "
         "function no library defines loads lazily and dies the first time that path runs; "
         "a host loads with immediate binding to find out at once.",
         entry_bind_now},
        {"entry.index0", L::error, N::library, "zq_plugin_init(0) gives a descriptor",
         "Looks up the exported entry point zq_plugin_init and calls it with index 0, which "
         "must return a new descriptor. Every other check rests on it.",
         entry_index0},
        {"entry.other_indices", L::error, N::entry,
         "zq_plugin_init gives null for every index but 0",
         "Calls the entry point with 1, 2, 3, 7, 100, -1 and the extreme integers. A library "
         "holds one plugin: every index but 0 must give null, and in particular not the "
         "descriptor it already gave for index 0.",
         entry_other_indices},
        {"entry.independent", L::error, N::slots,
         "two descriptors are distinct, identical, and releasing one leaves the other usable",
         "Asks for a second descriptor, compares its 496 bytes with the first, renders with "
         "it and releases it with plugin_exit, then renders with the first. Each call of the "
         "entry point allocates a new descriptor that the host releases through its own "
         "plugin_exit. State kept in statics between renders is reported by the rendering "
         "checks, not here.",
         entry_independent},
        {"exports.entry_only", L::error, N::library,
         "the library exports zq_plugin_init and no other names than *_init entry points",
         "Reads the export table of the file. Only the entry point (and other *_init "
         "builders) may be exported; everything else is private to the library.",
         exports_entry_only},
        {"descriptor.fields", L::error, N::descriptor,
         "identity words, strings, counts and reserved slots as the interface fixes them",
         "head_word is 2, bytes 4 to 7 are zero, word_a is 2, word_b is 1; id, author, name "
         "and short_name are not null and name equals short_name; the counts are plausible; "
         "every reserved slot is null.",
         descriptor_fields},
        {"descriptor.required_slots", L::error, N::descriptor, "every slot a host must call is filled",
         "The 15 slots a host calls to make and release records, set the sample rate, read "
         "names and reset values, get and set parameters, set modulation, start notes, "
         "prepare blocks and render must not be null. The other slots may be null.",
         descriptor_required_slots},
        {"names.readable", L::error, N::slots,
         "names are non-null and still readable after plugin_exit of their descriptor",
         "Reads every parameter and modulation name, then takes the strings of a second "
         "descriptor, releases it and reads them again: names are static strings that "
         "outlive the descriptor.",
         names_readable},
        {"params.reset", L::error, N::slots, "reset values are finite and a new instance holds them",
         "Every get_param_reset value is finite, and a new shared record holds exactly it for "
         "each parameter, bit for bit: shared_new copies the reset values in.",
         params_reset},
        {"records.heads", L::error, N::slots,
         "the 128-byte shared head and the 112-byte voice head hold what they must, before and "
         "after rendering",
         "The shared record holds its descriptor at byte 0, zeros in bytes 8 to 127 and the "
         "parameters as floats from byte 128; the voice holds its descriptor, the host's "
         "shared pointer, zeros in bytes 16 to 111 and the sample rate at byte 112. The "
         "reserved bytes stay zero through a note and some blocks.",
         records_heads},
        {"params.round_trip", L::error, N::slots,
         "set_param_value then get_param_value gives the same bits",
         "Stores signed zeros, subnormals, extremes, infinities and NaNs in every parameter: "
         "values are stored unchanged (no clamping, no rounding), at byte 128 + 4 * index, "
         "without touching the other parameters.",
         params_round_trip},
        {"render.writes_all", L::error, N::slots, "process_replace writes every one of its 2 * n floats",
         "Fills each block with a tagged NaN no arithmetic makes, over every rate and block "
         "size of the plan: every frame's two floats must be written.",
         render_writes_all},
        {"render.no_overrun", L::error, N::slots,
         "process_replace writes nothing outside its 2 * n floats",
         "Renders every rate and block size of the plan into buffers with guard floats on "
         "both sides, tight against an inaccessible page after the block and, in a second "
         "pass, before it. A changed guard float or a fault on the page is a write outside "
         "the block; the report names the float and the block.",
         render_no_overrun},
        {"render.deterministic", L::error, N::slots, "two voices given the same calls render the same bits",
         "Renders two voices, one after the other, with the same setting, pitch and blocks: "
         "output depends only on the calls a voice was given. Later checks compare voices, "
         "so they fail too when this one does.",
         render_deterministic},
        {"render.zero_frames", L::error, N::slots, "zero-frame process_replace calls change nothing",
         "Renders with and without extra zero-frame process_replace calls around every block: "
         "a call of 0 frames returns at once, writes nothing and leaves the voice unchanged.",
         render_zero_frames},
        {"voices.restart", L::error, N::slots,
         "a voice restarted by note_on renders a note alike each time it gets the same calls",
         "Plays notes of the same setting and blocks on one voice record, one after another, "
         "each started by note_on with flag 0, and compares the second with the third. note_on "
         "restarts the voice's phases and filters, so a reused voice must sound as it did when "
         "the same note started before. What a note may keep from the last one, its ramps, "
         "are brought to their targets by the first note; the random generators are held "
         "still by leaving parameters named *rand* at their reset values.",
         voices_restart},
        {"prepare.jump", L::error, N::slots,
         "a zero-frame prepare_block puts every ramp on its target",
         "Plays a note on some values, then starts a note on other parameter and modulation "
         "values on the same voice with a zero-frame prepare_block, and compares its first "
         "block with that of a new voice started on those values. A prepare_block of 0 frames "
         "makes every ramped value jump to its target with a zero step, so a host can start a "
         "note on its values instead of ramping from the last note's.",
         prepare_jump},
        {"render.block_split", L::error, N::slots,
         "with settled parameters, one long block equals the same frames in random splits",
         "After a zero-frame prepare_block every ramp sits on its target, so one long block "
         "and the same frames in random smaller blocks (down to single frames) must give the "
         "same bits; the level of a voice does not depend on the host's block size.",
         render_block_split},
        {"render.finite", L::error, N::slots,
         "no NaN or infinity over sweeps of every parameter across [0, 1], every modulation input "
         "across [-0.5, 0.5], notes 0 to 127 and random settings",
         "Renders one setting per value of each parameter and modulation input, notes from 0 "
         "to 127 and random settings, at every rate of the plan.",
         render_finite},
        {"render.bounded", L::warning, N::slots, "|x| <= 16 over the same sweeps",
         "Reports samples beyond 24 dB over full scale in the renders of render.finite: "
         "legal, but a host has to know, and a resonance that high is usually a mistake.",
         render_bounded},
        {"render.wide_range", L::warning, N::slots,
         "no NaN or infinity with single parameters at -4 to 4 and modulation inputs at -2 to 2",
         "Far outside the unit range a plugin may be loud, but a host that maps a wide "
         "control onto a parameter would pass NaN or infinity on.",
         render_wide_range},
        {"render.subnormal", L::warning, N::slots, "no subnormal output samples",
         "Reports subnormal samples in the renders of render.finite. On x86 they cost many "
         "times an ordinary number wherever they are computed with, and a host passes them on.",
         render_subnormal},
        {"render.tail", L::warning, N::slots,
         "a long render with silence in does not end in subnormals or slow down",
         "Renders several seconds of a few settings with silence in (and, where the voice "
         "decays, on until it has), watching for subnormal output and for a rise in the cost "
         "per block: a decaying filter or envelope that runs into subnormal numbers costs "
         "many times more on x86. Flush them to zero or stop the voice.",
         render_tail},
        {"params.effect", L::warning, N::slots,
         "every parameter, changed between blocks after note_on, changes the output",
         "Renders a note, changes one parameter across its range between two blocks, and "
         "compares with the same note left alone. A stored value takes effect at the "
         "voice's next prepare_block; a parameter read only at note_on has no audible "
         "effect on a sounding note.",
         params_effect},
        {"voices.independent", L::error, N::slots,
         "voices interleaved on one thread and rendered on several threads give the same bits as "
         "one after another",
         "Renders the voices of one instance one after another, interleaved block by block, "
         "and each on its own thread (threads that did not ask for the descriptor). Voices "
         "share no writable data, so neither order nor thread may change their output.",
         voices_independent},
        {"realtime.no_alloc", L::error, N::slots,
         "no allocation, lock or blocking system call while rendering",
         "Counts calls of malloc, calloc, realloc, free (and so new and delete), mutex and "
         "semaphore waits, sleeps and file reads and writes made during note_on, "
         "set_mod_value, set_param_value, prepare_block and process_replace. A host calls "
         "them on its audio thread, which must never wait. Linux only.",
         realtime_no_alloc},
        {"perf.realtime", L::warning, N::slots,
         "one voice runs faster than real time at 48 kHz and no setting is over 2x slower",
         "Measures the cost per frame of one voice at the reset values, and again of the "
         "slowest settings of the sweep.",
         perf_realtime},
        {"unload", L::error, N::library,
         "plugin_exit, the library's unload and its exit handlers return",
         "Releases the descriptor through plugin_exit, unloads the library (dlclose, "
         "FreeLibrary) and ends the process that ran the last checks, so that the library's "
         "static destructors and the exit handlers it registered (atexit) run. A host unloads "
         "a plugin it is done with, and ends; a crash or a hang there takes the host with it. "
         "Runs last, at the end of the last child process's checks, with the time limit of "
         "any check.",
         unload_library},
    };
    // Returned by reference, so callers share these rows instead of copying them. Some texts
    // repeat facts held in the check functions and have to change with them: the indices listed
    // for entry.other_indices are an array in checks_entry.cpp, and byte 128 + 4 * index in
    // params.round_trip is the offset computed there from ZQ_SHARED_HEAD_SIZE. Names are quoted
    // elsewhere too: names_readable sends the reader to entry.independent and entry_independent to
    // render.deterministic, so renaming a row means changing those messages as well.
    return t;
}

}  // namespace torvu::host::validate
