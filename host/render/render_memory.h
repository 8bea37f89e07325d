// One render into memory: the same sound as render_job writes to a float
// WAV (the engine's blocks, then normalizing over the whole render as its
// second pass does), kept as interleaved floats for a host that wants the
// samples rather than a file (the Python module).
//
// Thread: any thread, several at once (each call makes its own record and
// voices, as render_to). Real-time: no (it allocates the whole render).
#pragma once

#include "render_engine.h"
#include "score.h"

#include <memory>
#include <optional>
#include <vector>

namespace torvu::host {

struct MemoryRender {
    std::vector<float> samples;  // interleaved stereo, 2 floats per frame
    RenderStats stats;
    // The gain normalize applied (dB); unset without normalize or when the
    // render is silent.
    std::optional<double> normalize_gain_db;
};

// Renders `score` with `settings` and, when `normalize_dbfs` is set
// (finite), scales it so its peak lands there (render_job.h:
// normalize_gain). Throws what render_to throws, and
// std::invalid_argument for a normalize level that is not finite.
MemoryRender render_into_memory(std::shared_ptr<Plugin> plugin, const Score &score,
                                const RenderSettings &settings, std::optional<double> normalize_dbfs = {});

}  // namespace torvu::host
