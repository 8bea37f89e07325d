// A small LV2 host for the tests, on lilv: it finds the build's bundles
// (LV2_PATH is set to them before the world loads), maps URIDs, collects
// what plugins log, instantiates, connects every port by its symbol and
// plays MIDI in atom sequences block by block.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace lv2_test {

inline const char *osc_uri = "urn:torvu:lv2:torvu_osc_voice_1b";
inline const char *template_uri = "urn:torvu:lv2:torvu_test_template_1";

// URID map and log, as a host gives them.
class HostFeatures {
public:
    HostFeatures() {
        map_.handle = this;
        map_.map = [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
            auto *self = static_cast<HostFeatures *>(h);
            auto it = self->ids_.find(uri);
            if (it != self->ids_.end()) return it->second;
            const LV2_URID id = LV2_URID(self->ids_.size() + 1);
            self->ids_.emplace(uri, id);
            return id;
        };
        log_.handle = this;
        log_.printf = &log_printf;
        log_.vprintf = [](LV2_Log_Handle h, LV2_URID, const char *fmt, va_list ap) {
            return static_cast<HostFeatures *>(h)->vlog(fmt, ap);
        };
        map_feature_ = {LV2_URID__map, &map_};
        log_feature_ = {LV2_LOG__log, &log_};
    }
    HostFeatures(const HostFeatures &) = delete;

    LV2_URID map(const char *uri) { return map_.map(map_.handle, uri); }
    LV2_URID_Map *urid_map() { return &map_; }
    // The features a host gives: urid:map (unless left out) and log:log.
    std::vector<const LV2_Feature *> list(bool with_map = true) const {
        std::vector<const LV2_Feature *> f;
        if (with_map) f.push_back(&map_feature_);
        f.push_back(&log_feature_);
        f.push_back(nullptr);
        return f;
    }
    const std::vector<std::string> &messages() const { return messages_; }

private:
    static int log_printf(LV2_Log_Handle h, LV2_URID, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        const int r = static_cast<HostFeatures *>(h)->vlog(fmt, ap);
        va_end(ap);
        return r;
    }
    int vlog(const char *fmt, va_list ap) {
        char buf[1024];
        const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
        messages_.emplace_back(buf);
        return n;
    }
    std::map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_{};
    LV2_Log_Log log_{};
    LV2_Feature map_feature_{}, log_feature_{};
    std::vector<std::string> messages_;
};

// The lilv world over the build's bundles, loaded once per test program.
class World {
public:
    static World &get() {
        static World w;
        return w;
    }
    LilvWorld *world() const { return world_; }
    const LilvPlugin *plugin(const char *uri) const {
        LilvNode *n = lilv_new_uri(world_, uri);
        const LilvPlugin *p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), n);
        lilv_node_free(n);
        return p;
    }
    // A node of the world for a URI, freed with the world.
    const LilvNode *uri(const std::string &u) {
        auto it = nodes_.find(u);
        if (it == nodes_.end()) it = nodes_.emplace(u, lilv_new_uri(world_, u.c_str())).first;
        return it->second;
    }

private:
    World() {
        setenv("LV2_PATH", TORVU_LV2_PATH, 1);
        world_ = lilv_world_new();
        lilv_world_load_all(world_);
    }
    ~World() {
        for (auto &n : nodes_) lilv_node_free(n.second);
        lilv_world_free(world_);
    }
    LilvWorld *world_;
    std::map<std::string, LilvNode *> nodes_;
};

// A world of one bundle, loaded on its own (not from LV2_PATH).
class BundleWorld {
public:
    explicit BundleWorld(const std::string &bundle_dir) {
        world_ = lilv_world_new();
        LilvNode *b = lilv_new_file_uri(world_, nullptr, (bundle_dir + "/").c_str());
        lilv_world_load_bundle(world_, b);
        lilv_node_free(b);
    }
    ~BundleWorld() { lilv_world_free(world_); }
    BundleWorld(const BundleWorld &) = delete;
    LilvWorld *world() const { return world_; }
    const LilvPlugin *plugin(const char *uri) const {
        LilvNode *n = lilv_new_uri(world_, uri);
        const LilvPlugin *p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), n);
        lilv_node_free(n);
        return p;
    }

private:
    LilvWorld *world_;
};

// One MIDI event at a frame of the whole phrase.
struct MidiEvent {
    int64_t frame;
    std::vector<uint8_t> bytes;
};

// One instance with every port connected: controls by symbol, MIDI in an
// atom sequence per block.
class Instance {
public:
    Instance(const char *uri, double rate, bool with_map = true) : features_(std::make_unique<HostFeatures>()) {
        init(World::get().world(), World::get().plugin(uri), rate, with_map);
    }
    // A plugin of a BundleWorld, which must outlive the instance.
    Instance(const BundleWorld &world, const char *uri, double rate)
        : features_(std::make_unique<HostFeatures>()) {
        init(world.world(), world.plugin(uri), rate, true);
    }
    ~Instance() {
        if (instance_) {
            lilv_instance_deactivate(instance_);
            lilv_instance_free(instance_);
        }
    }
    Instance(const Instance &) = delete;

    // deactivate, then activate again, as a host that stops and restarts
    // its transport does (the ports stay connected, the controls as set).
    void restart() {
        lilv_instance_deactivate(instance_);
        lilv_instance_activate(instance_);
    }

    bool ok() const { return instance_ != nullptr; }

private:
    void init(LilvWorld *w, const LilvPlugin *plugin, double rate, bool with_map) {
        plugin_ = plugin;
        if (!plugin_) return;
        auto f = features_->list(with_map);
        instance_ = lilv_plugin_instantiate(plugin_, rate, f.data());
        if (!instance_) return;
        const uint32_t n = lilv_plugin_get_num_ports(plugin_);
        controls_.assign(n, 0.0f);
        std::vector<float> defaults(n);
        lilv_plugin_get_port_ranges_float(plugin_, nullptr, nullptr, defaults.data());
        LilvNode *audio = lilv_new_uri(w, LV2_CORE__AudioPort);
        LilvNode *control = lilv_new_uri(w, LV2_CORE__ControlPort);
        LilvNode *atom = lilv_new_uri(w, LV2_ATOM__AtomPort);
        LilvNode *output = lilv_new_uri(w, LV2_CORE__OutputPort);
        for (uint32_t i = 0; i < n; ++i) {
            const LilvPort *p = lilv_plugin_get_port_by_index(plugin_, i);
            const std::string sym = lilv_node_as_string(lilv_port_get_symbol(plugin_, p));
            index_[sym] = i;
            if (lilv_port_is_a(plugin_, p, control)) {
                controls_[i] = defaults[i];
                lilv_instance_connect_port(instance_, i, &controls_[i]);
            } else if (lilv_port_is_a(plugin_, p, audio)) {
                if (lilv_port_is_a(plugin_, p, output)) audio_out_.push_back(i);
                else audio_in_ = int(i);
            } else if (lilv_port_is_a(plugin_, p, atom)) {
                midi_port_ = int(i);
            }
        }
        lilv_node_free(audio);
        lilv_node_free(control);
        lilv_node_free(atom);
        lilv_node_free(output);
        seq_buf_.resize(1 << 16);
        lilv_instance_activate(instance_);
    }

public:
    HostFeatures &features() { return *features_; }
    LilvInstance *lilv() const { return instance_; }
    bool has(const std::string &symbol) const { return index_.count(symbol) > 0; }
    float &control(const std::string &symbol) { return controls_.at(index_.at(symbol)); }

    // Runs `frames` frames in blocks of the sizes in `blocks` (used in turn),
    // with `events` at their frames, and returns interleaved stereo. `input`
    // (mono) is fed to the audio input when there is one; `after_block` sees
    // the frame reached after each block.
    std::vector<float> play(const std::vector<MidiEvent> &events, int64_t frames,
                            const std::vector<uint32_t> &blocks,
                            const std::vector<float> &input = {},
                            const std::function<void(int64_t)> &after_block = {}) {
        std::vector<float> out(size_t(frames) * 2);
        size_t next = 0, bi = 0;
        int64_t pos = 0;
        while (pos < frames || next < events.size()) {
            const uint32_t n = uint32_t(std::min<int64_t>(blocks[bi++ % blocks.size()], frames - pos));
            std::vector<MidiEvent> here;
            while (next < events.size() && (events[next].frame < pos + n || pos + n >= frames)) {
                here.push_back({events[next].frame - pos, events[next].bytes});
                ++next;
            }
            run_block(here, n, input.empty() ? nullptr : &input, pos);
            for (uint32_t i = 0; i < n; ++i) {
                out[size_t(pos + i) * 2] = left_[i];
                out[size_t(pos + i) * 2 + 1] = right_[i];
            }
            pos += n;
            if (after_block) after_block(pos);
            if (n == 0 && pos >= frames) break;
        }
        return out;
    }

    // One run of `n` frames with events at frames relative to the block.
    void run_block(const std::vector<MidiEvent> &events, uint32_t n,
                   const std::vector<float> *input = nullptr, int64_t input_pos = 0) {
        prepare(events, n, input, input_pos);
        if (around_run) around_run(true);
        lilv_instance_run(instance_, n);
        if (around_run) around_run(false);
    }

    // Event times in beats (the frame / 1000) instead of frames.
    bool stamps_in_beats = false;

    // Called with true just before and false just after each run.
    std::function<void(bool)> around_run;

    // Fills and connects the buffers of a run of `n` frames.
    void prepare(const std::vector<MidiEvent> &events, uint32_t n,
                 const std::vector<float> *input = nullptr, int64_t input_pos = 0) {
        left_.assign(std::max<uint32_t>(n, 1), -7.0f);  // written by run: nothing may stay -7
        right_.assign(std::max<uint32_t>(n, 1), -7.0f);
        in_.assign(std::max<uint32_t>(n, 1), 0.0f);
        if (input)
            for (uint32_t i = 0; i < n; ++i)
                if (input_pos + i < int64_t(input->size())) in_[i] = (*input)[size_t(input_pos + i)];
        lilv_instance_connect_port(instance_, audio_out_.at(0), left_.data());
        lilv_instance_connect_port(instance_, audio_out_.at(1), right_.data());
        if (audio_in_ >= 0) lilv_instance_connect_port(instance_, uint32_t(audio_in_), in_.data());
        LV2_Atom_Forge forge;
        lv2_atom_forge_init(&forge, features_->urid_map());
        const LV2_URID midi = features_->map(LV2_MIDI__MidiEvent);
        lv2_atom_forge_set_buffer(&forge, seq_buf_.data(), seq_buf_.size());
        LV2_Atom_Forge_Frame frame;
        const LV2_URID beats = features_->map(LV2_ATOM__beatTime);
        lv2_atom_forge_sequence_head(&forge, &frame, stamps_in_beats ? beats : 0);
        for (const auto &e : events) {
            if (stamps_in_beats) lv2_atom_forge_beat_time(&forge, double(e.frame) / 1000.0);
            else lv2_atom_forge_frame_time(&forge, e.frame);
            lv2_atom_forge_atom(&forge, uint32_t(e.bytes.size()), midi);
            lv2_atom_forge_write(&forge, e.bytes.data(), uint32_t(e.bytes.size()));
        }
        lv2_atom_forge_pop(&forge, &frame);
        if (midi_port_ >= 0) lilv_instance_connect_port(instance_, uint32_t(midi_port_), seq_buf_.data());
    }
    const std::vector<float> &left() const { return left_; }
    const std::vector<float> &right() const { return right_; }

private:
    std::unique_ptr<HostFeatures> features_;
    const LilvPlugin *plugin_ = nullptr;
    LilvInstance *instance_ = nullptr;
    std::map<std::string, uint32_t> index_;
    std::vector<float> controls_, left_, right_, in_;
    std::vector<uint32_t> audio_out_;
    int audio_in_ = -1, midi_port_ = -1;
    std::vector<uint8_t> seq_buf_;
};

inline std::vector<uint8_t> note_on(uint8_t key, uint8_t vel, uint8_t ch = 0) {
    return {uint8_t(0x90 | ch), key, vel};
}
inline std::vector<uint8_t> note_off(uint8_t key, uint8_t ch = 0) { return {uint8_t(0x80 | ch), key, 0}; }
inline std::vector<uint8_t> bend(int value, uint8_t ch = 0) {  // 0 .. 16383, 8192 centre
    return {uint8_t(0xE0 | ch), uint8_t(value & 0x7F), uint8_t((value >> 7) & 0x7F)};
}

}  // namespace lv2_test
