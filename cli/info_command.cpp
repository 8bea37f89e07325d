// zqhost info LIB [--json]: what a plugin library's descriptor says about
// itself, and the parameter values a fresh instance starts from.
#include "cli_util.h"
#include "commands.h"

#include <plugin/plugin_library.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace torvu::cli {
namespace {

// Sets the reset value from the descriptor beside the value read from a live instance, since the
// two come from different calls and may differ.
struct ParamRow {
    torvu::host::ParamInfo info;
    float value;  // what a fresh instance holds
};

// Everything both printers need, gathered before any output. The handles on the plugin are local
// to describe(), so nothing stored here may depend on the library still being loaded.
struct Description {
    std::string path, id, name, author;
    uint32_t num_params = 0, num_mods = 0;
    std::vector<std::string> slots;
    std::vector<ParamRow> params;
    std::vector<torvu::host::ModInfo> mods;
};

// Throws when the library cannot be loaded, before anything is printed, so a failure leaves no
// half-written description on stdout.
Description describe(const std::string &path) {
    auto plugin = torvu::host::Plugin::load(path);
    Description d;
    d.path = path;
    d.id = plugin->id();
    d.name = plugin->name();
    d.author = plugin->author();
    d.num_params = plugin->num_params();
    d.num_mods = plugin->num_mods();
    d.slots = torvu::host::filled_slots(plugin->info());
    // The descriptor gives reset values only, so an instance is made to ask what a new one holds.
    // It is declared after the plugin and so goes away first.
    auto instance = std::make_shared<torvu::host::Instance>(plugin);
    // The value is looked up by the parameter's own index, not by its position in the list.
    for (const auto &p : plugin->params()) d.params.push_back({p, instance->get_param(p.index)});
    d.mods = plugin->mods();
    return d;
}

// Names come from the plugin, so they pass through printable() before they reach a terminal.
void print_text(const Description &d) {
    std::printf("library:           %s\n", printable(d.path).c_str());
    std::printf("id:                %s\n", printable(d.id).c_str());
    std::printf("name:              %s\n", printable(d.name).c_str());
    std::printf("author:            %s\n", d.author.empty() ? "(none)" : printable(d.author).c_str());
    std::printf("parameters:        %u\n", d.num_params);
    std::printf("modulation inputs: %u\n", d.num_mods);
    std::printf("filled slots:      %zu of %d\n", d.slots.size(), ZQ_PLUGIN_NUM_SLOTS);
    for (const auto &s : d.slots) std::printf("  %s\n", s.c_str());

    // Starts at the length of the heading "name". Names of 3 and 9 bytes widen the column to 9.
    // The printable form is measured because that is what gets printed, and it can be longer than
    // the raw name.
    size_t width = 4;
    for (const auto &p : d.params) width = std::max(width, printable(p.info.name).size());
    for (const auto &m : d.mods) width = std::max(width, printable(m.name).size());
    // printf's * takes an int, so a size_t passed there would be read wrongly.
    const int w = static_cast<int>(width);

    std::printf("\nparameters\n");
    std::printf("  %5s  %-*s  %14s  %14s\n", "index", w, "name", "reset", "fresh value");
    for (const auto &p : d.params)
        std::printf("  %5u  %-*s  %14s  %14s\n", p.info.index, w, printable(p.info.name).c_str(),
                    readable_float(p.info.reset).c_str(), readable_float(p.value).c_str());
    if (d.params.empty()) std::printf("  (none)\n");

    std::printf("\nmodulation inputs\n");
    std::printf("  %5s  %s\n", "index", "name");
    for (const auto &m : d.mods) std::printf("  %5u  %s\n", m.index, printable(m.name).c_str());
    if (d.mods.empty()) std::printf("  (none)\n");
}

// Collects the whole object in one string and writes it once. Strings go through json_string and
// floats through json_float, which keeps the output valid JSON.
void print_json(const Description &d) {
    std::string out = "{\n";
    out += "  \"library\": " + json_string(d.path) + ",\n";
    out += "  \"id\": " + json_string(d.id) + ",\n";
    out += "  \"name\": " + json_string(d.name) + ",\n";
    out += "  \"author\": " + json_string(d.author) + ",\n";
    out += "  \"num_params\": " + std::to_string(d.num_params) + ",\n";
    out += "  \"num_mods\": " + std::to_string(d.num_mods) + ",\n";
    out += "  \"slots\": [";
    for (size_t i = 0; i < d.slots.size(); ++i)
        out += (i ? ", " : "") + json_string(d.slots[i]);
    out += "],\n";
    out += "  \"params\": [";
    for (size_t i = 0; i < d.params.size(); ++i) {
        const auto &p = d.params[i];
        // The comma goes before each entry but the first, so none trails after the last.
        out += i ? ",\n    " : "\n    ";
        out += "{\"index\": " + std::to_string(p.info.index) + ", \"name\": " +
               json_string(p.info.name) + ", \"reset\": " + json_float(p.info.reset) +
               ", \"value\": " + json_float(p.value) + "}";
    }
    // An empty list closes on its own line as "[]"; otherwise the bracket goes on a new line below
    // the entries.
    out += d.params.empty() ? "],\n" : "\n  ],\n";
    out += "  \"mods\": [";
    for (size_t i = 0; i < d.mods.size(); ++i) {
        out += i ? ",\n    " : "\n    ";
        out += "{\"index\": " + std::to_string(d.mods[i].index) +
               ", \"name\": " + json_string(d.mods[i].name) + "}";
    }
    // "mods" is the last member, so unlike the lists above it takes no comma after its bracket.
    out += d.mods.empty() ? "]\n" : "\n  ]\n";
    out += "}\n";
    std::fputs(out.c_str(), stdout);
}

void add_info(CLI::App &app, int &exit_code) {
    auto *cmd = app.add_subcommand("info", "Show a plugin's descriptor: identity, slots, "
                                           "parameters and modulation inputs");
    // CLI11 keeps references to these values and fills them while parsing, after add_info has
    // returned. The callback shares their ownership, which keeps them alive until then.
    auto path = std::make_shared<std::string>();
    auto json = std::make_shared<bool>(false);
    cmd->add_option("LIB", *path, with_library_suffix("Plugin library ({lib})"))->required();
    cmd->add_flag("--json", *json, "Print one JSON object instead of text");
    cmd->footer(with_library_suffix(
        "Floats in --json read back as the same 32-bit value; NaN and infinities are null.\n"
        "\n"
        "Examples:\n"
        "  zqhost info torvu_osc_voice_1b{lib}\n"
        "  zqhost info torvu_test_template_1_0xfb2dc1ba{lib} --json\n"));
    // exit_code belongs to the caller that parses the command line and must outlive the parse,
    // since it is captured by reference.
    cmd->callback([path, json, &exit_code] {
        exit_code = run_reporting_errors([&] {
            const Description d = describe(*path);
            if (*json) print_json(d);
            else print_text(d);
            return static_cast<int>(exit_ok);
        });
    });
}

const command_registration info_registration{10, add_info};

}  // namespace
}  // namespace torvu::cli
