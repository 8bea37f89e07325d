// The offline side of a render: turns a score, parameter automation and
// controller maps into blocks, and into the pool's calls at the frames
// where they happen.
//
//   * Every event (note start or end, pitch bend, mapped control change,
//     automation breakpoint) is placed on a frame. Blocks never cross an
//     event: a block runs from the current frame for `block` frames or up
//     to the next event frame, whichever is first.
//   * At a frame, controllers are applied first, then bends, note ends and
//     note starts (so a key struck again on the frame its last note ends
//     gets a new voice).
//   * Automated parameters are written with their value for frame 0 before
//     anything else, then before each block with their value for the *end*
//     of the block, because the plugins ramp linearly towards a new value
//     over the block that follows the write; a value equal to the last one
//     written is not written again.
#pragma once

#include "score.h"
#include <voices/voice_pool.h>

#include <cstdint>
#include <vector>

namespace torvu::host {

class RenderTimeline {
public:
    // Notes start at frame 0 or later and last at least one frame. Throws
    // std::invalid_argument for a block of 0 frames or a rate that is not
    // positive.
    RenderTimeline(const Score &score, float sample_rate, uint32_t block, std::vector<Automation> automations,
                   std::vector<ControlMap> control_maps);

    // The frame of the last note end (0 without notes).
    int64_t last_note_end() const { return last_end_; }
    // Where the next block starts.
    int64_t frame() const { return frame_; }
    // Whether notes have yet to start or end.
    bool notes_pending() const { return next_start_ < notes_.size() || next_end_ < by_end_.size(); }

    // Applies to `pool` what happens at frame() (once: later calls at the
    // same frame do nothing).
    void apply_events(VoicePool &pool);
    // Applies the events at frame() if that was not done yet, writes the automation for
    // the block and returns its length: at least 1, at most `block`, up to
    // the next event and never past `limit` (> frame()). The caller renders
    // that many frames with the pool before asking for the next block.
    uint32_t next_block(VoicePool &pool, int64_t limit);

private:
    std::vector<Score::Note> notes_;       // by start
    std::vector<size_t> by_end_;           // note indices by end
    std::vector<VoicePool::NoteId> ids_;   // the pool's id of each started note
    std::vector<Score::Bend> bends_;
    std::vector<Score::Control> controls_;
    std::vector<Automation> automations_;
    std::vector<ControlMap> control_maps_;
    std::vector<int64_t> auto_frames_;     // where automation changes slope
    std::vector<float> last_auto_;
    float rate_;
    uint32_t block_;
    int64_t last_end_ = 0, frame_ = 0;
    size_t next_start_ = 0, next_end_ = 0, next_bend_ = 0, next_ctl_ = 0, next_auto_ = 0;
    bool started_ = false;
};

}  // namespace torvu::host
