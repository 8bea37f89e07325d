#include "render_memory.h"
#include "render_job.h"

#include <common/decibels.h>
#include <io/audio_io.h>

#include <cmath>
#include <stdexcept>

namespace torvu::host {

MemoryRender render_into_memory(std::shared_ptr<Plugin> plugin, const Score &score,
                                const RenderSettings &settings, std::optional<double> normalize_dbfs) {
    if (normalize_dbfs && !std::isfinite(*normalize_dbfs))
        throw std::invalid_argument("the normalize level must be finite");
    MemoryRender r;
    MemorySink sink;
    render_to(std::move(plugin), score, settings, sink, 0, &r.stats);
    r.samples = std::move(sink.samples);
    if (normalize_dbfs) {
        // The peak as the spool of render_job measures it: the largest
        // finite |x|, whatever order the blocks are read in.
        AudioMeter meter;
        meter.add(r.samples.data(), r.samples.size());
        if (const std::optional<float> gain = normalize_gain(meter.stats().peak, *normalize_dbfs)) {
            for (float &x : r.samples) x *= *gain;
            r.normalize_gain_db = db_from_gain(double(*gain));
        }
    }
    return r;
}

}  // namespace torvu::host
