// The LV2 instrument bridge: one LV2 plugin that plays one zq plugin.
//
// Built once per bundle with the plugin's URI (TORVU_LV2_URI) and the file
// name of the zq library beside it in the bundle (TORVU_LV2_LIBRARY).
// instantiate() loads that file from the bundle's own folder by its full
// path (never through a search path), binds zq_plugin_init, makes one
// shared record and the voice pool; run() allocates nothing, locks nothing
// and makes no system call. The ports are laid out as in bridge_ports.h.
#include "bridge_ports.h"
#include "bridge_voice_pool.h"

#include <zq_plugin.h>

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef TORVU_LV2_URI
#error "TORVU_LV2_URI must name the plugin's URI"
#endif
#ifndef TORVU_LV2_LIBRARY
#error "TORVU_LV2_LIBRARY must name the zq library file in the bundle"
#endif

namespace {

using torvu::lv2::PortLayout;

// Sub-blocks are at most this long; a longer run is rendered in pieces.
constexpr uint32_t max_sub_block = 4096;
// Bundle paths longer than this are refused.
constexpr size_t max_path = 4096;

struct Bridge {
    void *library = nullptr;
    zq_plugin_info_s *info = nullptr;
    zq_plugin_shared_s *shared = nullptr;
    torvu::lv2::BridgeVoicePool pool;
    PortLayout layout;
    float rate = 0.0f;
    LV2_URID midi_event = 0;

    // Ports, as the host connected them (null until then).
    const LV2_Atom_Sequence *midi_in = nullptr;
    float *out[2] = {nullptr, nullptr};
    const float *input = nullptr;
    const float **param_ports = nullptr;  // num_params
    const float **mod_ports = nullptr;    // num_mods
    const float *release = nullptr, *bend_range = nullptr, *level = nullptr, *safety = nullptr;
    float *voices_out = nullptr, *clipped_out = nullptr;

    float *param_values = nullptr;  // last value written to the shared record
    float *mod_values = nullptr;    // values a new note gets
    float *mix = nullptr;           // 2 * max_sub_block, interleaved
    float *silence = nullptr;       // max_sub_block zeros, the input when none is connected
    uint16_t bend_raw[16];          // 14-bit bend per channel, 8192 is centre
    float level_db = 0.0f, level_gain = 1.0f;
};

void log_error(const LV2_Feature *const *features, const char *fmt, ...) {
    const LV2_Log_Log *log = nullptr;
    LV2_URID_Map *map = nullptr;
    for (int i = 0; features && features[i]; ++i) {
        if (!std::strcmp(features[i]->URI, LV2_LOG__log)) log = static_cast<const LV2_Log_Log *>(features[i]->data);
        if (!std::strcmp(features[i]->URI, LV2_URID__map)) map = static_cast<LV2_URID_Map *>(features[i]->data);
    }
    va_list ap;
    va_start(ap, fmt);
    if (log && map) {
        log->vprintf(log->handle, map->map(map->handle, LV2_LOG__Error), fmt, ap);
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

void cleanup(LV2_Handle handle) {
    Bridge *b = static_cast<Bridge *>(handle);
    if (!b) return;
    b->pool.destroy();
    if (b->info) {
        if (b->shared) b->info->shared_delete(b->shared);
        b->info->plugin_exit(b->info);
    }
    if (b->library) dlclose(b->library);
    std::free(b->param_ports);
    std::free(b->mod_ports);
    std::free(b->param_values);
    std::free(b->mod_values);
    std::free(b->mix);
    std::free(b->silence);
    b->~Bridge();
    std::free(b);
}

bool has_required_slots(const zq_plugin_info_s *i) {
    return i->shared_new && i->shared_delete && i->voice_new && i->voice_delete &&
           i->set_sample_rate && i->get_param_reset && i->set_param_value && i->set_mod_value &&
           i->prepare_block && i->note_on && i->process_replace && i->plugin_exit;
}

LV2_Handle instantiate(const LV2_Descriptor *, double rate, const char *bundle_path,
                       const LV2_Feature *const *features) {
    LV2_URID_Map *map = nullptr;
    for (int i = 0; features && features[i]; ++i)
        if (!std::strcmp(features[i]->URI, LV2_URID__map))
            map = static_cast<LV2_URID_Map *>(features[i]->data);
    if (!map) {
        log_error(features, "%s: the host gives no urid:map\n", TORVU_LV2_URI);
        return nullptr;
    }
    if (!(rate >= 1000.0 && rate <= 768000.0)) {
        log_error(features, "%s: sample rate %g Hz is outside 1000 ... 768000\n", TORVU_LV2_URI, rate);
        return nullptr;
    }
    // The library is the file beside the bridge, named by its full path.
    if (!bundle_path || bundle_path[0] != '/') {
        log_error(features, "%s: the bundle path is not absolute\n", TORVU_LV2_URI);
        return nullptr;
    }
    const size_t len = std::strlen(bundle_path);
    char path[max_path + sizeof TORVU_LV2_LIBRARY + 2];
    if (len > max_path) {
        log_error(features, "%s: the bundle path is too long\n", TORVU_LV2_URI);
        return nullptr;
    }
    std::snprintf(path, sizeof path, "%s%s%s", bundle_path,
                  bundle_path[len - 1] == '/' ? "" : "/", TORVU_LV2_LIBRARY);

    void *mem = std::calloc(1, sizeof(Bridge));
    if (!mem) return nullptr;
    Bridge *b = new (mem) Bridge();
    b->rate = float(rate);
    b->midi_event = map->map(map->handle, LV2_MIDI__MidiEvent);
    for (auto &r : b->bend_raw) r = 8192;

    b->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!b->library) {
        const char *err = dlerror();
        log_error(features, "%s: cannot load %s: %s\n", TORVU_LV2_URI, path, err ? err : "?");
        cleanup(b);
        return nullptr;
    }
    const auto init = reinterpret_cast<zq_plugin_init_fn>(dlsym(b->library, ZQ_PLUGIN_ENTRY_NAME));
    if (!init) {
        log_error(features, "%s: %s exports no %s\n", TORVU_LV2_URI, path, ZQ_PLUGIN_ENTRY_NAME);
        cleanup(b);
        return nullptr;
    }
    b->info = init(0);
    if (!b->info || !b->info->plugin_exit) {
        log_error(features, "%s: %s gave no usable descriptor\n", TORVU_LV2_URI, path);
        if (b->info) b->info = nullptr;  // no way to release it
        cleanup(b);
        return nullptr;
    }
    const zq_plugin_info_s *info = b->info;
    if (!has_required_slots(info) || info->num_params > torvu::lv2::max_params ||
        info->num_mods > torvu::lv2::max_params) {
        log_error(features, "%s: %s lacks a slot the bridge needs, or has too many parameters\n",
                  TORVU_LV2_URI, path);
        cleanup(b);
        return nullptr;
    }
    const uint32_t np = info->num_params, nm = info->num_mods;
    b->layout = PortLayout{np, nm, false};
    b->shared = info->shared_new(info);
    b->param_ports = static_cast<const float **>(std::calloc(np + 1, sizeof(float *)));
    b->mod_ports = static_cast<const float **>(std::calloc(nm + 1, sizeof(float *)));
    b->param_values = static_cast<float *>(std::calloc(np + 1, sizeof(float)));
    b->mod_values = static_cast<float *>(std::calloc(nm + 1, sizeof(float)));
    b->mix = static_cast<float *>(std::calloc(2 * size_t(max_sub_block), sizeof(float)));
    b->silence = static_cast<float *>(std::calloc(max_sub_block, sizeof(float)));
    if (!b->shared || !b->param_ports || !b->mod_ports || !b->param_values || !b->mod_values ||
        !b->mix || !b->silence ||
        !b->pool.create(info, b->shared, b->rate, torvu::lv2::max_voices, torvu::lv2::max_voices,
                        max_sub_block)) {
        log_error(features, "%s: out of memory\n", TORVU_LV2_URI);
        cleanup(b);
        return nullptr;
    }
    for (uint32_t p = 0; p < np; ++p) b->param_values[p] = info->get_param_reset(info, p);
    b->pool.set_steal_frames(
        static_cast<int64_t>(std::llround(torvu::lv2::steal_ms * 0.001 * double(b->rate))));
    return b;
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

void activate(LV2_Handle) {}

// Frames of the release fade at the current control value.
int64_t release_frames(const Bridge *b) {
    const double ms = control(b->release, torvu::lv2::release_control);
    return static_cast<int64_t>(std::llround(ms * 0.001 * double(b->rate)));
}

void handle_midi(Bridge *b, const uint8_t *msg, uint32_t size) {
    if (size < 1) return;
    const uint8_t status = msg[0] & 0xF0, channel = msg[0] & 0x0F;
    const auto d = [&](uint32_t i) -> uint8_t { return i < size ? msg[i] & 0x7F : 0; };
    switch (status) {
    case LV2_MIDI_MSG_NOTE_ON:
        if (size >= 3 && d(2) > 0) {
            const float bend = float(double(int(b->bend_raw[channel]) - 8192) / 8192.0 *
                                     double(control(b->bend_range, torvu::lv2::bend_range_control)));
            b->pool.note_on(channel, d(1), d(2), b->mod_values, b->layout.num_mods,
                            float(d(1)) + bend);
            break;
        }
        [[fallthrough]];
    case LV2_MIDI_MSG_NOTE_OFF:
        if (size >= 2) b->pool.note_off(channel, d(1), release_frames(b));
        break;
    case LV2_MIDI_MSG_BENDER:
        if (size >= 3) b->bend_raw[channel] = uint16_t((d(2) << 7) | d(1));
        break;
    case LV2_MIDI_MSG_CONTROLLER:
        if (size < 3) break;
        if (d(1) == LV2_MIDI_CTL_ALL_SOUNDS_OFF) b->pool.cut_channel(channel);
        else if (d(1) == LV2_MIDI_CTL_ALL_NOTES_OFF) b->pool.release_channel(channel, release_frames(b));
        else if (d(1) == LV2_MIDI_CTL_RESET_CONTROLLERS) b->bend_raw[channel] = 8192;
        break;
    default:
        break;
    }
}

// Renders frames [from, to) of the run into the output ports.
void render(Bridge *b, uint32_t from, uint32_t to, bool safety, bool &clipped) {
    const float range = control(b->bend_range, torvu::lv2::bend_range_control);
    float bend[16];
    for (int c = 0; c < 16; ++c)
        bend[c] = float(double(int(b->bend_raw[c]) - 8192) / 8192.0 * double(range));
    const float gain = b->level_gain;
    while (from < to) {
        const uint32_t n = to - from < max_sub_block ? to - from : max_sub_block;
        const float *in = b->input ? b->input + from : b->silence;
        const bool any = b->pool.render(n, bend, in, b->mix);
        float *l = b->out[0] + from, *r = b->out[1] + from;
        if (!any) {
            std::memset(l, 0, n * sizeof(float));
            std::memset(r, 0, n * sizeof(float));
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                float x = b->mix[2 * i] * gain, y = b->mix[2 * i + 1] * gain;
                // Beyond +-1 (or NaN) is what the safety clip stops; within
                // it every sample passes untouched.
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
        }
        from += n;
    }
}

void run(LV2_Handle handle, uint32_t n) {
    Bridge *b = static_cast<Bridge *>(handle);
    const zq_plugin_info_s *info = b->info;
    if (!b->out[0] || !b->out[1]) return;

    // Controls hold for the whole run: parameters reach the voices at their
    // next prepare_block, modulation values at the next note.
    for (uint32_t p = 0; p < b->layout.num_params; ++p) {
        const float v = control(b->param_ports[p], 0.0f, 1.0f, b->param_values[p]);
        if (!(v == b->param_values[p])) {
            info->set_param_value(b->shared, p, v);
            b->param_values[p] = v;
        }
    }
    for (uint32_t m = 0; m < b->layout.num_mods; ++m)
        b->mod_values[m] = control(b->mod_ports[m], -1.0f, 1.0f, 0.0f);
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
        LV2_ATOM_SEQUENCE_FOREACH(b->midi_in, ev) {
            if (ev->body.type != b->midi_event) continue;
            // A frame before the last one or past the block is taken as the
            // nearest frame that is not.
            int64_t f = ev->time.frames;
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

    if (b->voices_out) *b->voices_out = float(b->pool.sounding());
    if (b->clipped_out) *b->clipped_out = clipped ? 1.0f : 0.0f;
}

void deactivate(LV2_Handle) {}

const void *extension_data(const char *) { return nullptr; }

const LV2_Descriptor descriptor = {TORVU_LV2_URI, instantiate, connect_port, activate,
                                   run,           deactivate,  cleanup,      extension_data};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    return index == 0 ? &descriptor : nullptr;
}
