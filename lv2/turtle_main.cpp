// zq_lv2_ttl LIB BUNDLE_DIR BUNDLE_NAME BINARY [URI [MINOR.MICRO]]
//
// Writes BUNDLE_DIR/manifest.ttl and BUNDLE_DIR/BUNDLE_NAME.ttl for the zq
// plugin library LIB, whose bridge binary in the bundle is the file BINARY,
// with the plugin's URI (default urn:torvu:lv2:BUNDLE_NAME) and, when given,
// its version as lv2:minorVersion and lv2:microVersion. LIB may be the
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

// "MINOR.MICRO", two decimal numbers below a million each.
bool parse_version(const std::string &s, int &minor, int &micro) {
    const auto dot = s.find('.');
    if (dot == std::string::npos) return false;
    const auto number = [](const std::string &t, int &out) {
        if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out = std::stoi(t);
        return true;
    };
    return number(s.substr(0, dot), minor) && number(s.substr(dot + 1), micro);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5 || argc > 7) {
        std::cerr << "usage: zq_lv2_ttl LIB BUNDLE_DIR BUNDLE_NAME BINARY [URI [MINOR.MICRO]]\n";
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
    const std::string uri = argc >= 6 ? argv[5] : "";
    if (argc >= 6 && !torvu::lv2::usable_uri(uri)) {
        std::cerr << "zq_lv2_ttl: URI must be scheme:rest in printable ASCII, without spaces or "
                     "any of <>\"{}|^`\\\n";
        return 2;
    }
    int minor = -1, micro = -1;
    if (argc == 7 && !parse_version(argv[6], minor, micro)) {
        std::cerr << "zq_lv2_ttl: the version must be MINOR.MICRO, two decimal numbers (e.g. 2.0)\n";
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
        d.minor_version = minor;
        d.micro_version = micro;
        write_file(fs::path(dir) / d.plugin_ttl, torvu::lv2::plugin_ttl(d));
        write_file(fs::path(dir) / "manifest.ttl", torvu::lv2::manifest_ttl(d));
    } catch (const std::exception &e) {
        std::cerr << "zq_lv2_ttl: " << lib << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
