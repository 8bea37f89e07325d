// The bridge's voice pool: a fixed set of voice records over one shared
// record, allocated in create() and never again, driven note by note and
// block by block from the audio thread.
//
// TO BE REPLACED by the host library's real-time voice pool once it is
// split out of the offline render engine. Until then these are the engine's
// rules, written again: a note takes the first idle record (note_on, its
// modulation values, a zero-frame prepare_block at its pitch); when
// `voices` notes are held the oldest held one fades out over the steal fade
// on its own record; when every record is taken the fade nearest its end is
// cut; a note's end fades it over the release time (0 frees it at once);
// each voice is scaled by velocity / 127 and its fade gain and summed in
// record order, the first one copied, not added.
//
// Plain C memory (calloc/free), no exceptions: the bridge carries no C++
// runtime it does not need.
#pragma once

#include <zq_plugin.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace torvu::lv2 {

class BridgeVoicePool {
public:
    // Allocates `voices` + `fading` records and a scratch block of
    // `max_block` frames. False when memory runs out (then destroy()).
    bool create(const zq_plugin_info_s *info, zq_plugin_shared_s *shared, float rate,
                uint32_t voices, uint32_t fading, uint32_t max_block) {
        info_ = info;
        voices_ = voices;
        max_block_ = max_block;
        steal_frames_ = 1;
        slots_ = static_cast<Slot *>(std::calloc(voices + fading, sizeof(Slot)));
        buf_ = static_cast<float *>(std::calloc(size_t(max_block) * 2, sizeof(float)));
        if (!slots_ || !buf_) return false;
        for (uint32_t k = 0; k < voices + fading; ++k) {
            zq_plugin_voice_s *v = info->voice_new(info, 0);
            if (!v) return false;
            v->shared = shared;
            info->set_sample_rate(v, rate);
            slots_[k].voice = v;
            ++count_;
        }
        return true;
    }

    void destroy() {
        if (slots_)
            for (uint32_t k = 0; k < count_; ++k) info_->voice_delete(slots_[k].voice);
        std::free(slots_);
        std::free(buf_);
        slots_ = nullptr;
        buf_ = nullptr;
        count_ = 0;
    }

    void set_steal_frames(int64_t frames) { steal_frames_ = frames < 1 ? 1 : frames; }
    uint32_t max_block() const { return max_block_; }

    // Records sounding (held or fading).
    uint32_t sounding() const {
        uint32_t n = 0;
        for (uint32_t k = 0; k < count_; ++k) n += slots_[k].state != Slot::idle;
        return n;
    }

    // A note starts now; `mods` holds one value per modulation input.
    void note_on(uint8_t channel, uint8_t key, uint8_t velocity, const float *mods, uint32_t num_mods,
                 float pitch) {
        uint32_t held = 0, oldest = 0;
        for (uint32_t k = 0; k < count_; ++k)
            if (slots_[k].state == Slot::held &&
                (held++ == 0 || slots_[k].started < slots_[oldest].started))
                oldest = k;
        if (held >= voices_) start_fade(oldest, steal_frames_);
        uint32_t k = 0;
        while (k < count_ && slots_[k].state != Slot::idle) ++k;
        if (k == count_) {
            // Every record is taken: the fade nearest its end stops there.
            k = 0;
            int64_t least = INT64_MAX;
            for (uint32_t j = 0; j < count_; ++j) {
                const int64_t left = slots_[j].fade_len - slots_[j].fade_pos;
                if (slots_[j].state == Slot::fading && left < least) {
                    least = left;
                    k = j;
                }
            }
        }
        Slot &s = slots_[k];
        s.state = Slot::held;
        s.channel = channel & 15;
        s.key = key & 127;
        s.started = counter_++;
        s.velocity_gain = float(velocity > 127 ? 127 : velocity) / 127.0f;
        info_->note_on(s.voice, 0, s.key, float(velocity) / 127.0f);
        for (uint32_t m = 0; m < num_mods; ++m)
            if (mods[m] != 0.0f) info_->set_mod_value(s.voice, m, mods[m], 0);
        info_->prepare_block(s.voice, 0, note_hz(pitch), pitch, 0.0f, 0.0f);
    }

    // The oldest held note of this channel and key ends: a fade over
    // `release_frames` (0 frees it at once).
    void note_off(uint8_t channel, uint8_t key, int64_t release_frames) {
        uint32_t found = count_;
        for (uint32_t k = 0; k < count_; ++k) {
            const Slot &s = slots_[k];
            if (s.state == Slot::held && s.channel == (channel & 15) && s.key == (key & 127) &&
                (found == count_ || s.started < slots_[found].started))
                found = k;
        }
        if (found < count_) start_fade(found, release_frames);
    }

    // Every held note of the channel ends (all notes off).
    void release_channel(uint8_t channel, int64_t release_frames) {
        for (uint32_t k = 0; k < count_; ++k)
            if (slots_[k].state == Slot::held && slots_[k].channel == (channel & 15))
                start_fade(k, release_frames);
    }

    // Every note of the channel stops at once, fades included (all sound off).
    void cut_channel(uint8_t channel) {
        for (uint32_t k = 0; k < count_; ++k)
            if (slots_[k].channel == (channel & 15)) slots_[k].state = Slot::idle;
    }

    // Renders `n` <= max_block() frames of every sounding voice into `mix`
    // (2n floats, interleaved), left untouched when nothing sounds. `bend`
    // holds each channel's bend in semitones; `input` n frames, one float
    // each. Returns whether anything sounded.
    bool render(uint32_t n, const float bend[16], const float *input, float *mix) {
        bool first = true;
        for (uint32_t k = 0; k < count_; ++k) {
            Slot &s = slots_[k];
            if (s.state == Slot::idle) continue;
            const float pitch = float(s.key) + bend[s.channel];
            info_->prepare_block(s.voice, n, note_hz(pitch), pitch, 0.0f, 0.0f);
            info_->process_replace(s.voice, 1, input, buf_, n);
            for (uint32_t i = 0; i < n; ++i) {
                float g = s.velocity_gain;
                if (s.state == Slot::fading) g *= s.fade_gain(s.fade_pos + i);
                const float l = buf_[2 * i] * g, r = buf_[2 * i + 1] * g;
                if (first) {
                    mix[2 * i] = l;
                    mix[2 * i + 1] = r;
                } else {
                    mix[2 * i] += l;
                    mix[2 * i + 1] += r;
                }
            }
            first = false;
            if (s.state == Slot::fading) {
                s.fade_pos += n;
                if (s.fade_pos >= s.fade_len) s.state = Slot::idle;
            }
        }
        return !first;
    }

    // The frequency for a pitch in note numbers (A4 = note 69 = 440 Hz), in
    // double and rounded once, as the offline engine gives it.
    static float note_hz(float note) {
        return static_cast<float>(440.0 * std::pow(2.0, (double(note) - 69.0) / 12.0));
    }

private:
    struct Slot {
        enum State : uint8_t { idle, held, fading };
        zq_plugin_voice_s *voice;
        State state;
        uint8_t channel, key;
        uint64_t started;  // start order, for stealing the oldest
        float velocity_gain;
        int64_t fade_pos, fade_len;  // while fading: frames done, frames in all
        float fade_gain(int64_t p) const {
            return p >= fade_len ? 0.0f : 1.0f - float(p) / float(fade_len);
        }
    };

    void start_fade(uint32_t k, int64_t len) {
        Slot &s = slots_[k];
        if (len <= 0) {
            s.state = Slot::idle;
            return;
        }
        s.state = Slot::fading;
        s.fade_pos = 0;
        s.fade_len = len;
    }

    const zq_plugin_info_s *info_ = nullptr;
    Slot *slots_ = nullptr;
    float *buf_ = nullptr;
    uint32_t count_ = 0, voices_ = 0, max_block_ = 0;
    int64_t steal_frames_ = 1;
    uint64_t counter_ = 0;
};

}  // namespace torvu::lv2
