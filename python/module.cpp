// torvu_voices._native: the module's entry, the Plugin class and the
// settings render and batch share. render.cpp and batch.cpp add the two
// functions.
#include "common.h"

#include <midi/midi_file.h>
#include <options/option_values.h>

#include <pybind11/stl.h>

#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace torvu::python {

// Checks the settings in the order below and writes each into `q` as soon as it passes. The first
// bad one raises, leaving the earlier fields already set, so a caller should use `q` only after a
// normal return.
void read_voice_args(const VoiceArgs &a, host::RenderRequest &q, double tail_max) {
    const double rate = number_in(a.rate, "rate", host::min_rate, host::max_rate, "Hz");
    // The range check lets fractions through, so this second test is needed: 44100.0 equals its
    // floor and passes, 44100.5 does not and raises ValueError.
    if (rate != std::floor(rate))
        throw py::value_error("rate must be a whole number of Hz (a file holds its rate in whole hertz), not " +
                              shown(rate));
    // A float holds whole numbers exactly only up to 16777216; a `max_rate` above that could make
    // this conversion round.
    q.sample_rate = float(rate);
    // The lower bound of 1 matters to the cast as well: -1 turned into a uint32_t would be
    // 4294967295.
    q.max_block = uint32_t(whole_in(a.block, "block", 1, host::max_block_frames));
    q.voices = uint32_t(whole_in(a.voices, "voices", 1, host::max_voices));
    q.release_ms = number_in(a.release, "release", 0.0, host::max_release_ms, "ms");
    q.note_start = text(a.note_start, "note_start");
    // The match is exact and case-sensitive, so 'Jump' raises.
    if (q.note_start != "jump" && q.note_start != "ramp")
        throw py::value_error("note_start must be 'jump' or 'ramp', not '" + q.note_start + "'");
    q.bend_range = float(number_in(a.bend_range, "bend_range", 0.0, host::max_bend_range, "semitones"));
    q.tail_seconds = optional_number_in(a.tail, "tail", 0.0, tail_max, "seconds");
    q.gain_db = optional_number_in(a.gain, "gain", -host::max_gain_db, host::max_gain_db, "dB");
    q.normalize_dbfs = optional_number_in(a.normalize, "normalize", host::min_normalize_dbfs, 0.0, "dBFS");
    // This comes after both range checks, so an out-of-range gain is reported before the clash
    // with normalize.
    if (q.gain_db && q.normalize_dbfs) throw py::value_error("give gain or normalize, not both");
}

namespace {

// Builds a new list of new dicts on each call, so a script that edits the result changes neither
// the plugin nor the next read of `params`.
py::list param_list(const host::Plugin &p) {
    py::list out;
    for (const auto &param : p.params()) {
        py::dict d;
        d["index"] = param.index;
        d["name"] = param.name;
        // The reset value is passed on as it stands; nothing here checks it against the fixed 0 to
        // 1 limits reported beside it.
        d["default"] = param.reset;
        d["min"] = 0.0;
        d["max"] = 1.0;
        d["unit"] = "normalized (0 to 1 spans the parameter's working range)";
        out.append(std::move(d));
    }
    return out;
}

// Works like `param_list`, but the entries carry no default, min or max, so callers can't expect
// those keys here.
py::list mod_list(const host::Plugin &p) {
    py::list out;
    for (const auto &mod : p.mods()) {
        py::dict d;
        d["index"] = mod.index;
        d["name"] = mod.name;
        d["unit"] = "the working units of what it modulates (added after each note-on)";
        out.append(std::move(d));
    }
    return out;
}

}  // namespace

}  // namespace torvu::python

namespace tp = torvu::python;
namespace py = pybind11;

// The name `_native` must match the built extension's file name, because Python looks for the init
// function PyInit__native when it imports the module.
PYBIND11_MODULE(_native, m) {
    m.doc() = "Render notes, MIDI files and batches through torvu voice plugins into NumPy arrays.\n\n"
              "The samples are the same bits as `zqhost render` and `zqhost batch` write to float WAV\n"
              "files for the same settings: the module links the same host library.";

    // The shared_ptr holder matches what the init factory returns, so C++ code that takes a
    // shared_ptr can keep the handle alive after Python drops its object.
    py::class_<tp::PluginHandle, std::shared_ptr<tp::PluginHandle>>(m, "Plugin", R"(A plugin library, loaded once.

Plugin(path) loads the library (a .so built for this platform) and reads its
descriptor. A library that cannot be loaded raises OSError with the host's
message (no such file, not a library, no entry point, a missing slot, ...).

Attributes:
    name    the plugin's name
    id      its identifier
    path    the library's absolute path
    params  list of dicts: index, name, default (the reset value), min and
            max (every parameter runs from 0 to 1, which spans its working
            range), unit
    mods    the modulation targets: list of dicts with index, name and unit
            (values are in the working units of what they modulate, set
            after every note-on)
)")
        .def(py::init([](py::object path) {
                 // Reads the Python object while the GIL is still held; from here on the load
                 // needs only the std::string.
                 const std::string p = tp::absolute(tp::path_of(path, "path"));
                 auto h = std::make_shared<tp::PluginHandle>();
                 h->path = p;
                 try {
                     // Lets other Python threads run during the load. The guard lives inside the
                     // try block, so unwinding takes the GIL back before the handler runs, which
                     // `raise_os_error` needs for its Python calls. Declared outside the try, it
                     // would still be released there.
                     py::gil_scoped_release nogil;
                     h->plugin = torvu::host::Plugin::load(p);
                 } catch (const torvu::host::LoadError &e) {
                     tp::raise_os_error(e.what());
                 }
                 // Reached only once the load has returned, and the properties below rely on that:
                 // they dereference `h.plugin` without a null check.
                 return h;
             }),
             py::arg("path"), "Loads the plugin library at `path` (str or os.PathLike); OSError when it cannot.")
        .def_property_readonly("name", [](const tp::PluginHandle &h) { return h.plugin->name(); },
                               "The plugin's name, from its descriptor.")
        .def_property_readonly("id", [](const tp::PluginHandle &h) { return h.plugin->id(); },
                               "The plugin's identifier, from its descriptor.")
        .def_property_readonly("path", [](const tp::PluginHandle &h) { return h.path; },
                               "The library's absolute path.")
        .def_property_readonly("params", [](const tp::PluginHandle &h) { return tp::param_list(*h.plugin); },
                               "The parameters: dicts of index, name, default, min (0), max (1) and unit.")
        .def_property_readonly("mods", [](const tp::PluginHandle &h) { return tp::mod_list(*h.plugin); },
                               "The modulation targets: dicts of index, name and unit.")
        .def("__repr__", [](const tp::PluginHandle &h) {
            // Gives, for a plugin named Foo with 3 parameters and 1 target, "<torvu_voices.Plugin
            // Foo (3 params, 1 mods) from /x/foo.so>".
            return "<torvu_voices.Plugin " + h.plugin->name() + " (" + std::to_string(h.plugin->num_params()) +
                   " params, " + std::to_string(h.plugin->num_mods()) + " mods) from " + h.path + ">";
        });

    // Added after the class, so that pybind11 already knows Plugin if a signature or default value
    // mentions it.
    tp::add_render(m);
    tp::add_batch(m);
}
