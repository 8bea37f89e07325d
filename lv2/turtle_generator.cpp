#include "turtle_generator.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace torvu::lv2 {

namespace {

// Names longer than this are cut; no host shows more.
constexpr size_t max_name_bytes = 256;
constexpr size_t max_symbol_bytes = 64;

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(const std::string &s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 2 && c < 0xC2) return 0;                               // overlong
    if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;           // overlong
    if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;          // surrogate
    if (n == 4 && (c == 0xF0 ? b(i + 1) < 0x90 : c > 0xF4 || (c == 0xF4 && b(i + 1) >= 0x90)))
        return 0;                                                    // overlong or past U+10FFFF
    return n;
}

}  // namespace

std::string port_symbol(const std::string &name) {
    std::string s;
    for (char ch : name) {
        if (s.size() == max_symbol_bytes) break;
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '_';
        s.push_back(ok ? ch : '_');
    }
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) s.insert(s.begin(), '_');
    return s;
}

std::string turtle_string(const std::string &in) {
    std::string out = "\"";
    size_t bytes = 0;
    for (size_t i = 0; i < in.size() && bytes < max_name_bytes;) {
        const size_t n = utf8_length(in, i);
        if (n == 0) {  // not UTF-8: a replacement character stands for the byte
            out += "\\uFFFD";
            ++i;
            ++bytes;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (n == 1 && (c < 0x20 || c == 0x7F)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else {
            out.append(in, i, n);
        }
        i += n;
        bytes += n;
    }
    return out + "\"";
}

std::string turtle_number(float v) {
    if (!std::isfinite(v)) throw std::runtime_error("not a finite number");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", double(v));
    std::string s = buf;
    // "1" or "-3" would read as integers: the value is a float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

bool reads_input(const std::shared_ptr<host::Plugin> &plugin) {
    constexpr uint32_t frames = 512;
    auto instance = std::make_shared<host::Instance>(plugin);
    const auto render = [&](float input_value) {
        host::Voice v(instance, 48000.0f);
        v.note_on(60, 1.0f);
        v.prepare_block(0, host::note_to_hz(60), 60.0f);
        std::vector<float> in(frames, input_value), out(2 * frames);
        v.prepare_block(frames, host::note_to_hz(60), 60.0f);
        v.process(out.data(), frames, in.data(), 1);
        return out;
    };
    const auto a = render(0.0f), b = render(0.25f);
    for (size_t i = 0; i < a.size(); ++i) {
        uint32_t x, y;
        std::memcpy(&x, &a[i], 4);
        std::memcpy(&y, &b[i], 4);
        if (x != y) return true;
    }
    return false;
}

bool usable_uri(const std::string &uri) {
    const auto colon = uri.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == uri.size()) return false;
    const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(uri[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = uri[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    for (size_t i = colon + 1; i < uri.size(); ++i) {
        const char c = uri[i];
        if (c < '!' || c > '~' || std::strchr("<>\"{}|^`\\", c) != nullptr) return false;
    }
    return true;
}

BundleDescription describe(const host::Plugin &plugin, const std::string &bundle_name,
                           const std::string &binary) {
    if (plugin.num_params() > max_params || plugin.num_mods() > max_params)
        throw std::runtime_error("more than " + std::to_string(max_params) +
                                 " parameters or modulation inputs");
    BundleDescription d;
    d.uri = std::string(uri_base) + bundle_name;
    d.binary = binary;
    d.plugin_ttl = bundle_name + ".ttl";
    d.id = plugin.id();
    d.name = plugin.name();
    d.author = plugin.author();
    d.params = plugin.params();
    d.mods = plugin.mods();
    for (const auto &p : d.params)
        if (!std::isfinite(p.reset))
            throw std::runtime_error("parameter " + std::to_string(p.index) + " (" + p.name +
                                     ") has a reset value that is not finite");
    return d;
}

std::string manifest_ttl(const BundleDescription &d) {
    return "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "\n"
           "<" + d.uri + ">\n"
           "    a lv2:Plugin ;\n"
           "    lv2:binary <" + d.binary + "> ;\n"
           "    rdfs:seeAlso <" + d.plugin_ttl + "> .\n";
}

namespace {

struct PortWriter {
    std::string text;
    uint32_t index = 0;
    std::set<std::string> symbols;

    // A symbol not taken yet: the wanted one, or it with the port index.
    std::string unique(const std::string &want) {
        std::string s = want;
        for (uint32_t k = 0; symbols.count(s); ++k) {
            s = want;
            s += '_';
            s += std::to_string(index);
            if (k > 0) {
                s += '_';
                s += std::to_string(k);
            }
        }
        symbols.insert(s);
        return s;
    }

    void begin(const std::string &types, const std::string &symbol, const std::string &name) {
        text += index == 0 ? "    lv2:port [\n" : " , [\n";
        text += "        a " + types + " ;\n";
        text += "        lv2:index " + std::to_string(index) + " ;\n";
        text += "        lv2:symbol \"" + unique(symbol) + "\" ;\n";
        text += "        lv2:name " + turtle_string(name);
    }
    void line(const std::string &l) { text += " ;\n        " + l; }
    void end() {
        text += "\n    ]";
        ++index;
    }
    void control(const std::string &dir, const std::string &symbol, const std::string &name,
                 float min, float max, float def, const std::string &extra = "") {
        begin("lv2:" + dir + " , lv2:ControlPort", symbol, name);
        line("lv2:default " + turtle_number(def));
        line("lv2:minimum " + turtle_number(min));
        line("lv2:maximum " + turtle_number(max));
        if (!extra.empty()) line(extra);
        end();
    }
    void control(const ControlRange &c, const std::string &extra) {
        control("InputPort", c.symbol, c.name, c.min, c.max, c.def, extra);
    }
};

}  // namespace

std::string plugin_ttl(const BundleDescription &d) {
    std::string t =
        "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
        "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
        "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
        "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
        "@prefix midi: <http://lv2plug.in/ns/ext/midi#> .\n"
        "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
        "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
        "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
        "\n"
        "<" + d.uri + ">\n"
        "    a lv2:Plugin , lv2:InstrumentPlugin ;\n"
        "    doap:name " + turtle_string(d.name) + " ;\n";
    if (!d.author.empty()) t += "    doap:maintainer [ foaf:name " + turtle_string(d.author) + " ] ;\n";
    std::string mods;
    for (const auto &m : d.mods) mods += (mods.empty() ? "" : ", ") + m.name;
    t += "    rdfs:comment " +
         turtle_string("zq plugin " + d.id + (mods.empty() ? "" : "; per-note modulation: " + mods)) +
         " ;\n";
    t += "    lv2:requiredFeature urid:map ;\n"
         "    lv2:optionalFeature lv2:hardRTCapable , <http://lv2plug.in/ns/ext/log#log> ;\n";

    PortWriter w;
    // Reserve the fixed symbols first so parameters never take them.
    for (const char *s : {"midi_in", "out_left", "out_right", release_control.symbol,
                          bend_range_control.symbol, level_control.symbol, safety_control.symbol,
                          "voices", "clipped", "audio_in"})
        w.symbols.insert(s);
    const auto fixed = [&](const std::string &s) {
        w.symbols.erase(s);
        return s;
    };

    w.begin("lv2:InputPort , atom:AtomPort", fixed("midi_in"), "MIDI in");
    w.line("atom:bufferType atom:Sequence");
    w.line("atom:supports midi:MidiEvent");
    w.line("lv2:designation lv2:control");
    w.end();
    w.begin("lv2:OutputPort , lv2:AudioPort", fixed("out_left"), "left");
    w.end();
    w.begin("lv2:OutputPort , lv2:AudioPort", fixed("out_right"), "right");
    w.end();
    for (const auto &p : d.params)
        w.control("InputPort", port_symbol(p.name), p.name, std::fmin(0.0f, p.reset),
                  std::fmax(1.0f, p.reset), p.reset);
    for (const auto &m : d.mods)
        w.control("InputPort", "mod_" + port_symbol(m.name), m.name + " (per note)", -1.0f, 1.0f,
                  0.0f);
    fixed(release_control.symbol);
    w.control(release_control, "units:unit units:ms");
    fixed(bend_range_control.symbol);
    w.control(bend_range_control, "units:unit units:semitone12TET");
    fixed(level_control.symbol);
    w.control(level_control, "units:unit units:db");
    fixed(safety_control.symbol);
    w.control(safety_control, "lv2:portProperty lv2:toggled");
    w.control("OutputPort", fixed("voices"), "voices sounding", 0.0f, float(2 * max_voices), 0.0f,
              "lv2:portProperty lv2:integer");
    w.control("OutputPort", fixed("clipped"), "clipped", 0.0f, 1.0f, 0.0f,
              "lv2:portProperty lv2:toggled");
    if (d.audio_in) {
        w.begin("lv2:InputPort , lv2:AudioPort", fixed("audio_in"), "input");
        w.end();
    }
    const PortLayout layout{uint32_t(d.params.size()), uint32_t(d.mods.size()), d.audio_in};
    if (w.index != layout.count()) throw std::logic_error("port count differs from the layout");
    return t + w.text + " .\n";
}

}  // namespace torvu::lv2
