// What the module's parts share: the plugin handle, the render settings
// read from keyword arguments, arrays from sample vectors, and the errors.
#pragma once

#include "args.h"

#include <plugin/plugin_library.h>
#include <render/render_limits.h>
#include <render/render_plan.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace torvu::python {

namespace host = torvu::host;

// A loaded plugin library: one descriptor, shared by every render made
// from it (each render makes its own record and voices).
struct PluginHandle {
    std::shared_ptr<host::Plugin> plugin;
    std::string path;  // absolute
};

// Raises OSError with `message`.
[[noreturn]] inline void raise_os_error(const std::string &message) {
    PyErr_SetString(PyExc_OSError, message.c_str());
    throw py::error_already_set();
}

// Interleaved stereo samples as a float32 array of shape (frames, 2),
// C-contiguous, owning the vector (no copy).
inline py::array_t<float> stereo_array(std::vector<float> &&samples) {
    auto *owned = new std::vector<float>(std::move(samples));
    py::capsule free_when_done(owned, [](void *p) { delete static_cast<std::vector<float> *>(p); });
    const py::ssize_t frames = py::ssize_t(owned->size() / 2);
    return py::array_t<float>({frames, py::ssize_t(2)}, {py::ssize_t(2 * sizeof(float)), py::ssize_t(sizeof(float))},
                              owned->data(), free_when_done);
}

// The folder the process runs in, and a path made absolute against it
// (the plugin and the batch's workers may run elsewhere).
inline std::string current_folder() {
    char here[PATH_MAX];
    return ::getcwd(here, sizeof here) ? std::string(here) : std::string(".");
}
inline std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    return current_folder() + "/" + path;
}

// The voice and level settings `render` and `batch` share, as keyword
// arguments, read into a request with the host's limits. `tail_max` is
// the render's or a batch job's.
struct VoiceArgs {
    py::object rate, block, voices, release, note_start, bend_range, tail, gain, normalize;
};
void read_voice_args(const VoiceArgs &a, host::RenderRequest &q, double tail_max);

void add_render(py::module_ &m);
void add_batch(py::module_ &m);

}  // namespace torvu::python
