// torvu_voices.render: one note, a MIDI file or a score given as Python
// data, through the engine `zqhost render` uses, into an array.
#include "common.h"

#include <io/input_file_error.h>
#include <midi/midi_file.h>
#include <render/render_memory.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace torvu::python {

namespace {

// One of a score's lists: each item a dict with `keys` or a sequence of
// them in that order.
std::vector<py::object> fields(py::handle item, const std::vector<const char *> &keys, size_t required,
                               const std::string &what) {
    // The result has one slot per key whatever form the item came in, and slots not given stay
    // None. Callers can then index by position and test optional slots with is_none to apply their
    // defaults: the note (0.0, 1.0, 60) gives those three and two Nones for velocity and channel.
    std::vector<py::object> out(keys.size(), py::none());
    if (PyDict_Check(item.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(item);
        // Dict entries go to the slot of their key, so their order does not matter. An unknown key
        // is an error, so a misspelled optional key cannot silently fall back to its default.
        for (auto kv : d) {
            const std::string k = py::str(kv.first);
            const auto at = std::find_if(keys.begin(), keys.end(), [&](const char *key) { return k == key; });
            if (at == keys.end()) throw py::value_error(what + ": unknown key '" + k + "'");
            out[size_t(at - keys.begin())] = py::reinterpret_borrow<py::object>(kv.second);
        }
        // A required key set to None counts as missing, just like an absent one. This check is for
        // dicts only; a None inside a sequence goes on to the caller's own conversion.
        for (size_t i = 0; i < required; ++i)
            if (out[i].is_none()) throw py::value_error(what + ": '" + keys[i] + "' is missing");
        return out;
    }
    // A str passes PySequence_Check, so it is refused by name; otherwise "abc" would be read as an
    // item of three fields.
    if (!PySequence_Check(item.ptr()) || PyUnicode_Check(item.ptr()))
        throw py::type_error(what + " must be a dict or a tuple");
    py::sequence s = py::reinterpret_borrow<py::sequence>(item);
    // The upper bound appears in the message only where some fields are optional: "3 to 5 items"
    // for a note, plain "3 items" for a cc range.
    if (s.size() < required || s.size() > keys.size())
        throw py::value_error(what + " must have " + std::to_string(required) +
                              (required == keys.size() ? "" : " to " + std::to_string(keys.size())) + " items");
    for (size_t i = 0; i < s.size(); ++i) out[i] = s[i];
    return out;
}

// Rounds to the nearest frame, halves away from zero. The product is taken in double, because a
// float could not hold every frame number of a long render.
int64_t frame_at(double seconds, float rate) { return std::llround(seconds * double(rate)); }

// A score as Python data: a list of notes, or a dict of "notes",
// "controls" and "bends"; times in seconds.
host::Score score_from(py::handle given, float rate) {
    host::Score score;
    // None marks a list that was not given, which items() below turns into an empty list, so a
    // score dict may leave out any of its three keys.
    py::object notes = py::none(), controls = py::none(), bends = py::none();
    if (PyDict_Check(given.ptr())) {
        for (auto kv : py::reinterpret_borrow<py::dict>(given)) {
            const std::string k = py::str(kv.first);
            if (k == "notes") notes = py::reinterpret_borrow<py::object>(kv.second);
            else if (k == "controls") controls = py::reinterpret_borrow<py::object>(kv.second);
            else if (k == "bends") bends = py::reinterpret_borrow<py::object>(kv.second);
            else throw py::value_error("score: unknown key '" + k + "' (it takes notes, controls and bends)");
        }
    } else {
        // Anything but a dict is taken as the notes themselves; items() then refuses it if it is
        // not a sequence.
        notes = py::reinterpret_borrow<py::object>(given);
    }
    const auto items = [](py::handle h, const char *what) {
        if (h.is_none()) return py::list();
        if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || PyDict_Check(h.ptr()))
            throw py::type_error(std::string(what) + " must be a list");
        return py::list(py::reinterpret_borrow<py::object>(h));
    };
    // Counts from 0 in the order given, before the sorting below, so an error message points at
    // the item's place in the caller's list.
    size_t i = 0;
    for (auto n : items(notes, "score notes")) {
        const std::string what = "score note " + std::to_string(i++);
        const auto f = fields(n, {"start", "length", "pitch", "velocity", "channel"}, 3, what);
        host::Score::Note note;
        const double start = number_in(f[0], what + " start", 0.0, host::max_render_seconds, "seconds");
        const double length = number_in(f[1], what + " length", host::min_note_seconds, host::max_render_seconds,
                                        "seconds");
        // The end is rounded from start + length, not from the length alone, so notes that meet in
        // time also meet in frames. At 48000 Hz, start 0.00001 and length 0.00101 give frames 0
        // and 49, where a rounded length would give 48, while a note starting at 0.00102 begins on
        // 49. The max keeps every note at least one frame long.
        note.start = frame_at(start, rate);
        note.end = std::max(note.start + 1, frame_at(start + length, rate));
        note.key = uint8_t(whole_in(f[2], what + " pitch", 0, 127));
        // The range starts at 1, so a velocity of 0, which means note-off in a MIDI stream, is
        // refused here instead of ending up as a silent note.
        note.velocity = f[3].is_none() ? 100 : uint8_t(whole_in(f[3], what + " velocity", 1, 127));
        note.channel = f[4].is_none() ? 0 : uint8_t(whole_in(f[4], what + " channel", 0, 15));
        score.notes.push_back(note);
    }
    // Restarted for each list, so controls and bends are numbered from 0 on their own.
    i = 0;
    for (auto c : items(controls, "score controls")) {
        const std::string what = "score control " + std::to_string(i++);
        const auto f = fields(c, {"time", "number", "value", "channel"}, 3, what);
        host::Score::Control e;
        e.frame = frame_at(number_in(f[0], what + " time", 0.0, host::max_render_seconds, "seconds"), rate);
        e.number = uint8_t(whole_in(f[1], what + " number", 0, 127));
        e.value = uint8_t(whole_in(f[2], what + " value", 0, 127));
        e.channel = f[3].is_none() ? 0 : uint8_t(whole_in(f[3], what + " channel", 0, 15));
        score.controls.push_back(e);
    }
    i = 0;
    for (auto b : items(bends, "score bends")) {
        const std::string what = "score bend " + std::to_string(i++);
        const auto f = fields(b, {"time", "semitones", "channel"}, 2, what);
        host::Score::Bend e;
        e.frame = frame_at(number_in(f[0], what + " time", 0.0, host::max_render_seconds, "seconds"), rate);
        // Only converted, with no range applied here, unlike the times and the channel around it.
        e.semitones = float(number(f[1], what + " semitones"));
        e.channel = f[2].is_none() ? 0 : uint8_t(whole_in(f[2], what + " channel", 0, 15));
        score.bends.push_back(e);
    }
    // In time order, as a MIDI file's score is; equal times keep their order.
    std::stable_sort(score.notes.begin(), score.notes.end(),
                     [](const auto &a, const auto &b) { return a.start < b.start; });
    // Stability matters here: when two controls with the same number fall on one frame, the one
    // given last stays last.
    std::stable_sort(score.controls.begin(), score.controls.end(),
                     [](const auto &a, const auto &b) { return a.frame < b.frame; });
    std::stable_sort(score.bends.begin(), score.bends.end(),
                     [](const auto &a, const auto &b) { return a.frame < b.frame; });
    return score;
}

// {name: value} in the order given, each name the plugin's.
std::vector<std::pair<std::string, float>> named_values(py::handle h, const char *what, const host::Plugin &p,
                                                        bool mods) {
    // A vector of pairs rather than a map, because it keeps the order of the Python dict. None
    // gives an empty list, the same as an empty dict.
    std::vector<std::pair<std::string, float>> out;
    if (h.is_none()) return out;
    if (!PyDict_Check(h.ptr())) throw py::type_error(std::string(what) + " must be a dict of {name: value}");
    for (auto kv : py::reinterpret_borrow<py::dict>(h)) {
        const std::string name = text(kv.first, std::string(what) + " name");
        // The lookup is made only for its exception, and the index is dropped; the request carries
        // names. Checking here reports a bad name as a ValueError that starts with the argument it
        // came from, before any rendering begins.
        try {
            if (mods) p.mod_index(name);
            else p.param_index(name);
        } catch (const host::UnknownNameError &e) {
            throw py::value_error(std::string(what) + ": " + e.what());
        }
        // Narrowed to float and not clamped, so values outside 0..1 are passed on as given.
        out.emplace_back(name, float(number(kv.second, std::string(what) + "['" + name + "']")));
    }
    return out;
}

std::vector<host::RenderRequest::Curve> automations(py::handle h, const host::Plugin &p) {
    // One curve per dict entry, in the dict's order. Each curve returned has at least one point,
    // no negative time, and times that never decrease.
    std::vector<host::RenderRequest::Curve> out;
    if (h.is_none()) return out;
    if (!PyDict_Check(h.ptr())) throw py::type_error("automate must be a dict of {name: [(seconds, value), ...]}");
    for (auto kv : py::reinterpret_borrow<py::dict>(h)) {
        const std::string name = text(kv.first, "automate name");
        try {
            p.param_index(name);
        } catch (const host::UnknownNameError &e) {
            throw py::value_error(std::string("automate: ") + e.what());
        }
        const std::string what = "automate['" + name + "']";
        if (!PySequence_Check(kv.second.ptr()) || PyUnicode_Check(kv.second.ptr()))
            throw py::type_error(what + " must be a list of (seconds, value) points");
        host::RenderRequest::Curve c{name, {}};
        for (auto pt : py::reinterpret_borrow<py::sequence>(kv.second)) {
            const auto f = fields(pt, {"time", "value"}, 2, what + " point");
            const double t = number(f[0], what + " time");
            const float v = float(number(f[1], what + " value"));
            if (t < 0) throw py::value_error(what + ": time " + shown(t) + " is negative");
            // Only a step backwards is refused. Equal times pass, so (1.0, 0.2) followed by (1.0,
            // 0.8) is accepted and both points are kept in that order.
            if (!c.points.empty() && t < c.points.back().first)
                throw py::value_error(what + ": times must not go backwards (" + shown(t) + ")");
            c.points.emplace_back(t, v);
        }
        // An empty list passes the loop without an error, so it is caught here; code that uses a
        // curve may rely on a first and a last point.
        if (c.points.empty()) throw py::value_error(what + " has no points");
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<host::RenderRequest::Control> controls(py::handle h, const host::Plugin &p) {
    std::vector<host::RenderRequest::Control> out;
    if (h.is_none()) return out;
    if (!PyDict_Check(h.ptr()))
        throw py::type_error("cc must be a dict of {controller: name} or {controller: (name, low, high)}");
    for (auto kv : py::reinterpret_borrow<py::dict>(h)) {
        host::RenderRequest::Control c;
        // The controller number is the dict's key, not its value. It is converted first because
        // the messages for the rest of the entry are built from it, as in cc[7].
        c.number = uint8_t(whole_in(kv.first, "cc controller number", 0, 127));
        const std::string what = "cc[" + std::to_string(c.number) + "]";
        // A bare name sets only the parameter and leaves low and high at the defaults of Control.
        // The long form needs all three fields, so a low without a high is refused.
        if (PyUnicode_Check(kv.second.ptr())) {
            c.param = text(kv.second, what);
        } else {
            const auto f = fields(kv.second, {"name", "low", "high"}, 3, what);
            c.param = text(f[0], what + " name");
            c.low = float(number(f[1], what + " low"));
            c.high = float(number(f[2], what + " high"));
        }
        try {
            p.param_index(c.param);
        } catch (const host::UnknownNameError &e) {
            throw py::value_error(what + ": " + e.what());
        }
        out.push_back(std::move(c));
    }
    return out;
}

// The input signal: one float per frame (the first column of a 2-D array).
std::vector<float> input_signal(py::handle h) {
    py::array_t<float, py::array::c_style | py::array::forcecast> a;
    try {
        // Other sample types are converted to float32 and the layout is made C-contiguous, which
        // the plain indexing below depends on. A failed conversion, whether it throws or returns
        // an empty array, ends at the same TypeError.
        a = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(h);
    } catch (const py::error_already_set &) {
    }
    if (!a) throw py::type_error("input must be an array of samples (frames,) or (frames, channels)");
    if (a.ndim() != 1 && a.ndim() != 2) throw py::value_error("input must be 1-D (frames,) or 2-D (frames, channels)");
    const py::ssize_t frames = a.shape(0);
    std::vector<float> mono(static_cast<size_t>(frames));
    const py::ssize_t stride = a.ndim() == 2 ? a.shape(1) : 1;
    // A shape such as (100, 0) has frames but no samples, so the copy below would read from an
    // empty buffer.
    if (a.ndim() == 2 && stride == 0) throw py::value_error("input has no channels");
    const float *d = a.data();
    // Steps over whole rows to take the first channel: for shape (3, 2) it reads d[0], d[2] and
    // d[4]. The copy also means that the render needs no Python memory once the GIL is released.
    for (py::ssize_t i = 0; i < frames; ++i) mono[size_t(i)] = d[i * stride];
    return mono;
}

py::array_t<float> render(const PluginHandle &pl, py::object note, py::object velocity, py::object seconds,
                          py::object midi, py::object score_data, const VoiceArgs &voice, py::object threads,
                          py::object params, py::object mods, py::object automate, py::object cc,
                          py::object input, bool clip) {
    const host::Plugin &p = *pl.plugin;
    host::RenderRequest q;
    read_voice_args(voice, q, host::max_render_tail_seconds);
    const bool from_midi = !midi.is_none(), from_score = !score_data.is_none();
    if (from_midi && from_score) throw py::value_error("give midi or score, not both");
    // note, velocity and seconds default to None in the binding, not to 60, 100 and 2, so that a
    // value given alongside midi or score can be told from one left out and refused.
    if (from_midi || from_score) {
        const char *source = from_midi ? "midi" : "score";
        if (!note.is_none()) throw py::value_error(std::string("note does not go with ") + source);
        if (!velocity.is_none()) throw py::value_error(std::string("velocity does not go with ") + source);
        if (!seconds.is_none()) throw py::value_error(std::string("seconds does not go with ") + source);
    }
    if (from_midi) q.midi = path_of(midi, "midi");
    q.notes = {note.is_none() ? uint8_t(60) : uint8_t(whole_in(note, "note", 0, 127))};
    q.velocity = velocity.is_none() ? 100 : uint8_t(whole_in(velocity, "velocity", 1, 127));
    q.seconds = seconds.is_none() ? 2.0
                                  : number_in(seconds, "seconds", host::min_note_seconds, host::max_render_seconds,
                                              "seconds");
    // 0 lies outside the accepted range 1 and up, so it can stand for a thread count that was not
    // given.
    q.threads = threads.is_none() ? 0 : uint32_t(whole_in(threads, "threads", 1, host::max_render_threads));
    q.params = named_values(params, "params", p, false);
    q.mods = named_values(mods, "mods", p, true);
    q.automations = automations(automate, p);
    q.controls = controls(cc, p);
    std::vector<float> in;
    if (!input.is_none()) in = input_signal(input);

    host::Score score;
    // Reads Python objects, so it has to run before the GIL is released. It also has to follow
    // read_voice_args, because times become frames at q.sample_rate.
    if (from_score) score = score_from(score_data, q.sample_rate);
    host::MemoryRender r;
    try {
        // From here to the end of the try block nothing may touch a Python object. The guard lives
        // inside the try, so on an exception it is destroyed first and the handlers run with the
        // GIL held again.
        py::gil_scoped_release nogil;
        if (!from_score) score = host::plan_score(q);
        int64_t longest = score.end;
        // Takes the latest note end as well as score.end, because score_from fills in only the
        // lists and does not set an end.
        for (const auto &n : score.notes) longest = std::max(longest, n.end);
        const int64_t max_frames = std::llround(double(q.sample_rate) * host::max_render_seconds);
        // Start and length are each limited to 24 hours, but their sum is not: a note at 50000 s
        // lasting 50000 s ends at frame 4800000000 at 48000 Hz, past the limit of 4147200000.
        // Checking before the planning and rendering stops such a request early. Both counts
        // exceed 32 bits, hence int64_t.
        if (longest > max_frames)
            throw std::invalid_argument("the render would be " + std::to_string(longest) + " frames long; at most " +
                                        std::to_string(max_frames) + " (24 hours at " +
                                        std::to_string(int(q.sample_rate)) + " Hz) are rendered");
        host::RenderPlan plan = host::plan_render(p, q);
        // Adjusts the plan just made to this score, so it comes after plan_render and before the
        // settings are used.
        host::plan_for_score(plan, q, score);
        plan.settings.input = std::move(in);
        r = host::render_into_memory(pl.plugin, score, plan.settings, q.normalize_dbfs);
    } catch (const host::MidiFormatError &e) {
        throw py::value_error(std::string("midi: ") + e.what());
    } catch (const host::InputFileError &e) {
        raise_os_error(e.what());
    } catch (const std::invalid_argument &e) {
        // Also receives the length check above, which throws a plain C++ exception because the GIL
        // is not held there.
        throw py::value_error(e.what());
    }
    // Runs after any normalizing, on the finished samples. Infinities become -1 or 1, while NaN
    // samples are kept as they are and stay visible to the caller.
    if (clip)
        for (float &x : r.samples) x = std::isnan(x) ? x : std::clamp(x, -1.0f, 1.0f);
    return stereo_array(std::move(r.samples));
}

}  // namespace

void add_render(py::module_ &m) {
    // Only plugin, note, velocity and seconds may be given by position; the rest are keyword-only.
    // The py::arg list must stay in the order of the lambda's parameters, since pybind11 pairs
    // them by position.
    m.def(
        "render",
        [](const PluginHandle &pl, py::object note, py::object velocity, py::object seconds, py::object midi,
           py::object score, py::object rate, py::object block, py::object voices, py::object release,
           py::object note_start, py::object threads, py::object params, py::object mods, py::object automate,
           py::object cc, py::object bend_range, py::object tail, py::object gain, py::object normalize,
           py::object input, bool clip) {
            // Filled by position, and all nine values are py::object, so two swapped names would
            // still compile. Keep this order in step with the fields of VoiceArgs.
            const VoiceArgs v{rate, block, voices, release, note_start, bend_range, tail, gain, normalize};
            return render(pl, note, velocity, seconds, midi, score, v, threads, params, mods, automate, cc, input,
                          clip);
        },
        py::arg("plugin"), py::arg("note") = py::none(), py::arg("velocity") = py::none(),
        py::arg("seconds") = py::none(), py::kw_only(), py::arg("midi") = py::none(), py::arg("score") = py::none(),
        py::arg("rate") = 48000, py::arg("block") = 256, py::arg("voices") = 16, py::arg("release") = 5.0,
        py::arg("note_start") = "jump", py::arg("threads") = py::none(), py::arg("params") = py::none(),
        py::arg("mods") = py::none(), py::arg("automate") = py::none(), py::arg("cc") = py::none(),
        py::arg("bend_range") = 2.0, py::arg("tail") = py::none(), py::arg("gain") = py::none(),
        py::arg("normalize") = py::none(), py::arg("input") = py::none(), py::arg("clip") = false,
        R"(Renders one note, a MIDI file or a score through `plugin`.

Returns a float32 array of shape (frames, 2), C-contiguous: the same
samples, bit for bit, as `zqhost render` writes to a float WAV (.wav,
--format f32) for the same settings. Nothing is clipped unless clip=True.

What is played (one of):
    note, velocity, seconds   one note (MIDI 0..127, default 60), velocity
                  1..127 (default 100; 127 is unity), held for seconds
                  (0.001..86400, default 2) from frame 0, then released
    midi          a MIDI file (str or os.PathLike)
    score         Python data: a list of notes, or a dict with "notes",
                  "controls" and "bends". A note is a dict or tuple of
                  start (s), length (s), pitch (0..127), velocity (1..127,
                  default 100), channel (0..15); a control (time, number,
                  value 0..127, channel); a bend (time, semitones, channel)

Settings (the limits are zqhost's):
    rate          sample rate in Hz, a whole number 1000..768000
    block         largest block in frames, 1..65536
    voices        notes held at once, 1..1024 (more steal the oldest)
    release       fade-out after each note, ms, 0..60000
    note_start    'jump' (each note starts on its own values) or 'ramp'
    threads       threads rendering the voices, 1..256 (default: every core
                  for a score of several notes); the same bits for any count
    params        {name: value} set before the first block (0..1; values
                  outside are played as given)
    mods          {name: value} set after each note-on
    automate      {name: [(seconds, value), ...]} straight lines between
                  points, times not going back
    cc            {controller: name} or {controller: (name, low, high)}:
                  a MIDI controller onto a parameter (0 gives low, 127 high)
    bend_range    pitch bend range of a MIDI file, semitones, 0..48
    tail          seconds after the last note, 0..3600 (default: until the
                  voices have faded, at most 5 s)
    gain          dB on the whole render, -200..200
    normalize     peak level after normalizing, dBFS, -200..0 (not with gain)
    input         array fed to plugins that read an input: (frames,) or the
                  first column of (frames, channels); zeros past its end
    clip          clip the samples to -1..1

Raises ValueError naming the argument for a value out of range or an
unknown parameter or modulation name, TypeError for a value of the wrong
type, OSError for a MIDI file that cannot be read (ValueError for one that
is not a MIDI file). The GIL is released while the render runs.)");
}

}  // namespace torvu::python
