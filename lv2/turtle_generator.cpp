/*
 * Turns a plugin's descriptor into the two Turtle documents of its bundle, and reads such
 * documents back to check them against the plugin. describe() fills a BundleDescription but leaves
 * `audio_in` and the version numbers at their defaults, so a caller that wants them written sets
 * them before plugin_ttl(). The port text and port_names() both come from write_ports(), so the
 * list used for comparison is the one that is written. On the way back, turtle_tokens() flattens
 * the text and the readers walk the tokens, counting bracket depth to tell the plugin's own
 * statements from nested ones. port_difference() then compares names as written literals, so a
 * change of escaping in turtle_string() counts as a difference.
 */
#include "turtle_generator.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

namespace torvu::lv2 {

namespace {

// Names longer than this are cut; no host shows more.
constexpr size_t max_name_bytes = 256;
// Limits what port_symbol() takes from a name, not the finished symbol: a leading underscore, the
// "mod_" prefix and the suffix from unique() come on top.
constexpr size_t max_symbol_bytes = 64;

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_length(const std::string &s, size_t i) {
    // Plain char may be signed, and a byte such as 0xC3 would then be negative and fail the range
    // tests below.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // (0x80 to 0xBF) in lead position matches no pattern and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // Must come before the loop, which reads up to s[i + n - 1]: a sequence cut off by the end of
    // the string is refused here.
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 2 && c < 0xC2) return 0;                               // overlong
    if (n == 3 && c == 0xE0 && b(i + 1) < 0xA0) return 0;           // overlong
    if (n == 3 && c == 0xED && b(i + 1) >= 0xA0) return 0;          // surrogate
    // After 0xF0 the second byte starts at 0x90, since anything lower would fit in three bytes.
    // After 0xF4 it must stay below 0x90, because F4 90 80 80 would be U+110000.
    if (n == 4 && (c == 0xF0 ? b(i + 1) < 0x90 : c > 0xF4 || (c == 0xF4 && b(i + 1) >= 0x90)))
        return 0;                                                    // overlong or past U+10FFFF
    return n;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Different names can end
// up with the same symbol ("a b" and "a-b" both give "a_b"); PortWriter::unique() separates them.
std::string port_symbol(const std::string &name) {
    std::string s;
    for (char ch : name) {
        if (s.size() == max_symbol_bytes) break;
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '_';
        s.push_back(ok ? ch : '_');
    }
    // A symbol may not be empty or start with a digit: "" becomes "_" and "2nd Gain" becomes
    // "_2nd_Gain".
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) s.insert(s.begin(), '_');
    return s;
}

std::string turtle_string(const std::string &in) {
    std::string out = "\"";
    size_t bytes = 0;
    // The limit counts input bytes, not the longer escaped output, and is tested only between
    // characters. A four-byte character starting at byte 255 is therefore kept whole, for 259
    // bytes in all, and is never split.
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

// Nine significant digits are enough for any float to read back as the same value. 0.5 gives
// "0.5", 3 gives "3.0", and 1e10 gives "1e+10", which the exponent already marks as a double.
std::string turtle_number(float v) {
    if (!std::isfinite(v)) throw std::runtime_error("not a finite number");
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g", double(v));
    std::string s = buf;
    // "1" or "-3" would read as integers: the value is a float.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// The answer rests on the first 512 frames of note 60 at 48 kHz, about 10.7 ms, with inputs of 0
// and 0.25.
bool reads_input(const std::shared_ptr<host::Plugin> &plugin) {
    constexpr uint32_t frames = 512;
    auto instance = std::make_shared<host::Instance>(plugin);
    const auto render = [&](float input_value) {
        host::Voice v(instance, 48000.0f);
        v.note_on(60, 1.0f);
        // A zero-frame prepare_block at the note's pitch follows note_on before any audio is asked
        // for, the same order as in BridgeVoicePool::note_on().
        v.prepare_block(0, host::note_to_hz(60), 60.0f);
        std::vector<float> in(frames, input_value), out(2 * frames);
        v.prepare_block(frames, host::note_to_hz(60), 60.0f);
        v.process(out.data(), frames, in.data(), 1);
        return out;
    };
    const auto a = render(0.0f), b = render(0.25f);
    // The bits are compared rather than the floats because a NaN is unequal even to itself, which
    // would make two identical outputs look different.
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
    // Covers no colon, an empty scheme (":x") and nothing after the scheme ("urn:").
    if (colon == std::string::npos || colon == 0 || colon + 1 == uri.size()) return false;
    const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (!alpha(uri[0])) return false;
    for (size_t i = 1; i < colon; ++i) {
        const char c = uri[i];
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    for (size_t i = colon + 1; i < uri.size(); ++i) {
        const char c = uri[i];
        // The range test also refuses bytes above 0x7F, whether char is signed or not. It has to
        // come before strchr, which would match a null character against the end of its list.
        if (c < '!' || c > '~' || std::strchr("<>\"{}|^`\\", c) != nullptr) return false;
    }
    return true;
}

BundleDescription describe(const host::Plugin &plugin, const std::string &bundle_name,
                           const std::string &binary) {
    // The two limits apply separately, so the largest layout has 3 + 4096 + 4096 + 7 = 8202 ports.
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
    // Checked here so that the message can name the parameter; turtle_number() would refuse the
    // value later without saying whose it is.
    for (const auto &p : d.params)
        if (!std::isfinite(p.reset))
            throw std::runtime_error("parameter " + std::to_string(p.index) + " (" + p.name +
                                     ") has a reset value that is not finite");
    return d;
}

// The URI and file names go between the angle brackets unescaped, so they must already be free of
// characters an IRI cannot hold; usable_uri() tests this for a URI.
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

// Collects the port list as text, with the matching names beside it. Each port is begin(), any
// number of line() calls, then end(), which alone advances `index`; ports must therefore be
// written in layout order.
struct PortWriter {
    std::string text;
    uint32_t index = 0;
    std::set<std::string> symbols;
    std::vector<PortName> names;

    // A symbol not taken yet: the wanted one, or it with the port index.
    std::string unique(const std::string &want) {
        // With "gain" taken at port 7 the first try is "gain_7", then "gain_7_1", "gain_7_2" and
        // so on until one is free.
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
        names.push_back({unique(symbol), turtle_string(name)});
        // The first port opens the lv2:port statement and later ones continue its object list. The
        // last property is left without a separator, so that line() can put " ;" before the next
        // one or end() can close the bracket.
        text += index == 0 ? "    lv2:port [\n" : " , [\n";
        text += "        a " + types + " ;\n";
        text += "        lv2:index " + std::to_string(index) + " ;\n";
        text += "        lv2:symbol \"" + names.back().symbol + "\" ;\n";
        text += "        lv2:name " + names.back().name;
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

// Every port of the bundle, in index order.
PortWriter write_ports(const BundleDescription &d) {
    // The returned writer holds both the text and the names. The order of the calls below is the
    // order of PortLayout, and changing one means changing the other.
    PortWriter w;
    // Reserve the fixed symbols first so parameters never take them.
    for (const char *s : {"midi_in", "out_left", "out_right", release_control.symbol,
                          bend_range_control.symbol, level_control.symbol, safety_control.symbol,
                          "voices", "clipped", "audio_in"})
        w.symbols.insert(s);
    // Releases a reserved symbol just before its own port is written, so unique() hands it out
    // unchanged and takes it again. Until then it stays blocked: a parameter named "level" at
    // index 3 becomes "level_3".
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
    // The range is 0 to 1 but stretches to take in the reset value, so that the default lies
    // within it: a reset of 3.5 gives 0 to 3.5, and one of -0.2 gives -0.2 to 1.
    for (const auto &p : d.params)
        w.control("InputPort", port_symbol(p.name), p.name, std::fmin(0.0f, p.reset),
                  std::fmax(1.0f, p.reset), p.reset);
    // The default of 0 is also the value BridgeVoicePool::note_on() skips, so an untouched control
    // sets no modulation on the voice.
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
    // The maximum is 64: `max_voices` held notes plus as many fading ones.
    w.control("OutputPort", fixed("voices"), "voices sounding", 0.0f, float(2 * max_voices), 0.0f,
              "lv2:portProperty lv2:integer");
    w.control("OutputPort", fixed("clipped"), "clipped", 0.0f, 1.0f, 0.0f,
              "lv2:portProperty lv2:toggled");
    if (d.audio_in) {
        w.begin("lv2:InputPort , lv2:AudioPort", fixed("audio_in"), "input");
        w.end();
    }
    // With 2 parameters, 1 modulation input and no audio input, both sides must give 12. Only the
    // number is compared, so two ports written in swapped order would pass.
    const PortLayout layout{uint32_t(d.params.size()), uint32_t(d.mods.size()), d.audio_in};
    if (w.index != layout.count()) throw std::logic_error("port count differs from the layout");
    return w;
}

}  // namespace

// Runs the whole port writer and drops the text, so symbols made unique come out exactly as in the
// Turtle.
std::vector<PortName> port_names(const BundleDescription &d) { return write_ports(d).names; }

std::string plugin_ttl(const BundleDescription &d) {
    // doap:maintainer belongs to a doap:Project, which the plugin is too.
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
        "    a lv2:Plugin , lv2:InstrumentPlugin , doap:Project ;\n"
        "    doap:name " + turtle_string(d.name) + " ;\n";
    if (!d.author.empty()) t += "    doap:maintainer [ foaf:name " + turtle_string(d.author) + " ] ;\n";
    std::string mods;
    // The names are joined raw and escaped once, as part of the whole comment, by turtle_string(),
    // which also cuts a long list at its byte limit.
    for (const auto &m : d.mods) mods += (mods.empty() ? "" : ", ") + m.name;
    t += "    rdfs:comment " +
         turtle_string("zq plugin " + d.id + (mods.empty() ? "" : "; per-note modulation: " + mods)) +
         " ;\n";
    // The version is written only when both numbers are set; one alone is ignored.
    if (d.minor_version >= 0 && d.micro_version >= 0) {
        t += "    lv2:minorVersion " + std::to_string(d.minor_version) + " ;\n" +
             "    lv2:microVersion " + std::to_string(d.micro_version) + " ;\n";
    }
    t += "    lv2:requiredFeature urid:map ;\n"
         "    lv2:optionalFeature lv2:hardRTCapable , <http://lv2plug.in/ns/ext/log#log> ;\n";

    // The ports come last: the lines before end in " ;", and the closing " ." ends the whole
    // description.
    return t + write_ports(d).text + " .\n";
}

// --- reading a bundle's Turtle back ---

namespace {

// The Turtle of one file as tokens: IRIs (<...>, brackets kept), string
// literals (quotes and escapes kept, as written), the punctuation [ ] ; , .
// and words (prefixed names, numbers, "a", directives). Comments are
// skipped. Full IRIs of the vocabularies the reader looks for are written
// as their prefixed names.
std::vector<std::string> turtle_tokens(const std::string &t) {
    // Keeping the quotes matters to the readers: a port named ";" or "lv2:index" stays distinct
    // from the punctuation or the property of the same spelling.
    std::vector<std::string> out;
    const auto iri = [](std::string v) {
        static const std::pair<const char *, const char *> known[] = {
            {"<http://lv2plug.in/ns/lv2core#", "lv2:"},
            {"<http://usefulinc.com/ns/doap#", "doap:"},
            {"<http://www.w3.org/2000/01/rdf-schema#", "rdfs:"},
        };
        for (const auto &[full, prefix] : known) {
            const size_t n = std::strlen(full);
            if (v.size() > n + 1 && v.compare(0, n, full) == 0 && v.back() == '>')
                return prefix + v.substr(n, v.size() - n - 1);
        }
        return v;
    };
    size_t i = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '#') {
            while (i < t.size() && t[i] != '\n') ++i;
        } else if (c == '<') {
            const size_t end = t.find('>', i);
            if (end == std::string::npos) throw std::runtime_error("an IRI is not closed");
            out.push_back(iri(t.substr(i, end + 1 - i)));
            i = end + 1;
        } else if (c == '"' || c == '\'') {
            // Three equal quotes open a long string, in which a single quote of the same kind does
            // not end the text.
            const bool long_form = t.compare(i, 3, std::string(3, c)) == 0;
            size_t j = i + (long_form ? 3 : 1);
            for (;; ++j) {
                if (j >= t.size()) throw std::runtime_error("a string is not closed");
                // Steps over the escaped character as well, so an escaped quote does not end the
                // string.
                if (t[j] == '\\') {
                    ++j;
                } else if (t[j] == c && (!long_form || t.compare(j, 3, std::string(3, c)) == 0)) {
                    j += long_form ? 3 : 1;
                    break;
                }
            }
            out.push_back(t.substr(i, j - i));
            // A dot ends a statement only before white space or at the end of the text; in "0.5"
            // it stays part of the number.
            i = j;
        } else if (std::strchr("[];,", c) || (c == '.' && (i + 1 == t.size() || std::isspace(uint8_t(t[i + 1]))))) {
            out.emplace_back(1, c);
            ++i;
        } else {
            size_t j = i;
            while (j < t.size() && !std::isspace(uint8_t(t[j])) && !std::strchr("[];,\"<#", t[j]) &&
                   !(t[j] == '.' && (j + 1 == t.size() || std::isspace(uint8_t(t[j + 1])))))
                ++j;
            out.push_back(t.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

bool is_literal(const std::string &tok) { return !tok.empty() && (tok[0] == '"' || tok[0] == '\''); }

}  // namespace

// The URI counts as a subject only at the start or right after a ".", and outside brackets, so a
// mention of it as some other statement's object is passed over. The first rdfs:seeAlso with an
// IRI is returned without its angle brackets.
std::string manifest_see_also(const std::string &manifest, const std::string &uri) {
    const auto tok = turtle_tokens(manifest);
    const std::string subject = "<" + uri + ">";
    bool in_subject = false;
    int depth = 0;
    for (size_t k = 0; k < tok.size(); ++k) {
        if (tok[k] == "[") ++depth;
        else if (tok[k] == "]") --depth;
        else if (depth == 0 && tok[k] == ".") in_subject = false;
        else if (depth == 0 && tok[k] == subject && (k == 0 || tok[k - 1] == ".")) in_subject = true;
        else if (in_subject && depth == 0 && tok[k] == "rdfs:seeAlso" && k + 1 < tok.size() &&
                 tok[k + 1].size() > 2 && tok[k + 1][0] == '<')
            return tok[k + 1].substr(1, tok[k + 1].size() - 2);
    }
    return "";
}

TurtlePlugin read_plugin_ttl(const std::string &ttl) {
    const auto tok = turtle_tokens(ttl);
    TurtlePlugin p;
    // lv2:port [ ... ] , [ ... ] ; at the top level of the plugin's
    // description: each port's index, symbol and name.
    struct Port {
        int64_t index = -1;
        std::string symbol, name;
    };
    std::vector<Port> ports;
    bool in_ports = false;
    int depth = 0;
    // Gives the token after a property, or throws when the text ends there.
    const auto value = [&](size_t k) -> const std::string & {
        if (k + 1 >= tok.size()) throw std::runtime_error("'" + tok[k] + "' has no value");
        return tok[k + 1];
    };
    for (size_t k = 0; k < tok.size(); ++k) {
        const std::string &t = tok[k];
        if (t == "[") {
            // Only a bracket opened directly under lv2:port starts a port; the one around the
            // maintainer's name, for instance, does not.
            if (depth == 0 && in_ports) ports.emplace_back();
            ++depth;
        } else if (t == "]") {
            if (--depth < 0) throw std::runtime_error("a ']' without its '['");
        } else if (depth == 0 && (t == ";" || t == ".")) {
            // Only a ";" or "." outside brackets ends the port list, since those inside a port
            // separate its properties.
            in_ports = false;
        } else if (depth == 0 && t == "lv2:port") {
            in_ports = true;
        } else if (depth == 0 && t == "doap:name" && p.name.empty()) {
            // The first literal name is kept, quotes included, in the form turtle_string() gives.
            if (is_literal(value(k))) p.name = value(k);
        } else if (depth == 1 && in_ports && !ports.empty()) {
            // Depth 1 limits this to the port's own properties; a label or value inside a deeper
            // bracket cannot overwrite them.
            Port &port = ports.back();
            if (t == "lv2:index") {
                const std::string &v = value(k);
                // Six digits cover every index the layout can reach and keep std::stoll from
                // overflowing.
                if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos)
                    throw std::runtime_error("a port index '" + v + "' is not a small whole number");
                port.index = std::stoll(v);
            } else if (t == "lv2:symbol" && is_literal(value(k))) {
                port.symbol = value(k);
            } else if (t == "lv2:name" && is_literal(value(k))) {
                port.name = value(k);
            }
        }
    }
    if (depth != 0) throw std::runtime_error("a '[' is not closed");
    if (ports.empty()) throw std::runtime_error("no lv2:port");
    p.ports.resize(ports.size());
    std::vector<bool> seen(ports.size());
    for (const auto &port : ports) {
        // A literal keeps its two quotes, so a size below 2 means the property was not found; an
        // empty literal passes.
        if (port.index < 0 || port.symbol.size() < 2 || port.name.size() < 2)
            throw std::runtime_error("a port without its index, symbol or name");
        // As many ports as slots, each index in range and none repeated, means that every slot
        // gets filled; no separate test for gaps is needed.
        if (port.index >= int64_t(ports.size()) || seen[size_t(port.index)])
            throw std::runtime_error("port index " + std::to_string(port.index) +
                                     " is repeated or beyond the " + std::to_string(ports.size()) +
                                     " ports");
        seen[size_t(port.index)] = true;
        // The symbol as plugin_ttl writes it: the bare text.
        p.ports[size_t(port.index)] = {port.symbol.substr(1, port.symbol.size() - 2), port.name};
    }
    return p;
}

// Ports are compared before the counts, so an extra parameter is reported at the first port it
// shifts. The count message appears only when one list is the beginning of the other.
std::string port_difference(const std::vector<PortName> &library, const std::vector<PortName> &turtle) {
    const size_t n = std::min(library.size(), turtle.size());
    for (size_t i = 0; i < n; ++i)
        if (!(library[i] == turtle[i]))
            return "port " + std::to_string(i) + " is " + library[i].name + " (" + library[i].symbol +
                   ") in the library and " + turtle[i].name + " (" + turtle[i].symbol + ") in the Turtle";
    if (library.size() != turtle.size())
        return "the library has " + std::to_string(library.size()) + " ports and the Turtle " +
               std::to_string(turtle.size());
    return "";
}

}  // namespace torvu::lv2
