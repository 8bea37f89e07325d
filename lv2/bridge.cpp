// The LV2 instrument bridge: one LV2 plugin that plays one zq plugin.
//
// Built once per bundle with the plugin's URI (TORVU_LV2_URI) and the file
// name of the zq library beside it in the bundle (TORVU_LV2_LIBRARY).
// instantiate() loads that file from the bundle's own folder by its full
// path (never through a search path; on Windows the folder of the bridge's
// own file, as the loader reports it), binds zq_plugin_init, checks that the
// library is the plugin the bundle's Turtle describes (the same ports, by
// symbol and name: another plugin's library would be played through this
// bundle's port layout), makes one instance and the host library's voice
// pool over it; activate() starts over from a new instance and pool, as
// instantiate left them; run() allocates nothing, locks nothing and makes
// no system call. The ports are laid out as in bridge_ports.h.
//
// The note rules (start, release, stealing, velocity, fades) are the voice
// pool's, the same as zqhost render's: the two differ only in where the
// events come from and where the output goes.
#include "bridge_ports.h"
#include "turtle_generator.h"

#include <plugin/plugin_library.h>
#include <voices/voice_pool.h>
#include <zq_plugin.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

#ifndef TORVU_LV2_URI
#error "TORVU_LV2_URI must name the plugin's URI"
#endif
#ifndef TORVU_LV2_LIBRARY
#error "TORVU_LV2_LIBRARY must name the zq library file in the bundle"
#endif

namespace {

using torvu::lv2::PortLayout;
namespace host = torvu::host;

// The pool's blocks are at most this long; a longer run is rendered in
// pieces of it.
constexpr uint32_t max_sub_block = 1024;
// Bundle paths longer than this are refused.
constexpr size_t max_path = 4096;

struct Features {
    LV2_URID_Map *map = nullptr;
    const LV2_Log_Log *log = nullptr;
};

struct Bridge {
    std::shared_ptr<host::Instance> instance;
    std::unique_ptr<host::VoicePool> pool;
    host::VoicePoolSettings settings;  // the pool's, as instantiate made it
    Features features;
    PortLayout layout;
    bool fresh = true;                 // nothing has run since instantiate or activate
    LV2_URID midi_event = 0, beat_time = 0;

    // Ports, as the host connected them (null until then).
    const LV2_Atom_Sequence *midi_in = nullptr;
    float *out[2] = {nullptr, nullptr};
    const float *input = nullptr;
    std::vector<const float *> param_ports;  // num_params
    std::vector<const float *> mod_ports;    // num_mods
    const float *release = nullptr, *bend_range = nullptr, *level = nullptr, *safety = nullptr;
    float *voices_out = nullptr, *clipped_out = nullptr;

    std::vector<float> param_defaults;  // the instance's values when new
    std::vector<float> param_values;  // last value written to the instance
    std::vector<float> mod_values;    // last value given to the pool
    std::vector<float> mix;           // 2 * max_sub_block, interleaved
    float release_ms = torvu::lv2::release_control.def;
    float range = torvu::lv2::bend_range_control.def;
    uint16_t bend_raw[16];            // 14-bit bend per channel, 8192 is centre
    float level_db = 0.0f, level_gain = 1.0f;
};

Features find_features(const LV2_Feature *const *features) {
    Features f;
    for (int i = 0; features && features[i]; ++i) {
        if (!std::strcmp(features[i]->URI, LV2_URID__map)) f.map = static_cast<LV2_URID_Map *>(features[i]->data);
        if (!std::strcmp(features[i]->URI, LV2_LOG__log)) f.log = static_cast<const LV2_Log_Log *>(features[i]->data);
    }
    return f;
}

// Through the host's log when it gives one (with a map for its URIDs),
// else on stderr. Only instantiate and activate log.
void log_error(const Features &f, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (f.log && f.map) {
        f.log->vprintf(f.log->handle, f.map->map(f.map->handle, LV2_LOG__Error), fmt, ap);
    } else {
        std::vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
}

// A control's value, or `fallback` when the port is not connected or holds
// NaN, limited to [lo, hi].
float control(const float *port, float lo, float hi, float fallback) {
    if (!port) return fallback;
    const float v = *port;
    if (!(v == v)) return fallback;
    return v < lo ? lo : v > hi ? hi : v;
}

float control(const float *port, const torvu::lv2::ControlRange &r) {
    return control(port, r.min, r.max, r.def);
}

float bend_semitones(uint16_t raw, float range) {
    return float(double(int(raw) - 8192) / 8192.0 * double(range));
}

#if defined(_WIN32)
// The bridge's own folder, in UTF-8, with its final backslash. Windows
// hosts hand the bundle path in whatever encoding they please; the bridge
// asks the loader for its own file instead (in UTF-16), so the library and
// the Turtle are the ones beside it whatever the path holds.
bool bridge_folder(std::string &out) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&bridge_folder), &self))
        return false;
    // The longest path Windows has (with the \\?\ prefix) is 32767 units.
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(self, buf.data(), DWORD(buf.size()));
    if (n == 0 || n >= buf.size()) return false;
    std::wstring wide(buf.data(), n);
    const size_t slash = wide.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return false;
    wide.resize(slash + 1);
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), int(wide.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    out.assign(size_t(bytes), '\0');
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), int(wide.size()), out.data(),
                               bytes, nullptr, nullptr) == bytes;
}
#endif

// The whole of a small file (the bundle's Turtle) by its UTF-8 path; false
// when it cannot be read or holds more than `max_bytes`.
bool read_file(const std::string &path, std::string &out, size_t max_bytes = size_t(64) << 20) {
#if defined(_WIN32)
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), nullptr, 0);
    if (n <= 0) return false;
    std::wstring wide(size_t(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), int(path.size()), wide.data(), n) != n)
        return false;
    FILE *f = _wfopen(wide.c_str(), L"rb");
#else
    FILE *f = std::fopen(path.c_str(), "rb");
#endif
    if (!f) return false;
    out.clear();
    char buf[65536];
    size_t got;
    bool ok = true;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + got > max_bytes) {
            ok = false;
            break;
        }
        out.append(buf, got);
    }
    if (std::ferror(f)) ok = false;
    std::fclose(f);
    return ok;
}

// Why the library at `lib` is not the plugin the bundle's Turtle (found
// through its manifest, in `folder`) describes, or "" when it is: the same
// ports in the same order, by symbol and name, as zq_lv2_ttl writes them
// from the library's descriptor.
std::string library_differs(const std::shared_ptr<host::Plugin> &plugin, const std::string &lib,
                            const std::string &folder) {
    namespace tt = torvu::lv2;
    const std::string manifest_path = folder + "manifest.ttl";
    std::string text;
    if (!read_file(manifest_path, text)) return "cannot read " + manifest_path;
    const std::string see = tt::manifest_see_also(text, TORVU_LV2_URI);
    if (see.empty() || see.find_first_of("/\\:") != std::string::npos || see == "." || see == "..")
        return manifest_path + " names no file of the bundle (rdfs:seeAlso) for " TORVU_LV2_URI;
    const std::string ttl_path = folder + see;
    if (!read_file(ttl_path, text)) return "cannot read " + ttl_path;
    tt::TurtlePlugin turtle;
    try {
        turtle = tt::read_plugin_ttl(text);
    } catch (const std::exception &e) {
        return "cannot read the ports of " + ttl_path + ": " + e.what();
    }
    tt::BundleDescription d = tt::describe(*plugin, "bundle", "bridge");
    d.audio_in = tt::reads_input(plugin);
    const std::string diff = tt::port_difference(tt::port_names(d), turtle.ports);
    if (diff.empty()) return "";
    const auto count = [](size_t n, const char *what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    return lib + " is the zq plugin " + tt::turtle_string(d.name) + " (" + d.id + ", " +
           count(d.params.size(), "parameter") + ", " + count(d.mods.size(), "modulation input") +
           "), not the plugin " + ttl_path + " describes (" +
           (turtle.name.empty() ? std::string("no name") : turtle.name) + "): " + diff;
}

LV2_Handle instantiate(const LV2_Descriptor *, double rate, const char *bundle_path,
                       const LV2_Feature *const *features) {
    const Features f = find_features(features);
    if (!f.map) {
        log_error(f, "%s: the host gives no urid:map\n", TORVU_LV2_URI);
        return nullptr;
    }
    if (!(rate >= 1000.0 && rate <= 768000.0)) {
        log_error(f, "%s: sample rate %g Hz is outside 1000 ... 768000\n", TORVU_LV2_URI, rate);
        return nullptr;
    }
    // The library is the file beside the bridge, named by its full path.
#if defined(_WIN32)
    (void)bundle_path;
    std::string folder;
    if (!bridge_folder(folder)) {
        log_error(f, "%s: cannot tell the folder of the bridge's own file\n", TORVU_LV2_URI);
        return nullptr;
    }
#else
    if (!bundle_path || bundle_path[0] != '/') {
        log_error(f, "%s: the bundle path is not absolute\n", TORVU_LV2_URI);
        return nullptr;
    }
    const size_t len = std::strlen(bundle_path);
    if (len > max_path) {
        log_error(f, "%s: the bundle path is too long\n", TORVU_LV2_URI);
        return nullptr;
    }
    std::string folder = bundle_path;
    if (folder.back() != '/') folder += '/';
#endif
    const std::string path = folder + TORVU_LV2_LIBRARY;

    try {
        host::Library::Options options;
        options.bind_now = true;
        auto plugin = host::Plugin::from_library(host::Library::open(path, options));
        const uint32_t np = plugin->num_params(), nm = plugin->num_mods();
        if (np > torvu::lv2::max_params || nm > torvu::lv2::max_params) {
            log_error(f, "%s: %s has too many parameters\n", TORVU_LV2_URI, path.c_str());
            return nullptr;
        }
        const std::string differs = library_differs(plugin, path, folder);
        if (!differs.empty()) {
            log_error(f, "%s: refused: %s\n", TORVU_LV2_URI, differs.c_str());
            return nullptr;
        }
        auto b = std::make_unique<Bridge>();
        b->features = f;
        b->layout = PortLayout{np, nm, false};
        b->midi_event = f.map->map(f.map->handle, LV2_MIDI__MidiEvent);
        b->beat_time = f.map->map(f.map->handle, LV2_ATOM__beatTime);
        for (auto &r : b->bend_raw) r = 8192;
        b->instance = std::make_shared<host::Instance>(plugin);
        host::VoicePoolSettings &s = b->settings;
        s.sample_rate = float(rate);
        s.voices = torvu::lv2::max_voices;
        s.max_block = max_sub_block;
        s.release_ms = b->release_ms;
        s.steal_ms = torvu::lv2::steal_ms;
        // Every modulation input is listed, so its control can change it.
        for (uint32_t m = 0; m < nm; ++m) s.mods.push_back({m, 0.0f});
        b->pool = std::make_unique<host::VoicePool>(b->instance, s);
        b->param_ports.assign(np, nullptr);
        b->mod_ports.assign(nm, nullptr);
        b->param_defaults.resize(np);
        for (uint32_t p = 0; p < np; ++p) b->param_defaults[p] = b->instance->get_param(p);
        b->param_values = b->param_defaults;
        b->mod_values.assign(nm, 0.0f);
        b->mix.assign(2 * size_t(max_sub_block), 0.0f);
        return b.release();
    } catch (const std::exception &e) {
        log_error(f, "%s: %s\n", TORVU_LV2_URI, e.what());
    } catch (...) {
        log_error(f, "%s: cannot load %s\n", TORVU_LV2_URI, path.c_str());
    }
    return nullptr;
}

void cleanup(LV2_Handle handle) {
    // The pool's voices first, then the instance, then the library.
    delete static_cast<Bridge *>(handle);
}

void connect_port(LV2_Handle handle, uint32_t port, void *data) {
    Bridge *b = static_cast<Bridge *>(handle);
    const PortLayout &l = b->layout;
    const auto f = static_cast<float *>(data);
    if (port == PortLayout::midi_in) b->midi_in = static_cast<const LV2_Atom_Sequence *>(data);
    else if (port == PortLayout::out_left) b->out[0] = f;
    else if (port == PortLayout::out_right) b->out[1] = f;
    else if (port < l.first_mod()) b->param_ports[port - PortLayout::first_param] = f;
    else if (port < l.release()) b->mod_ports[port - l.first_mod()] = f;
    else if (port == l.release()) b->release = f;
    else if (port == l.bend_range()) b->bend_range = f;
    else if (port == l.level()) b->level = f;
    else if (port == l.safety()) b->safety = f;
    else if (port == l.voices_out()) b->voices_out = f;
    else if (port == l.clipped_out()) b->clipped_out = f;
    else if (port == l.input()) b->input = f;
}

// Everything that follows from the instance's history goes: every voice
// (held notes, fades), the bends, the parameters and the voice records
// (the oscillator draws each note's start phases from generators in its
// record), and what the bridge last took from the controls, so the next
// run starts as a new instance's first run, with the controls as the host
// has them then. A new instance and pool replace the old; should they fail
// (memory), the old pool is silenced and its parameters reset instead.
void activate(LV2_Handle handle) {
    Bridge *b = static_cast<Bridge *>(handle);
    if (b->fresh) return;
    try {
        auto instance = std::make_shared<host::Instance>(b->instance->plugin_ptr());
        auto pool = std::make_unique<host::VoicePool>(instance, b->settings);
        b->pool = std::move(pool);  // the old pool's voices go before its instance
        b->instance = std::move(instance);
    } catch (const std::exception &e) {
        log_error(b->features, "%s: activate keeps the old voices (%s)\n", TORVU_LV2_URI, e.what());
        b->pool->reset();
        for (uint32_t p = 0; p < b->layout.num_params; ++p) b->pool->set_param(p, b->param_defaults[p]);
        b->pool->set_release_ms(b->settings.release_ms);
        for (const auto &m : b->settings.mods) b->pool->set_note_mod(m.first, m.second);
    }
    b->param_values = b->param_defaults;
    for (float &m : b->mod_values) m = 0.0f;
    b->release_ms = torvu::lv2::release_control.def;
    b->range = torvu::lv2::bend_range_control.def;
    for (auto &r : b->bend_raw) r = 8192;
    b->level_db = 0.0f;
    b->level_gain = 1.0f;
    b->fresh = true;
}

void handle_midi(Bridge *b, const uint8_t *msg, uint32_t size) {
    if (size < 1) return;
    const uint8_t status = msg[0] & 0xF0, channel = msg[0] & 0x0F;
    const auto d = [&](uint32_t i) -> uint8_t { return i < size ? msg[i] & 0x7F : 0; };
    switch (status) {
    case LV2_MIDI_MSG_NOTE_ON:
        if (size >= 3 && d(2) > 0) {
            b->pool->note_on(d(1), d(2), channel);
            break;
        }
        [[fallthrough]];
    case LV2_MIDI_MSG_NOTE_OFF:
        if (size >= 2) b->pool->note_off(d(1), channel);
        break;
    case LV2_MIDI_MSG_BENDER:
        if (size >= 3) {
            b->bend_raw[channel] = uint16_t((d(2) << 7) | d(1));
            b->pool->set_bend(channel, bend_semitones(b->bend_raw[channel], b->range));
        }
        break;
    case LV2_MIDI_MSG_CONTROLLER:
        if (size < 3) break;
        if (d(1) == LV2_MIDI_CTL_ALL_SOUNDS_OFF || d(1) == LV2_MIDI_CTL_ALL_NOTES_OFF) {
            b->pool->all_notes_off();
        } else if (d(1) == LV2_MIDI_CTL_RESET_CONTROLLERS) {
            b->bend_raw[channel] = 8192;
            b->pool->set_bend(channel, 0.0f);
        }
        break;
    default:
        break;
    }
}

// Renders frames [from, to) of the run into the output ports.
void render(Bridge *b, uint32_t from, uint32_t to, bool safety, bool &clipped) {
    const float gain = b->level_gain;
    float *mix = b->mix.data();
    while (from < to) {
        const uint32_t n = to - from < max_sub_block ? to - from : max_sub_block;
        b->pool->render(mix, n, b->input ? b->input + from : nullptr);
        float *l = b->out[0] + from, *r = b->out[1] + from;
        for (uint32_t i = 0; i < n; ++i) {
            float x = mix[2 * i] * gain, y = mix[2 * i + 1] * gain;
            // Beyond +-1 (or NaN) is what the safety clip stops; within it
            // every sample passes untouched.
            if (!(x >= -1.0f && x <= 1.0f)) {
                clipped = true;
                if (safety) x = x > 1.0f ? 1.0f : x < -1.0f ? -1.0f : 0.0f;
            }
            if (!(y >= -1.0f && y <= 1.0f)) {
                clipped = true;
                if (safety) y = y > 1.0f ? 1.0f : y < -1.0f ? -1.0f : 0.0f;
            }
            l[i] = x;
            r[i] = y;
        }
        from += n;
    }
}

void run(LV2_Handle handle, uint32_t n) {
    Bridge *b = static_cast<Bridge *>(handle);
    if (!b->out[0] || !b->out[1]) return;
    b->fresh = false;
    host::VoicePool &pool = *b->pool;

    // Controls hold for the whole run: parameters reach the voices at their
    // next block, modulation values and the release at the next note.
    for (uint32_t p = 0; p < b->layout.num_params; ++p) {
        const float v = control(b->param_ports[p], 0.0f, 1.0f, b->param_values[p]);
        if (!(v == b->param_values[p])) {
            pool.set_param(p, v);
            b->param_values[p] = v;
        }
    }
    for (uint32_t m = 0; m < b->layout.num_mods; ++m) {
        const float v = control(b->mod_ports[m], -1.0f, 1.0f, 0.0f);
        if (!(v == b->mod_values[m])) {
            pool.set_note_mod(m, v);
            b->mod_values[m] = v;
        }
    }
    const float release = control(b->release, torvu::lv2::release_control);
    if (!(release == b->release_ms)) {
        pool.set_release_ms(release);
        b->release_ms = release;
    }
    const float range = control(b->bend_range, torvu::lv2::bend_range_control);
    if (!(range == b->range)) {
        b->range = range;
        for (uint8_t c = 0; c < 16; ++c) pool.set_bend(c, bend_semitones(b->bend_raw[c], range));
    }
    const float db = control(b->level, torvu::lv2::level_control);
    if (!(db == b->level_db)) {
        b->level_db = db;
        b->level_gain = db == 0.0f ? 1.0f : float(std::pow(10.0, double(db) / 20.0));
    }
    const bool safety = control(b->safety, torvu::lv2::safety_control) > 0.5f;

    // Events in frame order; the block is split at each one.
    bool clipped = false;
    uint32_t pos = 0;
    if (b->midi_in) {
        // Stamps in beats say nothing about frames: such events play at
        // the start of the block.
        const bool in_beats = b->midi_in->body.unit == b->beat_time && b->beat_time != 0;
        LV2_ATOM_SEQUENCE_FOREACH(b->midi_in, ev) {
            if (ev->body.type != b->midi_event) continue;
            // A frame before the last one or past the block is taken as the
            // nearest frame that is not.
            int64_t f = in_beats ? int64_t(pos) : ev->time.frames;
            if (f < int64_t(pos)) f = pos;
            if (f > int64_t(n)) f = n;
            if (uint32_t(f) > pos) {
                render(b, pos, uint32_t(f), safety, clipped);
                pos = uint32_t(f);
            }
            handle_midi(b, static_cast<const uint8_t *>(LV2_ATOM_BODY_CONST(&ev->body)), ev->body.size);
        }
    }
    render(b, pos, n, safety, clipped);

    if (b->voices_out) *b->voices_out = float(pool.sounding());
    if (b->clipped_out) *b->clipped_out = clipped ? 1.0f : 0.0f;
}

void deactivate(LV2_Handle) {}

const void *extension_data(const char *) { return nullptr; }

const LV2_Descriptor descriptor = {TORVU_LV2_URI, instantiate, connect_port, activate,
                                   run,           deactivate,  cleanup,      extension_data};

}  // namespace

// LV2_SYMBOL_EXPORT gives it C linkage and exports it.
LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}
