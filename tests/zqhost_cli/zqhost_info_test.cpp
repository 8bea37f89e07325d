// `zqhost info`, run as a user runs it, checked against what the library
// says when it is loaded directly.
#include "zqhost_cli.h"

#include <plugin/plugin_library.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>

namespace zqhost_test {
namespace {

using nlohmann::json;

uint32_t bits(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// A JSON number read back as the float it was printed from.
float json_to_float(const json &j) { return static_cast<float>(j.get<double>()); }

// The non-null 8-byte words of the descriptor's slot table.
size_t count_filled_slots(const zq_plugin_info_s &info) {
    size_t n = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(&info);
    for (size_t k = 0; k < ZQ_PLUGIN_NUM_SLOTS; ++k) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + ZQ_PLUGIN_FIRST_SLOT_OFFSET + 8 * k, sizeof word);
        n += word != 0;
    }
    return n;
}

// The host's slot table names every 8-byte word of the descriptor once, in
// order; the required ones are the fifteen that a host calls.
TEST(DescriptorSlots, OneEntryPerWordInTableOrder) {
    const auto &slots = torvu::host::descriptor_slots();
    ASSERT_EQ(slots.size(), size_t(ZQ_PLUGIN_NUM_SLOTS));
    std::set<std::string> names;
    size_t required = 0;
    for (size_t k = 0; k < slots.size(); ++k) {
        EXPECT_EQ(slots[k].offset, ZQ_PLUGIN_FIRST_SLOT_OFFSET + 8 * k) << slots[k].name;
        names.insert(slots[k].name);
        required += slots[k].required;
    }
    EXPECT_EQ(names.size(), slots.size());
    EXPECT_EQ(required, 15u);
    EXPECT_EQ(slots[0].name, "shared_new");
    EXPECT_EQ(slots[54].name, "reserved_488");
}

class InfoOnPlugin : public ::testing::TestWithParam<PluginCase> {};

TEST_P(InfoOnPlugin, JsonMatchesTheLoadedDescriptor) {
    const std::string &path = *GetParam().path;
    const ProgramResult r = zq({"info", path, "--json"});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    EXPECT_EQ(r.err, "");
    const json j = json::parse(r.out);  // throws (and fails) on anything but one JSON value

    auto plugin = torvu::host::Plugin::load(path);
    auto instance = std::make_shared<torvu::host::Instance>(plugin);
    EXPECT_EQ(j.at("id"), plugin->id());
    EXPECT_EQ(j.at("name"), plugin->name());
    EXPECT_EQ(j.at("author"), plugin->author());
    EXPECT_EQ(j.at("num_params"), plugin->num_params());
    EXPECT_EQ(j.at("num_mods"), plugin->num_mods());

    const auto params = plugin->params();
    ASSERT_EQ(j.at("params").size(), params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        const json &p = j.at("params")[i];
        SCOPED_TRACE(params[i].name);
        EXPECT_EQ(p.at("index"), i);
        EXPECT_EQ(p.at("name"), params[i].name);
        EXPECT_EQ(bits(json_to_float(p.at("reset"))), bits(params[i].reset));
        EXPECT_EQ(bits(json_to_float(p.at("value"))), bits(instance->get_param(uint32_t(i))));
    }
    const auto mods = plugin->mods();
    ASSERT_EQ(j.at("mods").size(), mods.size());
    for (size_t i = 0; i < mods.size(); ++i) {
        EXPECT_EQ(j.at("mods")[i].at("index"), i);
        EXPECT_EQ(j.at("mods")[i].at("name"), mods[i].name);
    }

    std::set<std::string> slots;
    for (const auto &s : j.at("slots")) slots.insert(s.get<std::string>());
    EXPECT_EQ(slots.size(), j.at("slots").size()) << "a slot is listed twice";
    EXPECT_EQ(slots.size(), count_filled_slots(plugin->info()));
    for (const char *required :
         {"shared_new", "shared_delete", "voice_new", "voice_delete", "set_sample_rate",
          "get_param_name", "get_param_reset", "get_param_value", "set_param_value",
          "get_mod_name", "set_mod_value", "prepare_block", "note_on", "process_replace",
          "plugin_exit"})
        EXPECT_TRUE(slots.count(required)) << required;
}

// The text form: one row per parameter with its index, name and a reset
// value that reads back exactly.
TEST_P(InfoOnPlugin, TextListsEveryParameterAndModulationInput) {
    const std::string &path = *GetParam().path;
    const ProgramResult r = zq({"info", path});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    auto plugin = torvu::host::Plugin::load(path);
    EXPECT_NE(r.out.find(plugin->id()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(plugin->name()), std::string::npos) << r.out;

    const auto all = lines_of(r.out);
    size_t at = 0;
    while (at < all.size() && all[at] != "parameters") ++at;
    ASSERT_LT(at + 1, all.size()) << "no parameter table in\n" << r.out;
    at += 2;  // the heading and the column names
    for (const auto &p : plugin->params()) {
        ASSERT_LT(at, all.size());
        std::istringstream row(all[at++]);
        unsigned index = 0;
        std::string name, reset;
        row >> index >> name >> reset;
        EXPECT_EQ(index, p.index) << all[at - 1];
        EXPECT_EQ(name, p.name) << all[at - 1];
        EXPECT_EQ(bits(std::strtof(reset.c_str(), nullptr)), bits(p.reset)) << all[at - 1];
    }
    for (const auto &m : plugin->mods()) {
        bool found = false;
        for (const auto &l : all) {
            std::istringstream row(l);
            unsigned index = 0;
            std::string name, rest;
            if ((row >> index >> name) && !(row >> rest) && index == m.index && name == m.name)
                found = true;
        }
        EXPECT_TRUE(found) << "modulation input " << m.index << " " << m.name << " in\n" << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Plugins, InfoOnPlugin, ::testing::ValuesIn(plugin_cases),
                         plugin_case_name);

// A plugin's strings are outside input: quotes, backslashes, control
// characters and broken UTF-8 must come out as valid JSON that reads back as
// the same text, and never reach the terminal raw.
TEST(InfoOddNames, JsonEscapesAndKeepsFloatsExact) {
    const ProgramResult r = zq({"info", ZQHOST_ODD_NAMES_PATH, "--json"});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    const json j = json::parse(r.out);
    EXPECT_EQ(j.at("id"), "odd\"id\\x");
    EXPECT_EQ(j.at("name"), "odd\tname\x1b[31m");
    EXPECT_EQ(j.at("author"), "caf\xc3\xa9 \xef\xbf\xbd");  // the stray 0xFF becomes U+FFFD
    const json &p = j.at("params");
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].at("name"), "quote\"");
    EXPECT_EQ(p[1].at("name"), "back\\slash");
    EXPECT_EQ(p[2].at("name"), "nl\nx");
    EXPECT_EQ(p[3].at("name"), "\xe2\x82\xac");
    EXPECT_EQ(bits(json_to_float(p[0].at("reset"))), bits(0.1f));
    EXPECT_EQ(bits(json_to_float(p[1].at("reset"))), bits(1e-7f));
    EXPECT_EQ(bits(json_to_float(p[2].at("reset"))), bits(-0.0f));
    EXPECT_EQ(bits(json_to_float(p[3].at("reset"))), bits(3.40282347e38f));
    EXPECT_TRUE(p[4].at("reset").is_null()) << "NaN has no JSON number";
    EXPECT_EQ(j.at("mods")[0].at("name"), "m\x01");
}

TEST(InfoOddNames, TextShowsControlCharactersInsteadOfSendingThem) {
    const ProgramResult r = zq({"info", ZQHOST_ODD_NAMES_PATH});
    ASSERT_EQ(r.exit_code, 0) << said(r);
    for (char c : r.out) {
        const unsigned char u = static_cast<unsigned char>(c);
        EXPECT_FALSE((u < 0x20 && c != '\n') || u == 0x7F || u == 0xFF)
            << "raw byte " << int(u) << " in\n" << r.out;
    }
    EXPECT_NE(r.out.find("odd\\x09name\\x1B[31m"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nl\\x0Ax"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zqhost_test
