// zq_lv2_ttl LIB BUNDLE_DIR BUNDLE_NAME BINARY [URI]
//
// Writes BUNDLE_DIR/manifest.ttl and BUNDLE_DIR/BUNDLE_NAME.ttl for the zq
// plugin library LIB, whose bridge binary in the bundle is the file BINARY,
// with the plugin's URI (default urn:torvu:lv2:BUNDLE_NAME). LIB may be the
// build machine's build of the plugin whose bundle is for another system:
// the Turtle names BINARY only, and the descriptor is the same.
// Each file is written beside its final name and renamed over it once
// complete, so a failed run leaves the old files as they were.
// Exit codes: 0 written, 1 a file could not be written or the plugin cannot
// be described, 2 usage, 3 the library cannot be loaded.
#include "turtle_generator.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

namespace {

namespace fs = std::filesystem;

bool plain_file_name(const std::string &s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\0') == std::string::npos;
}

void write_file(const fs::path &path, const std::string &text) {
    const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw std::runtime_error("cannot write " + path.string());
        }
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw std::runtime_error("cannot write " + path.string() + ": " + ec.message());
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6) {
        std::cerr << "usage: zq_lv2_ttl LIB BUNDLE_DIR BUNDLE_NAME BINARY [URI]\n";
        return 2;
    }
    const std::string lib = argv[1], dir = argv[2], name = argv[3], binary = argv[4];
    if (!plain_file_name(name) || !plain_file_name(binary)) {
        std::cerr << "zq_lv2_ttl: BUNDLE_NAME and BINARY must be plain file names\n";
        return 2;
    }
    if (torvu::lv2::port_symbol(name) != name) {
        std::cerr << "zq_lv2_ttl: BUNDLE_NAME may hold only letters, digits and '_'\n";
        return 2;
    }
    const std::string uri = argc == 6 ? argv[5] : "";
    if (argc == 6 && !torvu::lv2::usable_uri(uri)) {
        std::cerr << "zq_lv2_ttl: URI must be scheme:rest in printable ASCII, without spaces or "
                     "any of <>\"{}|^`\\\n";
        return 2;
    }
    std::shared_ptr<torvu::host::Plugin> plugin;
    try {
        plugin = torvu::host::Plugin::load(lib);
    } catch (const std::exception &e) {
        std::cerr << "zq_lv2_ttl: " << e.what() << "\n";
        return 3;
    }
    try {
        auto d = torvu::lv2::describe(*plugin, name, binary);
        if (!uri.empty()) d.uri = uri;
        d.audio_in = torvu::lv2::reads_input(plugin);
        write_file(fs::path(dir) / d.plugin_ttl, torvu::lv2::plugin_ttl(d));
        write_file(fs::path(dir) / "manifest.ttl", torvu::lv2::manifest_ttl(d));
    } catch (const std::exception &e) {
        std::cerr << "zq_lv2_ttl: " << lib << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
