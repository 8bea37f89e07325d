// The bundles as an LV2 host sees them: lilv finds both plugins, and their
// ports carry what the zq plugin's own descriptor says. Also the Turtle
// generator's escaping on names no real plugin has.
#include "lilv_host.h"

#include <plugin/plugin_library.h>
#include <turtle_generator.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "run_program.h"
#include "torvu_version.h"

namespace {

using namespace lv2_test;

// One row per installed bundle. The URI is what lilv looks up, the library is loaded directly to
// supply the expected values, and audio_in tells the port layout whether an audio input port
// exists.
struct BundleCase {
    const char *uri;
    const char *library;  // the zq plugin as built
    bool audio_in;
};

const BundleCase bundle_cases[] = {
    {osc_uri, TORVU_OSC_VOICE_1B_PATH, false},
    {template_uri, TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, true},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BundleCase. Without it a failing case would be printed as the raw bytes of the struct instead of
// its URI.
void PrintTo(const BundleCase &c, std::ostream *os) { *os << c.uri; }

class BundleTest : public ::testing::TestWithParam<BundleCase> {};

// Returns the first value of a port's predicate, or an empty string when the port has none. The
// collection from lilv belongs to the caller and its first node belongs to the collection, so the
// text is copied into s before the free.
std::string port_string(const LilvPlugin *p, const LilvPort *port, const char *pred) {
    LilvNodes *v = lilv_port_get_value(p, port, World::get().uri(pred));
    std::string s = v && lilv_nodes_size(v) ? lilv_node_as_string(lilv_nodes_get_first(v)) : "";
    lilv_nodes_free(v);
    return s;
}

TEST_P(BundleTest, PortsFollowTheDescriptor) {
    const BundleCase &c = GetParam();
    const LilvPlugin *p = World::get().plugin(c.uri);
    ASSERT_NE(p, nullptr) << c.uri << " not found under " << TORVU_LV2_PATH;
    // Loading the zq library here, past the bundle and its bridge, gives an independent source for
    // the expected names, counts and defaults. The Turtle is then checked against the library and
    // not against itself.
    const auto zq = torvu::host::Plugin::load(c.library);

    LilvNode *name = lilv_plugin_get_name(p);
    EXPECT_EQ(lilv_node_as_string(name), zq->name());
    lilv_node_free(name);
    // Both bundles must be instruments, the one with an audio input included. The class and its
    // URI are borrowed from lilv, so nothing is freed here, unlike the name above and the features
    // below.
    EXPECT_STREQ(lilv_node_as_uri(lilv_plugin_get_class(p) ? lilv_plugin_class_get_uri(lilv_plugin_get_class(p)) : nullptr),
                 LV2_CORE__InstrumentPlugin);
    // The URID map must be the sole required feature: a host may refuse a plugin that requires a
    // feature it does not offer, so a second entry would shut out hosts.
    LilvNodes *req = lilv_plugin_get_required_features(p);
    ASSERT_EQ(lilv_nodes_size(req), 1u);
    EXPECT_STREQ(lilv_node_as_uri(lilv_nodes_get_first(req)), LV2_URID__map);
    lilv_nodes_free(req);

    const uint32_t np = zq->num_params(), nm = zq->num_mods();
    // The layout turns the parameter count, mod count and input flag into port indices. The count
    // check has to stop the test on failure, because lilv writes one range entry per port of the
    // plugin into vectors sized by the layout.
    const torvu::lv2::PortLayout layout{np, nm, c.audio_in};
    ASSERT_EQ(lilv_plugin_get_num_ports(p), layout.count());
    std::vector<float> mins(layout.count()), maxs(layout.count()), defs(layout.count());
    // lilv stores NaN for a range value the Turtle does not give. NaN equals nothing, so the
    // comparisons below also fail when a minimum, maximum or default was left out.
    lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());

    const auto port = [&](uint32_t i) { return lilv_plugin_get_port_by_index(p, i); };
    const auto symbol = [&](uint32_t i) {
        return std::string(lilv_node_as_string(lilv_port_get_symbol(p, port(i))));
    };
    const auto is = [&](uint32_t i, const char *cls) {
        return lilv_port_is_a(p, port(i), World::get().uri(cls));
    };
    // The first three ports are the same for both bundles: MIDI events arrive at port 0 and audio
    // leaves through ports 1 and 2. Parameters start after them.
    EXPECT_TRUE(is(0, LV2_ATOM__AtomPort) && is(0, LV2_CORE__InputPort));
    EXPECT_TRUE(lilv_port_supports_event(p, port(0), World::get().uri(LV2_MIDI__MidiEvent)));
    for (uint32_t i : {1u, 2u}) EXPECT_TRUE(is(i, LV2_CORE__AudioPort) && is(i, LV2_CORE__OutputPort));

    for (const auto &param : zq->params()) {
        // Parameters keep the library's order behind the leading ports. With first_param at 3, the
        // parameter with index 1 is port 4.
        const uint32_t i = torvu::lv2::PortLayout::first_param + param.index;
        LilvNode *n = lilv_port_get_name(p, port(i));
        EXPECT_EQ(lilv_node_as_string(n), param.name) << "port " << i;
        lilv_node_free(n);
        // The plain symbol can be expected because no parameter name here collides with another
        // port's. When names do collide the generator has to pick a different symbol, which
        // HostileNamesStillGiveTurtleThatLilvReads covers.
        EXPECT_EQ(symbol(i), torvu::lv2::port_symbol(param.name));
        EXPECT_TRUE(is(i, LV2_CORE__ControlPort) && is(i, LV2_CORE__InputPort));
        EXPECT_EQ(defs[i], param.reset) << param.name;
        // The range stays 0 to 1 as long as the reset value lies inside it. A reset value outside
        // would widen the range, so a plugin with such a parameter cannot be added to bundle_cases
        // without changing these two checks.
        EXPECT_EQ(mins[i], 0.0f);
        EXPECT_EQ(maxs[i], 1.0f);
    }
    for (const auto &mod : zq->mods()) {
        // Mods follow the parameters and carry a mod_ prefix, so a mod and a parameter of the same
        // name get different symbols. Their default of 0 means no modulation is applied until the
        // host sets or connects the port.
        const uint32_t i = layout.first_mod() + mod.index;
        EXPECT_EQ(symbol(i), "mod_" + torvu::lv2::port_symbol(mod.name));
        EXPECT_EQ(defs[i], 0.0f);
    }
    // The control ports each bundle has besides the plugin's own. Hosts store settings by symbol,
    // so changing a symbol here would break saved sessions, and a changed default alters how a
    // newly added plugin sounds.
    struct Fixed {
        uint32_t index;
        const char *symbol;
        float def;
        bool output;
    };
    const Fixed fixed[] = {
        {layout.release(), "release", 5.0f, false},   {layout.bend_range(), "bend_range", 2.0f, false},
        {layout.level(), "level", 0.0f, false},       {layout.safety(), "safety_clip", 1.0f, false},
        {layout.voices_out(), "voices", 0.0f, true}, {layout.clipped_out(), "clipped", 0.0f, true},
    };
    for (const auto &f : fixed) {
        EXPECT_EQ(symbol(f.index), f.symbol);
        EXPECT_TRUE(is(f.index, LV2_CORE__ControlPort));
        EXPECT_EQ(is(f.index, f.output ? LV2_CORE__OutputPort : LV2_CORE__InputPort), true) << f.symbol;
        EXPECT_EQ(defs[f.index], f.def) << f.symbol;
    }
    // The safety port is a switch. Without the toggled property a host would be free to show it as
    // a continuous knob.
    EXPECT_EQ(port_string(p, port(layout.safety()), LV2_CORE__portProperty), LV2_CORE__toggled);
    if (c.audio_in) {
        EXPECT_EQ(symbol(layout.input()), "audio_in");
        EXPECT_TRUE(is(layout.input(), LV2_CORE__AudioPort) && is(layout.input(), LV2_CORE__InputPort));
    }
}

// The bundle's version is the project's: its minor and patch numbers, as
// lilv reads them.
TEST_P(BundleTest, CarriesTheProjectVersion) {
    const LilvPlugin *p = World::get().plugin(GetParam().uri);
    ASSERT_NE(p, nullptr);
    // Yields -1 when the predicate has no value, several values or one that is not an integer. No
    // version number is negative, so each of these fails the comparison instead of passing as 0.
    const auto number = [&](const char *pred) {
        LilvNodes *v = lilv_plugin_get_value(p, World::get().uri(pred));
        const int n = v && lilv_nodes_size(v) == 1 && lilv_node_is_int(lilv_nodes_get_first(v))
                          ? lilv_node_as_int(lilv_nodes_get_first(v))
                          : -1;
        lilv_nodes_free(v);
        return n;
    };
    EXPECT_EQ(number(LV2_CORE__minorVersion), TORVU_VERSION_MINOR);
    EXPECT_EQ(number(LV2_CORE__microVersion), TORVU_VERSION_PATCH);
}

TEST_P(BundleTest, InstantiatesWithMapAndNotWithout) {
    // The third argument, left at its default here, decides whether the host offers the URID map.
    // Success must also be silent, hence the check that nothing was logged.
    Instance with(GetParam().uri, 48000.0);
    EXPECT_TRUE(with.ok());
    EXPECT_TRUE(with.features().messages().empty());
    // Without a map there is no log either (its messages need URIDs): the
    // reason goes to stderr.
    Instance without(GetParam().uri, 48000.0, false);
    EXPECT_FALSE(without.ok());
}

TEST_P(BundleTest, RefusesSampleRatesOutOfRange) {
    // Zero, a negative rate, one just under 1000, one far too high, and NaN. NaN needs its own
    // entry because every ordered comparison with it is false, so a check of the form rate < low
    // || rate > high would let it through.
    for (double rate : {0.0, -48000.0, 999.0, 1e7, double(NAN)}) {
        Instance i(GetParam().uri, rate);
        EXPECT_FALSE(i.ok()) << rate;
        // Exactly one message: the refusal has to give its reason to the host's log, and only
        // once.
        EXPECT_EQ(i.features().messages().size(), 1u) << rate;
    }
}

// The suffix comes from the row number: row 0 is osc, any later row is template. A third row in
// bundle_cases needs a name of its own here, since GoogleTest rejects duplicate test names.
INSTANTIATE_TEST_SUITE_P(Lv2, BundleTest, ::testing::ValuesIn(bundle_cases),
                         [](const auto &info) { return std::string(info.index ? "template" : "osc"); });

TEST(Lv2Bundles, TheBundleFolderHoldsBothPluginsAndNothingElse) {
    const LilvPlugins *all = lilv_world_get_all_plugins(World::get().world());
    std::vector<std::string> uris;
    LILV_FOREACH (plugins, it, all) uris.push_back(lilv_node_as_uri(lilv_plugin_get_uri(lilv_plugins_get(all, it))));
    // Sorting frees the comparison from the order in which lilv lists plugins. The expected list
    // must itself be in sorted order, so osc_uri has to come before template_uri.
    std::sort(uris.begin(), uris.end());
    EXPECT_EQ(uris, (std::vector<std::string>{osc_uri, template_uri}));
}

// A copy of the bundle whose zq library is missing, or cut short as a
// failed copy leaves it: instantiate must fail and name the file (not find
// another copy on a search path, nor map the cut library, which would
// bring the host down with SIGBUS).
TEST(Lv2Bundles, TheBridgeLoadsTheLibraryOfItsOwnBundleOnlyAndWhole) {
    struct Case {
        const char *label;
        size_t library_bytes;  // 0: left out
        const char *message;   // what the host's log gets besides the path
    };
    // The first 3000 bytes keep the ELF header at the start of the file but lose later contents.
    // The loader is thus expected to notice a segment that reaches past the end of the file, and
    // to say so.
    const Case cases[] = {
        {"missing", 0, "no such file"},
        {"truncated", 3000, "truncated: segment "},
    };
    namespace fs = std::filesystem;
    const fs::path src = fs::path(TORVU_LV2_DIR) / "torvu_test_template_1.lv2";
    const std::string library = "torvu_test_template_1_0xfb2dc1ba.so";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        zqhost_test::ScratchDir dir;
        const fs::path dst = dir.path() / "torvu_test_template_1.lv2";
        fs::create_directories(dst);
        // Everything except the zq library is copied, so the bridge and the Turtle are intact and
        // the library is the only thing that can make instantiation fail.
        for (const auto &e : fs::directory_iterator(src))
            if (e.path().filename() != library) fs::copy(e.path(), dst / e.path().filename());
        if (c.library_bytes > 0) {
            const std::string whole = zqhost_test::read_file(src / library);
            // Guards the case itself: if the library ever shrank to 3000 bytes or less, the copy
            // would be whole and nothing would be truncated.
            ASSERT_GT(whole.size(), c.library_bytes);
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the bridge looks at the file.
            std::ofstream(dst / library, std::ios::binary).write(whole.data(), std::streamsize(c.library_bytes));
        }
        // A world of its own, not the shared one: the installed bundle has the same URI, and a
        // lookup there would find that one instead of the copy.
        LilvWorld *w = lilv_world_new();
        // The trailing slash is required. lilv resolves the files of a bundle relative to this
        // URI, and without the slash the last path component would be dropped.
        LilvNode *b = lilv_new_file_uri(w, nullptr, (dst.string() + "/").c_str());
        lilv_world_load_bundle(w, b);
        LilvNode *u = lilv_new_uri(w, template_uri);
        const LilvPlugin *p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(w), u);
        ASSERT_NE(p, nullptr);
        HostFeatures features;
        auto f = features.list();
        LilvInstance *inst = lilv_plugin_instantiate(p, 48000.0, f.data());
        EXPECT_EQ(inst, nullptr);
        if (inst) lilv_instance_free(inst);
        ASSERT_EQ(features.messages().size(), 1u);
        const std::string &m = features.messages()[0];
        // The full path inside the scratch folder shows that the bridge looked in its own bundle.
        // The bare file name would also match a search elsewhere.
        EXPECT_NE(m.find(dst.string() + "/" + library), std::string::npos) << m;
        EXPECT_NE(m.find(c.message), std::string::npos) << m;
        // Nodes belong to the world they were made in, so they are freed before it.
        lilv_node_free(u);
        lilv_node_free(b);
        lilv_world_free(w);
    }
}

// A copy of a bundle, changed as each case says, played by its bridge as
// a host loads it (dlopen, lv2_descriptor, instantiate with the bundle's
// folder). A library that is not the plugin the bundle's Turtle describes
// would be played through the wrong ports: instantiate refuses it and says
// which plugin each side is.
TEST(Lv2Bundles, TheBridgeRefusesALibraryThatIsNotItsBundlesPlugin) {
    namespace fs = std::filesystem;
    const fs::path osc_lib = TORVU_OSC_VOICE_1B_PATH, template_lib = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH;
    // Changes the first occurrence only. The whole file is read into t before the stream below
    // truncates it. Text that is not found counts as a failure, so a change in the generator's
    // formatting cannot quietly turn a case into an unchanged bundle.
    const auto replace_text = [](const fs::path &file, const std::string &from, const std::string &to) {
        std::ifstream in(file);
        std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = t.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in " << file;
        t.replace(at, from.size(), to);
        std::ofstream(file, std::ios::trunc) << t;
    };
    // The edit runs on a fresh copy of the bundle. Each string in refused_with must occur
    // somewhere in the one logged message, in any order.
    struct Case {
        const char *label, *bundle;
        std::function<void(const fs::path &dir)> edit;
        std::vector<std::string> refused_with;  // empty: it instantiates, without a word
    };
    // The first two cases are accepted: an edited default leaves names, symbols and port count
    // alone, so the ports still line up. The swapped libraries are stored under the file name the
    // bridge expects, so they are found and then refused for what they contain.
    const Case cases[] = {
        {"unchanged", "torvu_osc_voice_1b", [](const fs::path &) {}, {}},
        {"a_default_edited", "torvu_test_template_1",
         [&](const fs::path &d) { replace_text(d / "torvu_test_template_1.ttl", "lv2:default 5.0", "lv2:default 7.0"); },
         {}},
        {"template_library_in_the_osc_bundle", "torvu_osc_voice_1b",
         [&](const fs::path &d) { fs::copy_file(template_lib, d / osc_lib.filename(), fs::copy_options::overwrite_existing); },
         {"\"voice osc 1b\"", "\"test_template_1\"", "torvu_osc_voice_1b.ttl", "port 3 is \"amp\""}},
        {"osc_library_in_the_template_bundle", "torvu_test_template_1",
         [&](const fs::path &d) { fs::copy_file(osc_lib, d / template_lib.filename(), fs::copy_options::overwrite_existing); },
         {"\"voice osc 1b\"", "\"test_template_1\"", "8 parameters", "port 3 is \"freq_2\""}},
        {"a_port_renamed_in_the_turtle", "torvu_osc_voice_1b",
         [&](const fs::path &d) { replace_text(d / "torvu_osc_voice_1b.ttl", "lv2:name \"cutoff\"", "lv2:name \"cut\""); },
         {"\"cutoff\" (cutoff) in the library and \"cut\" (cutoff) in the Turtle"}},
        {"a_port_dropped_from_the_turtle", "torvu_test_template_1",
         [&](const fs::path &d) {
             // Ends the plugin's statement just before its audio input port and hangs the rest of
             // that block on the unrelated subject <x>. The plugin is left with 11 ports while the
             // library calls for 12.
             replace_text(d / "torvu_test_template_1.ttl", " , [\n        a lv2:InputPort , lv2:AudioPort", " .\n<x> <y> [\n");
         },
         {"has 12 ports and the Turtle 11"}},
        {"no_manifest", "torvu_osc_voice_1b", [](const fs::path &d) { fs::remove(d / "manifest.ttl"); },
         {"cannot read", "manifest.ttl"}},
        {"manifest_names_no_file", "torvu_osc_voice_1b",
         [&](const fs::path &d) { replace_text(d / "manifest.ttl", "rdfs:seeAlso <torvu_osc_voice_1b.ttl>", "rdfs:seeAlso <../x.ttl>"); },
         {"names no file of the bundle"}},
        {"ports_unreadable", "torvu_osc_voice_1b",
         [&](const fs::path &d) { replace_text(d / "torvu_osc_voice_1b.ttl", "lv2:index 4 ;", "lv2:index 3 ;"); },
         {"cannot read the ports of", "port index 3 is repeated"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        zqhost_test::ScratchDir scratch;
        const fs::path src = fs::path(TORVU_LV2_DIR) / (std::string(c.bundle) + ".lv2");
        const fs::path dir = scratch.path() / (std::string(c.bundle) + ".lv2");
        fs::create_directories(dir);
        for (const auto &e : fs::directory_iterator(src)) fs::copy_file(e.path(), dir / e.path().filename());
        c.edit(dir);
        // A path with a slash keeps dlopen off the search path, so the bridge of this very copy is
        // loaded. RTLD_NOW resolves its functions at once, and an unresolved one fails here
        // instead of in the middle of a call.
        void *dl = dlopen((dir / (std::string(c.bundle) + "_lv2.so")).c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(dl, nullptr) << dlerror();
        const auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(dl, "lv2_descriptor"));
        ASSERT_NE(entry, nullptr);
        const LV2_Descriptor *d = entry(0);
        HostFeatures features;
        auto f = features.list();
        // LV2 passes the bundle folder with a trailing separator, so a plugin can append a file
        // name directly.
        LV2_Handle h = d->instantiate(d, 48000.0, (dir.string() + "/").c_str(), f.data());
        if (c.refused_with.empty()) {
            EXPECT_NE(h, nullptr);
            EXPECT_TRUE(features.messages().empty()) << features.messages()[0];
        } else {
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(features.messages().size(), 1u);
            // The count check above does not stop the test, so an empty log is replaced by an
            // empty list of wanted strings. Otherwise messages()[0] would read past the end.
            for (const auto &want : features.messages().empty() ? std::vector<std::string>{} : c.refused_with)
                EXPECT_NE(features.messages()[0].find(want), std::string::npos)
                    << "no '" << want << "' in: " << features.messages()[0];
        }
        // Cleanup runs before dlclose because its code lives in the library that dlclose may
        // unmap.
        if (h) d->cleanup(h);
        dlclose(dl);
    }
}

// --- the generator's pieces ---

TEST(TurtleGenerator, SymbolsAreValidAndNamesEscaped) {
    struct Case {
        std::string in, symbol, literal;
    };
    const Case cases[] = {
        {"freq_2", "freq_2", "\"freq_2\""},
        {"2nd osc", "_2nd_osc", "\"2nd osc\""},
        {"", "_", "\"\""},
        {"a\"b\\c", "a_b_c", "\"a\\\"b\\\\c\""},
        {"line\nbreak\t", "line_break_", "\"line\\u000Abreak\\u0009\""},
        {"caf\xc3\xa9", "caf__", "\"caf\xc3\xa9\""},
        {"bad\xff utf8\xc3", "bad__utf8_", "\"bad\\uFFFD utf8\\uFFFD\""},
        {"\xed\xa0\x80", "___", "\"\\uFFFD\\uFFFD\\uFFFD\""},  // a surrogate is not UTF-8
    };
    for (const auto &c : cases) {
        EXPECT_EQ(torvu::lv2::port_symbol(c.in), c.symbol) << c.in;
        EXPECT_EQ(torvu::lv2::turtle_string(c.in), c.literal) << c.in;
    }
    // Symbols are capped at 64 characters, however long the name.
    EXPECT_EQ(torvu::lv2::port_symbol(std::string(300, 'x')).size(), 64u);
}

TEST(TurtleGenerator, NumbersReadBackAsTheSameFloat) {
    for (float v : {0.0f, 1.0f, -3.0f, 0.5f, 0.1f, 1e-7f, 3.4e38f, -0.0f, 1.17549435e-38f}) {
        const std::string s = torvu::lv2::turtle_number(v);
        // Turtle reads a number with neither point nor exponent as an integer, so 1.0f must not be
        // written as a bare 1.
        EXPECT_NE(s.find_first_of(".e"), std::string::npos) << s;
        EXPECT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
    }
    // Turtle's number syntax has no form for NaN or infinity, so the generator throws instead of
    // writing text that a parser would reject.
    EXPECT_THROW(torvu::lv2::turtle_number(NAN), std::runtime_error);
    EXPECT_THROW(torvu::lv2::turtle_number(INFINITY), std::runtime_error);
}

TEST(TurtleGenerator, HostileNamesStillGiveTurtleThatLilvReads) {
    torvu::lv2::BundleDescription d;
    d.uri = "urn:torvu:lv2:odd";
    d.binary = "odd_lv2.so";
    d.plugin_ttl = "odd.ttl";
    d.id = "odd\"id";
    d.name = "quote \" back \\ newline \n bad \xfe";
    d.author = "}> . <evil";
    // Names that collide with each other and with the fixed ports.
    d.params = {{0, "level", 0.25f}, {1, "level", 2.0f}, {2, "a b", -0.5f}, {3, "a_b", 0.0f}};
    // With the prefix both mods ask for mod_level, just as "a b" and "a_b" above both reduce to
    // a_b.
    d.mods = {{0, "level"}, {1, "level"}};
    d.audio_in = true;
    zqhost_test::ScratchDir dir;
    const auto bundle = dir.path() / "odd.lv2";
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle / "manifest.ttl") << torvu::lv2::manifest_ttl(d);
    std::ofstream(bundle / "odd.ttl") << torvu::lv2::plugin_ttl(d);

    // serdi parses the file strictly on its own before lilv sees it. Its error output has to be
    // empty as well, so a complaint that leaves the exit code at 0 still fails.
    const auto serdi = zqhost_test::run_program(SERDI_PATH, {"-i", "turtle", "-o", "ntriples",
                                                             (bundle / "odd.ttl").string()});
    EXPECT_EQ(serdi.exit_code, 0) << serdi.err;
    EXPECT_EQ(serdi.err, "");

    LilvWorld *w = lilv_world_new();
    LilvNode *b = lilv_new_file_uri(w, nullptr, (bundle.string() + "/").c_str());
    lilv_world_load_bundle(w, b);
    LilvNode *u = lilv_new_uri(w, d.uri.c_str());
    const LilvPlugin *p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(w), u);
    ASSERT_NE(p, nullptr);
    LilvNode *name = lilv_plugin_get_name(p);
    // The quote, backslash and newline come back unchanged. The byte FE is not valid UTF-8 and
    // returns as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(std::string(lilv_node_as_string(name)), "quote \" back \\ newline \n bad \xef\xbf\xbd");
    lilv_node_free(name);
    const torvu::lv2::PortLayout layout{4, 2, true};
    ASSERT_EQ(lilv_plugin_get_num_ports(p), layout.count());
    std::set<std::string> symbols;
    for (uint32_t i = 0; i < layout.count(); ++i)
        symbols.insert(lilv_node_as_string(lilv_port_get_symbol(p, lilv_plugin_get_port_by_index(p, i))));
    // The set drops duplicates, so its size equals the port count only if no two ports share a
    // symbol.
    EXPECT_EQ(symbols.size(), layout.count()) << "symbols are unique";
    EXPECT_TRUE(lilv_plugin_verify(p));
    // A reset value outside 0 ... 1 widens the range to hold it.
    std::vector<float> mins(layout.count()), maxs(layout.count()), defs(layout.count());
    lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
    // Parameter 1 sits at port 3 + 1 = 4, and its reset value of 2 raises the maximum. Parameter 2
    // at port 5 lowers the minimum to -0.5.
    EXPECT_EQ(maxs[4], 2.0f);
    EXPECT_EQ(defs[4], 2.0f);
    EXPECT_EQ(mins[5], -0.5f);
    const auto sym = [&](uint32_t i) {
        return std::string(lilv_node_as_string(lilv_port_get_symbol(p, lilv_plugin_get_port_by_index(p, i))));
    };
    // The fixed port keeps its symbol and the parameters called "level" have to give way, so a
    // plugin's naming cannot move the symbol a host uses for the output level.
    EXPECT_EQ(sym(layout.level()), "level");
    lilv_node_free(u);
    lilv_node_free(b);
    lilv_world_free(w);
}

// The bridge reads back the ports the generator writes, whatever the names
// hold: Turtle punctuation, comment marks and port keywords inside a name
// are part of the string.
TEST(TurtleGenerator, ReadsBackThePortsItWrites) {
    torvu::lv2::BundleDescription d;
    d.uri = "urn:torvu:lv2:odd";
    d.plugin_ttl = "odd.ttl";
    d.binary = "odd_lv2.so";
    d.name = "odd ] ; . # \"x\"";
    d.author = "someone";
    d.params = {{0, "a ] , [ lv2:index 0 ;", 0.5f}, {1, "# lv2:port [", 0.0f}, {2, "level", 2.0f},
                {3, "tab\there \\ \"q\" .", 1.0f}};
    d.mods = {{0, "lv2:symbol \"midi_in\""}};
    for (bool audio_in : {false, true}) {
        d.audio_in = audio_in;
        // The text goes straight from writer to reader, without files or lilv. The bridge depends
        // on this agreement when it compares a library with its Turtle.
        const auto back = torvu::lv2::read_plugin_ttl(torvu::lv2::plugin_ttl(d));
        EXPECT_EQ(back.ports, torvu::lv2::port_names(d));
        EXPECT_EQ(back.ports.size(), (torvu::lv2::PortLayout{4, 1, audio_in}.count()));
        // The reader returns names as literals, still quoted and escaped, so the expected value
        // goes through turtle_string too.
        EXPECT_EQ(back.name, torvu::lv2::turtle_string(d.name));
    }
    EXPECT_EQ(torvu::lv2::manifest_see_also(torvu::lv2::manifest_ttl(d), d.uri), "odd.ttl");
    // A manifest that does not describe the URI asked for gives an empty string, not an exception.
    EXPECT_EQ(torvu::lv2::manifest_see_also(torvu::lv2::manifest_ttl(d), "urn:torvu:lv2:other"), "");
    // Full IRIs read as the prefixed names do.
    const auto full = torvu::lv2::read_plugin_ttl(
        "<urn:x> <http://usefulinc.com/ns/doap#name> \"x\" ; <http://lv2plug.in/ns/lv2core#port> [\n"
        "  <http://lv2plug.in/ns/lv2core#index> 0 ; <http://lv2plug.in/ns/lv2core#symbol> \"s\" ;\n"
        "  <http://lv2plug.in/ns/lv2core#name> \"n\" ] .\n");
    EXPECT_EQ(full.name, "\"x\"");
    EXPECT_EQ(full.ports, (std::vector<torvu::lv2::PortName>{{"s", "\"n\""}}));
    // In turn: no port at all, a block that is never closed, indices that start at 1, a port
    // without a symbol, a string without its end, and a negative index. All must throw, so that no
    // partial port list is returned.
    for (const char *bad : {"<urn:x> doap:name \"x\" .", "<urn:x> lv2:port [ lv2:index 0 ; lv2:symbol \"s\" .",
                            "<urn:x> lv2:port [ lv2:index 1 ; lv2:symbol \"s\" ; lv2:name \"n\" ] .",
                            "<urn:x> lv2:port [ lv2:index 0 ; lv2:name \"n\" ] .",
                            "<urn:x> lv2:port [ lv2:index 0 ; lv2:symbol \"s ; lv2:name \"n\" ] .",
                            "<urn:x> lv2:port [ lv2:index -1 ; lv2:symbol \"s\" ; lv2:name \"n\" ] ."})
        EXPECT_THROW(torvu::lv2::read_plugin_ttl(bad), std::runtime_error) << bad;
}

TEST(TurtleGenerator, ProgramRefusesBadArgumentsAndKeepsOldFiles) {
    zqhost_test::ScratchDir dir;
    const std::string lib = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, out = dir.path().string();
    // Stands for the output of an earlier run. The failing calls below must leave it as it is.
    std::ofstream(dir.file("manifest.ttl")) << "old";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char *message;
    };
    // The arguments are library, output folder, base name, bridge file, then optionally URI and
    // version. Exit code 2 means bad arguments, 3 a library that cannot be loaded, and 1 a failed
    // write. A sixth argument is taken as the version, so "extra" draws the version message there
    // and the usage text only as a seventh.
    const Case cases[] = {
        {{}, 2, "usage"},
        {{lib, out, "x"}, 2, "usage"},
        {{lib, out, "a/b", "x_lv2.so"}, 2, "plain file names"},
        {{lib, out, "..", "x_lv2.so"}, 2, "plain file names"},
        {{lib, out, "x", "../x_lv2.so"}, 2, "plain file names"},
        {{lib, out, "odd name", "x_lv2.so"}, 2, "letters, digits"},
        {{dir.file("none.so"), out, "x", "x_lv2.so"}, 3, "no such file"},
        {{dir.file("manifest.ttl"), out, "x", "x_lv2.so"}, 3, "not a loadable"},
        {{lib, dir.file("no_such_dir"), "x", "x_lv2.so"}, 1, "cannot write"},
        {{lib, out, "x", "x_lv2.so", "no scheme"}, 2, "URI must"},
        {{lib, out, "x", "x_lv2.so", "urn:a>b"}, 2, "URI must"},
        {{lib, out, "x", "x_lv2.so", "urn:x", "extra"}, 2, "version must"},
        {{lib, out, "x", "x_lv2.so", "urn:x", "2"}, 2, "version must"},
        {{lib, out, "x", "x_lv2.so", "urn:x", "2."}, 2, "version must"},
        {{lib, out, "x", "x_lv2.so", "urn:x", "-2.0"}, 2, "version must"},
        {{lib, out, "x", "x_lv2.so", "urn:x", "2.0.1"}, 2, "version must"},
        {{lib, out, "x", "x_lv2.so", "urn:x", "2.0", "extra"}, 2, "usage"},
    };
    for (const auto &c : cases) {
        const auto r = zqhost_test::run_program(ZQ_LV2_TTL_PATH, c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(zqhost_test::read_file(dir.file("manifest.ttl")), "old");
    // The listing shows that no refused call left an x.ttl or temporary file behind.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"manifest.ttl"});
    // The same folder with valid arguments: the old manifest is now replaced, and URI and version
    // may be left out.
    const auto ok = zqhost_test::run_program(ZQ_LV2_TTL_PATH, {lib, out, "x", "x_lv2.so"});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_NE(zqhost_test::read_file(dir.file("manifest.ttl")).find("<x_lv2.so>"), std::string::npos);
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"manifest.ttl", "x.ttl"}));
}

TEST(TurtleGenerator, UsableUris) {
    // A usable URI has a scheme that starts with a letter and goes on with letters, digits, plus,
    // minus or dot, then a colon and at least one more character. Spaces, control characters,
    // non-ASCII bytes and the characters Turtle forbids between angle brackets are refused, since
    // the URI is written there as it stands.
    const struct {
        const char *uri;
        bool usable;
    } cases[] = {
        {"urn:torvu:lv2:torvu_osc_voice_1b", true},
        {"https://example.org/plugins/sine#1", true},
        {"x-my+scheme.v2:a", true},
        {"", false},
        {"urn", false},
        {"urn:", false},
        {":rest", false},
        {"1urn:x", false},
        {"ur_n:x", false},
        {"urn:a b", false},
        {"urn:a\tb", false},
        {"urn:caf\xc3\xa9", false},
        {"urn:a<b", false},
        {"urn:a>b", false},
        {"urn:a\"b", false},
        {"urn:a{b", false},
        {"urn:a}b", false},
        {"urn:a|b", false},
        {"urn:a^b", false},
        {"urn:a`b", false},
        {"urn:a\\b", false},
    };
    for (const auto &c : cases) EXPECT_EQ(torvu::lv2::usable_uri(c.uri), c.usable) << c.uri;
}

TEST(TurtleGenerator, ProgramWritesTheGivenUri) {
    zqhost_test::ScratchDir dir;
    const std::string lib = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, out = dir.path().string();
    const std::string uri = "https://example.org/zq/my_voice";
    const auto r = zqhost_test::run_program(ZQ_LV2_TTL_PATH, {lib, out, "my_voice", "my_voice_lv2.so", uri});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Both files must use the given URI: lilv finds the plugin through the manifest and then looks
    // up the same subject in the second file. The default base must not remain in either, or part
    // of the data would describe another plugin.
    for (const char *f : {"manifest.ttl", "my_voice.ttl"}) {
        const auto text = zqhost_test::read_file(dir.file(f));
        EXPECT_NE(text.find("<" + uri + ">"), std::string::npos) << f << ":\n" << text;
        EXPECT_EQ(text.find(torvu::lv2::uri_base), std::string::npos) << f << ":\n" << text;
    }
}

// The answers have to agree with audio_in in bundle_cases, because that flag decides whether the
// audio input port is expected.
TEST(TurtleGenerator, FindsWhichPluginsReadTheirInput) {
    EXPECT_FALSE(torvu::lv2::reads_input(torvu::host::Plugin::load(TORVU_OSC_VOICE_1B_PATH)));
    EXPECT_TRUE(torvu::lv2::reads_input(torvu::host::Plugin::load(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH)));
}

}  // namespace
