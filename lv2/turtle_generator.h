// The Turtle description of an LV2 bundle made from a zq plugin: the
// manifest and the plugin's own file, built from what the plugin's
// descriptor says (id, name, parameters with their reset values,
// modulation inputs) and whether it reads its audio input.
#pragma once

#include "bridge_ports.h"

#include <plugin/plugin_library.h>

#include <string>
#include <vector>

namespace torvu::lv2 {

struct BundleDescription {
    std::string uri;             // the plugin's URI
    std::string binary;          // file name of the bridge binary in the bundle
    std::string plugin_ttl;      // file name of the plugin's Turtle file
    std::string id, name, author;
    std::vector<host::ParamInfo> params;
    std::vector<host::ModInfo> mods;
    bool audio_in = false;
    // The plugin's version as LV2 has it (lv2:minorVersion, lv2:microVersion;
    // an odd number or minor 0 marks a development version); not written
    // when negative.
    int minor_version = -1, micro_version = -1;
};

// Reads the description from a loaded plugin. Throws std::runtime_error for
// what no port can carry (a reset value that is not finite, more than
// max_params parameters or modulation inputs).
BundleDescription describe(const host::Plugin &plugin, const std::string &bundle_name,
                           const std::string &binary);

// Whether the plugin's output depends on its audio input: one note rendered
// with a silent and with a constant input, on two new voices of one
// instance, compared bit for bit.
bool reads_input(const std::shared_ptr<host::Plugin> &plugin);

// Whether a URI can name a plugin in the Turtle and in the bridge's C
// string: a scheme ([A-Za-z][A-Za-z0-9+.-]*), ':', then at least one
// printable ASCII character, none of them a space, a backslash or one of
// <>"{}|^`.
bool usable_uri(const std::string &uri);

// A symbol LV2 accepts ([A-Za-z_][A-Za-z0-9_]*) made from a name.
std::string port_symbol(const std::string &name);

// The text of a Turtle string literal holding `s` (quotes included).
std::string turtle_string(const std::string &s);

// A float as a Turtle decimal or double literal; `v` must be finite.
std::string turtle_number(float v);

std::string manifest_ttl(const BundleDescription &d);
std::string plugin_ttl(const BundleDescription &d);

// One port as the plugin's Turtle names it: its symbol, and its lv2:name
// literal as written (quotes and escapes included).
struct PortName {
    std::string symbol, name;
    bool operator==(const PortName &) const = default;
};

// The ports plugin_ttl writes for `d`, in index order.
std::vector<PortName> port_names(const BundleDescription &d);

// What the bridge checks of a bundle's Turtle: the plugin's doap:name (the
// literal as written, "" when there is none) and its ports by lv2:index.
struct TurtlePlugin {
    std::string name;
    std::vector<PortName> ports;
};

// The file the manifest's rdfs:seeAlso names for the plugin `uri`, as
// written (zq_lv2_ttl writes a file name in the bundle), or "" when none.
std::string manifest_see_also(const std::string &manifest, const std::string &uri);

// The plugin's name and ports from its Turtle file, as plugin_ttl writes
// it (prefixed or full IRIs for lv2:, doap: and rdfs:). Throws
// std::runtime_error when the ports cannot be read: none, an index that is
// missing, repeated or beyond the port count, a port without its symbol or
// name, an unclosed string, IRI or bracket.
TurtlePlugin read_plugin_ttl(const std::string &ttl);

// "" when the two port lists are the same, else the first difference, in
// words naming both sides.
std::string port_difference(const std::vector<PortName> &library, const std::vector<PortName> &turtle);

}  // namespace torvu::lv2
