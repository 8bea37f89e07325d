// A host built on the installed C++ host library: loads a plugin, plays one
// block of a note and prints the plugin's name and the block's peak.
#include <plugin/plugin_library.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: host_library_consumer LIBRARY\n");
        return 2;
    }
    try {
        using namespace torvu::host;
        auto plugin = Plugin::load(argv[1]);
        auto instance = std::make_shared<Instance>(plugin);
        Voice voice(instance, 48000.0f);
        voice.note_on(60, 1.0f);
        voice.prepare_block(0, note_to_hz(60.0), 60.0f);
        voice.process(nullptr, 0);
        std::vector<float> out(2 * 4800);
        voice.prepare_block(4800, note_to_hz(60.0), 60.0f);
        voice.process(out.data(), 4800);
        float peak = 0.0f;
        for (float x : out) peak = std::max(peak, std::fabs(x));
        std::printf("%s: peak %.9g\n", plugin->name().c_str(), double(peak));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "host_library_consumer: %s\n", e.what());
        return 3;
    }
    return 0;
}
