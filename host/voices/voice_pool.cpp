#include "voice_pool.h"

#include "plugin_call.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace torvu::host {

namespace {

constexpr uint32_t no_command = std::numeric_limits<uint32_t>::max();
// Blocks one flush holds at most (a score dense with events cuts many).
constexpr size_t max_queued_blocks = 256;

// The fade gain for the frame `p` frames into a fade of `len` frames.
float fade_gain(int64_t p, int64_t len) { return p >= len ? 0.0f : 1.0f - float(p) / float(len); }

// The sum in record order, whatever order the voices ran in. The first
// voice heard at a frame is copied there, later ones are added, so a voice
// heard alone keeps its bits (even the sign of zero), also after a fade
// that ended inside the block. voice(i) gives the i-th voice's buffer and
// the frames it is heard for.
template <class Voice>
void mix_voices(float *out, uint32_t n, uint32_t count, Voice voice) {
    uint32_t covered = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const auto [buf, heard] = voice(i);
        const uint32_t copy_from = 2 * std::min(covered, heard), end = 2 * heard;
        for (uint32_t f = 0; f < copy_from; ++f) out[f] += buf[f];
        if (end > copy_from) std::memcpy(out + copy_from, buf + copy_from, sizeof(float) * (end - copy_from));
        covered = std::max(covered, heard);
    }
    if (covered < n) std::memset(out + 2 * size_t(covered), 0, sizeof(float) * 2 * size_t(n - covered));
}

}  // namespace

int64_t frames_for_ms(double ms, float sample_rate) {
    if (!(ms > 0.0)) return 0;
    return static_cast<int64_t>(std::llround(ms * 0.001 * sample_rate));
}

uint32_t threads_for_work(double work_ns, uint32_t jobs, uint32_t threads) {
    const uint32_t most = std::max<uint32_t>(std::min(jobs, threads), 1);
    if (!(work_ns >= 2.0 * min_thread_work_ns)) return 1;  // NaN too
    const double worth = std::floor(work_ns / min_thread_work_ns);
    return worth >= double(most) ? most : uint32_t(worth);
}

// One call of a voice, made now (render) or queued for a flush: a note
// start, or a block with everything the voice needs of the books at the
// time it was queued.
struct VoicePool::Command {
    enum Kind : uint8_t { start, block };
    Kind kind = block;
    uint8_t key = 0, velocity = 0;
    bool fading = false;
    uint32_t n = 0, heard = 0;      // the block's frames; those heard of it
    uint32_t next = no_command;     // the record's next queued command
    int64_t frame = 0;              // where the note or the block starts
    float hz = 0.0f, pitch = 0.0f;  // of the block, or of the note's jump
    float velocity_gain = 1.0f;
    int64_t fade_pos = 0, fade_len = 0;
    float *buf = nullptr;           // where the block's output goes
    const float *input = nullptr;
};

// A queued block: its output, its place in the records' buffers, and the
// records heard in it (heard_[first], ... in record order).
struct VoicePool::QueuedBlock {
    float *out;
    uint32_t n, offset, first, count;
};

struct VoicePool::Heard {
    uint32_t slot, heard;
};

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
    // Its queued commands (first and last), their frames and the time they
    // took at the last flush.
    uint32_t first = no_command, last = no_command;
    uint64_t work = 0;
    double job_ns = 0.0;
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
    Command c;
    c.kind = Command::start;
    c.key = key;
    c.velocity = velocity;
    c.frame = frame_;
    if (settings_.note_start == NoteStart::jump) {
        c.pitch = float(key) + bend_[sl.channel];
        c.hz = note_to_hz(c.pitch);
    }
    if (!add_command(k, c)) start_note(k, c);
    return sl.id;
}

void VoicePool::start_note(uint32_t k, const Command &c) {
    Voice &v = *slots_[k].voice;
    enter_plugin_call("note_on", c.frame, 0, int32_t(k), c.key);
    v.note_on(c.key, float(c.velocity) / 127.0f, 0);
    leave_plugin_call();
    emit(TraceCall::note_on, c.frame, k, c.key, float(c.velocity));
    for (const auto &m : settings_.mods) {
        enter_plugin_call("set_mod_value", c.frame, 0, int32_t(k), c.key);
        v.set_mod(m.first, m.second);
        leave_plugin_call();
        emit(TraceCall::set_mod, c.frame, k, m.first, m.second);
    }
    if (settings_.note_start == NoteStart::jump) {
        // Every ramp onto its target before the note's first block.
        enter_plugin_call("prepare_block", c.frame, 0, int32_t(k), c.key);
        v.prepare_block(0, c.hz, c.pitch);
        leave_plugin_call();
        emit(TraceCall::jump, c.frame, k, 0, c.hz);
    }
}

bool VoicePool::add_command(uint32_t k, const Command &c) {
    if (queue_frames_ == 0 || (trace_ && *trace_)) return false;
    if (commands_.size() == commands_.capacity()) flush();
    const uint32_t at = uint32_t(commands_.size());
    commands_.push_back(c);
    Slot &sl = slots_[k];
    if (sl.first == no_command) {
        sl.first = at;
        jobs_.push_back(k);
    } else {
        commands_[sl.last].next = at;
    }
    sl.last = at;
    if (c.kind == Command::block) sl.work += c.n;
    return true;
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
    flush();  // no parameter write during a voice's block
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
            flush();  // queued notes start with the values of their time
            m.second = value;
            return true;
        }
    return false;
}

void VoicePool::render(float *out, uint32_t frames, const float *input) {
    flush();
    while (frames > 0) {
        const uint32_t n = std::min(frames, settings_.max_block);
        render_block(out, n, input ? input : zeros_.data());
        out += size_t(n) * 2;
        if (input) input += n;
        frames -= n;
    }
}

void VoicePool::render_voice(uint32_t k, const Command &c) {
    Voice &v = *slots_[k].voice;
    enter_plugin_call("prepare_block", c.frame, c.n, int32_t(k), c.key);
    v.prepare_block(c.n, c.hz, c.pitch);
    leave_plugin_call();
    emit(TraceCall::prepare_block, c.frame, k, c.n, c.hz);
    enter_plugin_call("process_replace", c.frame, c.n, int32_t(k), c.key);
    v.process(c.buf, c.n, c.input, 1);
    leave_plugin_call();
    emit(TraceCall::process, c.frame, k, c.n, 0.0f);
    float *b = c.buf;
    for (uint32_t f = 0; f < c.heard; ++f) {
        float g = c.velocity_gain;
        if (c.fading) g *= fade_gain(c.fade_pos + f, c.fade_len);
        b[2 * f] *= g;
        b[2 * f + 1] *= g;
    }
}

// The block of `n` frames from frame_ for record k, into `buf`, from the
// books as they are now.
VoicePool::Command VoicePool::block_command(uint32_t k, uint32_t n, float *buf, const float *input) const {
    const Slot &sl = slots_[k];
    Command c;
    c.kind = Command::block;
    c.key = sl.key;
    c.n = n;
    c.frame = frame_;
    c.pitch = float(sl.key) + bend_[sl.channel];
    c.hz = note_to_hz(c.pitch);
    c.velocity_gain = sl.velocity_gain;
    c.fading = sl.state == Slot::fading;
    c.fade_pos = sl.fade_pos;
    c.fade_len = sl.fade_len;
    // A fade that ends inside the block is heard only up to its end.
    c.heard = c.fading ? uint32_t(std::min<int64_t>(n, sl.fade_len - sl.fade_pos)) : n;
    c.buf = buf;
    c.input = input;
    return c;
}

void VoicePool::voice_job(void *context, uint32_t i) {
    VoicePool &p = *static_cast<VoicePool *>(context);
    const uint32_t k = p.active_[i];
    Slot &sl = p.slots_[k];
    const Command c = p.block_command(k, p.block_n_, sl.buf, p.block_input_);
    sl.heard = c.heard;
    p.render_voice(k, c);
}

// The books after a block of `n` frames: fades move on, ended ones free
// their records.
void VoicePool::advance_books(uint32_t n, uint32_t count) {
    for (uint32_t k = 0; k < capacity(); ++k) {
        Slot &sl = slots_[k];
        if (sl.state != Slot::fading) continue;
        sl.fade_pos += n;
        if (sl.fade_pos >= sl.fade_len) free_slot(k, frame_ + n);
    }
    stats_.max_voices = std::max(stats_.max_voices, count);
    ++stats_.blocks;
    frame_ += n;
}

void VoicePool::render_block(float *out, uint32_t n, const float *input) {
    active_.clear();
    for (uint32_t k = 0; k < capacity(); ++k)
        if (slots_[k].state != Slot::idle) active_.push_back(k);
    const uint32_t count = uint32_t(active_.size());
    block_n_ = n;
    block_input_ = input;
    if (executor_ && !(trace_ && *trace_) && count > 1) {
        executor_->run(count, &VoicePool::voice_job, this);
    } else {
        for (uint32_t i = 0; i < count; ++i) voice_job(this, i);
    }
    mix_voices(out, n, count, [&](uint32_t i) {
        const Slot &sl = slots_[active_[i]];
        return std::pair<const float *, uint32_t>(sl.buf, sl.heard);
    });
    advance_books(n, count);
}

void VoicePool::enable_queue(uint32_t frames) {
    flush();
    queue_frames_ = std::max(frames, settings_.max_block);
    const size_t cap = capacity_;
    buffers_.assign(cap * size_t(queue_frames_) * 2, 0.0f);
    for (size_t k = 0; k < cap; ++k) slots_[k].buf = buffers_.data() + k * size_t(queue_frames_) * 2;
    // Room for every record in every block, and for as many note starts.
    const size_t commands = std::max<size_t>(8192, 4 * cap);
    commands_.reserve(commands);
    heard_.reserve(commands);
    blocks_.reserve(max_queued_blocks);
    jobs_.reserve(cap);
}

void VoicePool::queue(float *out, uint32_t frames, const float *input) {
    if (queue_frames_ == 0 || (trace_ && *trace_)) {
        render(out, frames, input);
        return;
    }
    while (frames > 0) {
        const uint32_t n = std::min(frames, settings_.max_block);
        queue_block(out, n, input ? input : zeros_.data());
        out += size_t(n) * 2;
        if (input) input += n;
        frames -= n;
    }
}

void VoicePool::queue_block(float *out, uint32_t n, const float *input) {
    uint32_t count = 0;
    for (uint32_t k = 0; k < capacity(); ++k) count += slots_[k].state != Slot::idle;
    if (queued_ + n > queue_frames_ || blocks_.size() == blocks_.capacity() ||
        commands_.size() + count > commands_.capacity() || heard_.size() + count > heard_.capacity())
        flush();
    const uint32_t offset = queued_;
    blocks_.push_back(QueuedBlock{out, n, offset, uint32_t(heard_.size()), count});
    for (uint32_t k = 0; k < capacity(); ++k) {
        if (slots_[k].state == Slot::idle) continue;
        const Command c = block_command(k, n, slots_[k].buf + 2 * size_t(offset), input);
        add_command(k, c);
        heard_.push_back(Heard{k, c.heard});
    }
    advance_books(n, count);
    queued_ += n;
}

void VoicePool::queued_job(void *context, uint32_t i) {
    VoicePool &p = *static_cast<VoicePool *>(context);
    const uint32_t k = p.jobs_[i];
    for (uint32_t at = p.slots_[k].first; at != no_command; at = p.commands_[at].next) {
        const Command &c = p.commands_[at];
        if (c.kind == Command::start)
            p.start_note(k, c);
        else
            p.render_voice(k, c);
    }
}

// A job as above, timed: on several threads each job times itself.
void VoicePool::timed_job(void *context, uint32_t i) {
    VoicePool &p = *static_cast<VoicePool *>(context);
    const auto t0 = std::chrono::steady_clock::now();
    queued_job(context, i);
    p.slots_[p.jobs_[i]].job_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

void VoicePool::flush() {
    if (jobs_.empty() && blocks_.empty()) return;
    // The longest jobs first, so that the threads end close together.
    std::sort(jobs_.begin(), jobs_.end(), [&](uint32_t a, uint32_t b) {
        return slots_[a].work != slots_[b].work ? slots_[a].work > slots_[b].work : a < b;
    });
    uint64_t work = 0;
    for (uint32_t k : jobs_) work += slots_[k].work;
    const uint32_t jobs = uint32_t(jobs_.size());
    const uint32_t threads =
        executor_ ? threads_for_work(double(work) * ns_per_voice_frame_, jobs, executor_->threads()) : 1;
    // The time the voices take, for the next choice: of each job on several
    // threads, of all of them on one.
    double ns = 0.0;
    if (threads > 1) {
        executor_->run_on(threads, jobs, &VoicePool::timed_job, this);
        for (uint32_t k : jobs_) ns += slots_[k].job_ns;
    } else {
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < jobs; ++i) queued_job(this, i);
        ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    }
    if (work > 0) {
        // The least of the last few: a thread that lost its core for a
        // while only ever makes the work look longer than it is.
        cost_samples_[next_cost_sample_++ % cost_samples_.size()] = ns / double(work);
        ns_per_voice_frame_ = std::numeric_limits<double>::infinity();
        for (double c : cost_samples_)
            if (c > 0.0) ns_per_voice_frame_ = std::min(ns_per_voice_frame_, c);
    }
    for (const QueuedBlock &b : blocks_)
        mix_voices(b.out, b.n, b.count, [&](uint32_t i) {
            const Heard &h = heard_[b.first + i];
            return std::pair<const float *, uint32_t>(slots_[h.slot].buf + 2 * size_t(b.offset), h.heard);
        });
    for (uint32_t k : jobs_) {
        slots_[k].first = slots_[k].last = no_command;
        slots_[k].work = 0;
    }
    commands_.clear();
    blocks_.clear();
    heard_.clear();
    jobs_.clear();
    queued_ = 0;
}

}  // namespace torvu::host
