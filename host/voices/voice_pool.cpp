#include "voice_pool.h"

#include "plugin_call.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace torvu::host {

int64_t frames_for_ms(double ms, float sample_rate) {
    if (!(ms > 0.0)) return 0;
    return static_cast<int64_t>(std::llround(ms * 0.001 * sample_rate));
}

// One voice record and what it is doing. Only held notes end or are
// stolen, so a fade always starts from full gain.
struct VoicePool::Slot {
    enum State { idle, held, fading };
    std::unique_ptr<Voice> voice;
    float *buf = nullptr;  // max_block frames of stereo, this record's alone
    State state = idle;
    NoteId id = 0;         // also the start order, for stealing the oldest
    uint8_t key = 0, channel = 0;
    float velocity_gain = 1.0f;
    int64_t fade_pos = 0, fade_len = 0;  // while fading: frames done, frames in all
    float pitch = 0.0f, hz = 0.0f;       // of the block being rendered
    uint32_t heard = 0;                  // frames of that block it is heard for
    // The fade gain for the frame `p` frames into the fade.
    float fade_gain(int64_t p) const { return p >= fade_len ? 0.0f : 1.0f - float(p) / float(fade_len); }
};

VoicePool::VoicePool(std::shared_ptr<Instance> instance, const VoicePoolSettings &s)
    : instance_(std::move(instance)), settings_(s) {
    if (!instance_) throw std::invalid_argument("the voice pool needs an instance");
    if (s.max_block == 0) throw std::invalid_argument("block size must be at least 1 frame");
    if (s.voices == 0) throw std::invalid_argument("the voice count must be at least 1");
    if (!(s.sample_rate > 0.0f) || !std::isfinite(s.sample_rate))
        throw std::invalid_argument("the sample rate must be positive");
    if (!std::isfinite(s.release_ms) || !std::isfinite(s.steal_ms))
        throw std::invalid_argument("fade times must be finite");
    const uint32_t nm = instance_->plugin().num_mods();
    for (const auto &m : s.mods)
        if (m.first >= nm) throw std::invalid_argument("modulation index out of range");
    release_frames_ = frames_for_ms(s.release_ms, s.sample_rate);
    steal_frames_ = std::max<int64_t>(frames_for_ms(s.steal_ms, s.sample_rate), 1);

    const size_t capacity = size_t(s.voices) + max_fading_voices;
    slots_.resize(capacity);
    capacity_ = uint32_t(capacity);
    buffers_.assign(capacity * size_t(s.max_block) * 2, 0.0f);
    for (size_t k = 0; k < capacity; ++k) {
        PluginCallScope call("voice_new or set_sample_rate", -1, 0, int32_t(k));
        slots_[k].voice = std::make_unique<Voice>(instance_, s.sample_rate);
        slots_[k].buf = buffers_.data() + k * size_t(s.max_block) * 2;
    }
    active_.reserve(capacity);
    zeros_.assign(s.max_block, 0.0f);
}

VoicePool::~VoicePool() {
    {
        PluginCallScope call("voice_delete", frame_);
        slots_.clear();
    }
    PluginCallScope call("shared_delete", frame_);  // when the pool held the last reference
    instance_.reset();
}

uint32_t VoicePool::sounding() const {
    uint32_t n = 0;
    for (const auto &sl : slots_) n += sl.state != Slot::idle;
    return n;
}

int64_t VoicePool::frames_until_silent() const {
    if (held_ > 0) return std::numeric_limits<int64_t>::max();
    int64_t left = 0;
    for (const auto &sl : slots_)
        if (sl.state == Slot::fading) left = std::max(left, sl.fade_len - sl.fade_pos);
    return left;
}

void VoicePool::free_slot(uint32_t idx, int64_t at) {
    slots_[idx].state = Slot::idle;
    emit(TraceCall::free_voice, at, idx, 0, 0.0f);
}

void VoicePool::start_fade(uint32_t idx, int64_t len, bool steal) {
    Slot &sl = slots_[idx];
    emit(steal ? TraceCall::steal : TraceCall::release, frame_, idx, sl.key, static_cast<float>(len));
    --held_;
    if (len <= 0) {
        free_slot(idx, frame_);
        return;
    }
    sl.state = Slot::fading;
    sl.fade_pos = 0;
    sl.fade_len = len;
}

VoicePool::NoteId VoicePool::note_on(uint8_t key, uint8_t velocity, uint8_t channel) {
    const uint32_t cap = capacity();
    if (held_ >= settings_.voices) {
        uint32_t oldest = cap;
        for (uint32_t k = 0; k < cap; ++k)
            if (slots_[k].state == Slot::held && (oldest == cap || slots_[k].id < slots_[oldest].id)) oldest = k;
        start_fade(oldest, steal_frames_, true);
        ++stats_.stolen;
    }
    uint32_t k = 0;
    while (k < cap && slots_[k].state != Slot::idle) ++k;
    if (k == cap) {
        // Every record is taken: the fade nearest its end is cut short.
        int64_t least = std::numeric_limits<int64_t>::max();
        for (uint32_t j = 0; j < cap; ++j) {
            const int64_t left = slots_[j].fade_len - slots_[j].fade_pos;
            if (slots_[j].state == Slot::fading && left < least) {
                least = left;
                k = j;
            }
        }
        free_slot(k, frame_);
        ++stats_.cut_fades;
    }
    Slot &sl = slots_[k];
    sl.state = Slot::held;
    sl.id = next_id_++;
    sl.key = key;
    sl.channel = channel & 15;
    sl.velocity_gain = float(std::min<int>(velocity, 127)) / 127.0f;
    ++held_;
    enter_plugin_call("note_on", frame_, 0, int32_t(k), key);
    sl.voice->note_on(key, float(velocity) / 127.0f, 0);
    leave_plugin_call();
    emit(TraceCall::note_on, frame_, k, key, float(velocity));
    for (const auto &m : settings_.mods) {
        enter_plugin_call("set_mod_value", frame_, 0, int32_t(k), key);
        sl.voice->set_mod(m.first, m.second);
        leave_plugin_call();
        emit(TraceCall::set_mod, frame_, k, m.first, m.second);
    }
    if (settings_.note_start == NoteStart::jump) {
        // Every ramp onto its target before the note's first block.
        const float pitch = float(key) + bend_[sl.channel];
        const float hz = note_to_hz(pitch);
        enter_plugin_call("prepare_block", frame_, 0, int32_t(k), key);
        sl.voice->prepare_block(0, hz, pitch);
        leave_plugin_call();
        emit(TraceCall::jump, frame_, k, 0, hz);
    }
    return sl.id;
}

bool VoicePool::note_off(NoteId id) {
    for (uint32_t k = 0; k < capacity(); ++k)
        if (slots_[k].state == Slot::held && slots_[k].id == id) {
            start_fade(k, release_frames_, false);
            return true;
        }
    return false;
}

bool VoicePool::note_off(uint8_t key, uint8_t channel) {
    uint32_t oldest = capacity();
    for (uint32_t k = 0; k < capacity(); ++k) {
        const Slot &sl = slots_[k];
        if (sl.state == Slot::held && sl.key == key && sl.channel == (channel & 15) &&
            (oldest == capacity() || sl.id < slots_[oldest].id))
            oldest = k;
    }
    if (oldest == capacity()) return false;
    start_fade(oldest, release_frames_, false);
    return true;
}

void VoicePool::all_notes_off() {
    for (uint32_t k = 0; k < capacity(); ++k)
        if (slots_[k].state == Slot::held) start_fade(k, release_frames_, false);
}

void VoicePool::reset() {
    for (uint32_t k = 0; k < capacity(); ++k)
        if (slots_[k].state != Slot::idle) free_slot(k, frame_);
    held_ = 0;
    for (float &b : bend_) b = 0.0f;
}

void VoicePool::set_bend(uint8_t channel, float semitones) { bend_[channel & 15] = semitones; }

void VoicePool::set_param(uint32_t index, float value) {
    if (index >= instance_->plugin().num_params()) return;
    enter_plugin_call("set_param_value", frame_);
    instance_->set_param(index, value);
    leave_plugin_call();
    emit(TraceCall::set_param, frame_, 0, index, value);
}

void VoicePool::set_release_ms(double ms) {
    if (!std::isfinite(ms) || ms < 0.0) return;
    settings_.release_ms = ms;
    release_frames_ = frames_for_ms(ms, settings_.sample_rate);
}

bool VoicePool::set_note_mod(uint32_t index, float value) {
    for (auto &m : settings_.mods)
        if (m.first == index) {
            m.second = value;
            return true;
        }
    return false;
}

void VoicePool::render(float *out, uint32_t frames, const float *input) {
    while (frames > 0) {
        const uint32_t n = std::min(frames, settings_.max_block);
        render_block(out, n, input ? input : zeros_.data());
        out += size_t(n) * 2;
        if (input) input += n;
        frames -= n;
    }
}

void VoicePool::voice_job(void *context, uint32_t i) {
    VoicePool &p = *static_cast<VoicePool *>(context);
    const uint32_t k = p.active_[i];
    Slot &sl = p.slots_[k];
    const uint32_t n = p.block_n_;
    enter_plugin_call("prepare_block", p.frame_, n, int32_t(k), sl.key);
    sl.voice->prepare_block(n, sl.hz, sl.pitch);
    leave_plugin_call();
    p.emit(TraceCall::prepare_block, p.frame_, k, n, sl.hz);
    enter_plugin_call("process_replace", p.frame_, n, int32_t(k), sl.key);
    sl.voice->process(sl.buf, n, p.block_input_, 1);
    leave_plugin_call();
    p.emit(TraceCall::process, p.frame_, k, n, 0.0f);
    float *b = sl.buf;
    // A fade that ends inside the block is heard only up to its end.
    sl.heard = sl.state == Slot::fading ? uint32_t(std::min<int64_t>(n, sl.fade_len - sl.fade_pos)) : n;
    for (uint32_t f = 0; f < sl.heard; ++f) {
        float g = sl.velocity_gain;
        if (sl.state == Slot::fading) g *= sl.fade_gain(sl.fade_pos + f);
        b[2 * f] *= g;
        b[2 * f + 1] *= g;
    }
}

void VoicePool::render_block(float *out, uint32_t n, const float *input) {
    active_.clear();
    for (uint32_t k = 0; k < capacity(); ++k) {
        Slot &sl = slots_[k];
        if (sl.state == Slot::idle) continue;
        active_.push_back(k);
        sl.pitch = float(sl.key) + bend_[sl.channel];
        sl.hz = note_to_hz(sl.pitch);
    }
    const uint32_t count = uint32_t(active_.size());
    block_n_ = n;
    block_input_ = input;
    if (executor_ && !(trace_ && *trace_) && count > 1) {
        executor_->run(count, &VoicePool::voice_job, this);
    } else {
        for (uint32_t i = 0; i < count; ++i) voice_job(this, i);
    }

    // The sum in record order, whatever order the voices ran in. The first
    // voice heard at a frame is copied there, later ones are added, so a
    // voice heard alone keeps its bits (even the sign of zero), also after a
    // fade that ended inside the block.
    uint32_t covered = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Slot &sl = slots_[active_[i]];
        const uint32_t copy_from = 2 * std::min(covered, sl.heard), end = 2 * sl.heard;
        for (uint32_t f = 0; f < copy_from; ++f) out[f] += sl.buf[f];
        if (end > copy_from) std::memcpy(out + copy_from, sl.buf + copy_from, sizeof(float) * (end - copy_from));
        covered = std::max(covered, sl.heard);
    }
    if (covered < n) std::memset(out + 2 * size_t(covered), 0, sizeof(float) * 2 * size_t(n - covered));
    for (uint32_t k : active_) {
        Slot &sl = slots_[k];
        if (sl.state != Slot::fading) continue;
        sl.fade_pos += n;
        if (sl.fade_pos >= sl.fade_len) free_slot(k, frame_ + n);
    }
    stats_.max_voices = std::max(stats_.max_voices, count);
    ++stats_.blocks;
    frame_ += n;
}

}  // namespace torvu::host
