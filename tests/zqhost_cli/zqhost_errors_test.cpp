// What zqhost says when it cannot do what it was asked: every command that
// takes a library reports the same load errors with exit status 3 (validate
// reports a library that loads but breaks the entry-point contract as failed
// checks, exit 1); usage errors exit 2; --help works on every command.
#include "zqhost_cli.h"

#include <fstream>
#include <regex>

namespace zqhost_test {
namespace {

#if defined(_WIN32)
const char *const library_suffix = ".dll";
#else
const char *const library_suffix = ".so";
#endif

// Arguments a command needs besides the library, so that only the library
// can be what is wrong.
std::vector<std::string> args_for(const std::string &command, const std::string &lib,
                                  const ScratchDir &dir) {
    std::vector<std::string> a{command, lib};
    if (command == "render") a.insert(a.end(), {"-o", dir.file("out.wav")});
    if (command == "batch") a.insert(a.end(), {"--notes", "60", "-o", dir.file("out")});
    if (command == "bench") a.insert(a.end(), {"--seconds", "0.01"});
    return a;
}

bool has_render() {
    for (const auto &c : built_commands())
        if (c == "render") return ZQHOST_RENDER_BUILT;
    return false;
}

// Every command that loads a library (manifest reads a batch's folder only).
std::vector<std::string> library_commands() {
    std::vector<std::string> out;
    for (const auto &c : built_commands())
        if ((c != "render" || has_render()) && c != "manifest") out.push_back(c);
    return out;
}

// The first `bytes` bytes of the library at `from`, in `dir`.
std::string truncated_copy(const ScratchDir &dir, const std::string &from, uint64_t bytes) {
    const std::string whole = read_file(from);
    const std::string p = dir.file(std::string("cut_short") + library_suffix);
    std::ofstream(p, std::ios::binary).write(whole.data(), std::streamsize(std::min<uint64_t>(bytes, whole.size())));
    return p;
}

struct LoadCase {
    const char *label;
    std::string (*make)(const ScratchDir &dir);  // the path to give zqhost
    const char *message;                         // what stderr must say
    // For a file that loads as a shared library but is no usable plugin,
    // what `validate` names in the check it fails (it reports a broken
    // contract rather than refusing the file); null where validate cannot
    // load the file either.
    const char *validate_names = nullptr;
};

const LoadCase load_cases[] = {
    {"missing_file", [](const ScratchDir &d) { return d.file(std::string("absent") + library_suffix); },
     "no such file"},
    {"text_file",
     [](const ScratchDir &d) {
         const std::string p = d.file(std::string("notes") + library_suffix);
         std::ofstream(p) << "this is a text file, not a library\n";
         return p;
     },
     "not a loadable shared library"},
    // The other platform's kind of library, named as such.
    {"other_platform_library",
     [](const ScratchDir &d) {
         const std::string p = d.file(std::string("elsewhere") + library_suffix);
#if defined(_WIN32)
         std::ofstream(p, std::ios::binary) << "\x7f" "ELF" << std::string(60, '\0');
#else
         std::ofstream(p, std::ios::binary) << "MZ" << std::string(62, '\0');
#endif
         return p;
     },
#if defined(_WIN32)
     "it is a Linux library"},
#else
     "it is a Windows library: give it to zqhost.exe"},
#endif
    // A library cut short, as a failed copy or download leaves it: refused
    // before the loader maps it (a page mapped beyond the end of a file
    // faults when it is read).
    {"truncated_library",
     [](const ScratchDir &d) { return truncated_copy(d, osc_path, 3000); },
#if defined(_WIN32)
     "truncated: section 0 (.text) ends at byte ", nullptr},
#else
     "truncated: segment ", nullptr},
#endif
    {"truncated_library_half",
     [](const ScratchDir &d) {
         return truncated_copy(d, template_path, std::filesystem::file_size(template_path) / 2);
     },
     "truncated: ", nullptr},
    {"folder",
     [](const ScratchDir &d) {
         const std::string p = d.file(std::string("folder") + library_suffix);
         std::filesystem::create_directory(p);
         return p;
     },
     "no such file"},
    {"no_entry_point", [](const ScratchDir &) { return std::string(ZQHOST_NO_ENTRY_PATH); },
     "does not export zq_plugin_init", "zq_plugin_init"},
    {"entry_returns_null", [](const ScratchDir &) { return std::string(ZQHOST_NULL_ENTRY_PATH); },
     "zq_plugin_init(0) returned null", "zq_plugin_init"},
    {"required_slot_null", [](const ScratchDir &) { return std::string(ZQHOST_MISSING_SLOT_PATH); },
     "required slot(s) null: " ZQHOST_MISSING_SLOT_NAME, ZQHOST_MISSING_SLOT_NAME},
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.label; }

class LoadErrors : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadErrors, EveryCommandSaysWhyAndExits3) {
    const LoadCase &c = GetParam();
    for (const auto &command : library_commands()) {
        SCOPED_TRACE(command);
        ScratchDir dir;
        const std::string lib = c.make(dir);
        const ProgramResult r = zq(args_for(command, lib, dir));
        if (command == "validate" && c.validate_names) {
            EXPECT_EQ(r.exit_code, 1) << said(r);
            EXPECT_NE(r.out.find("FAIL"), std::string::npos) << said(r);
            EXPECT_NE(r.out.find(c.validate_names), std::string::npos) << said(r);
            continue;
        }
        EXPECT_EQ(r.exit_code, 3) << said(r);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << said(r);
        EXPECT_NE(r.err.find(lib), std::string::npos) << "names the file\n" << said(r);
        EXPECT_EQ(r.out, "") << "nothing on stdout when nothing was loaded";
        if (command == "render") EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
        if (command == "batch") EXPECT_FALSE(std::filesystem::exists(dir.file("out")));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoadErrors, ::testing::ValuesIn(load_cases),
                         [](const auto &info) { return std::string(info.param.label); });

// A name the plugin does not have is a usage error, and the message lists
// the names it does have.
TEST(UnknownNames, RenderNamesWhatThePluginHas) {
    if (!has_render()) GTEST_SKIP() << "render is not part of this build";
    struct Case {
        const char *option, *value, *listed;
    } cases[] = {{"--param", "no_such_param=1", "cutoff"}, {"--mod", "no_such_mod=1", "detune"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.option);
        ScratchDir dir;
        const ProgramResult r = zq({"render", osc_path, "-o", dir.file("out.wav"), c.option, c.value});
        EXPECT_EQ(r.exit_code, 2) << said(r);
        EXPECT_NE(r.err.find(std::string(c.value).substr(0, std::string(c.value).find('='))),
                  std::string::npos)
            << said(r);
        EXPECT_NE(r.err.find(c.listed), std::string::npos) << said(r);
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.wav")));
    }
}

TEST(Usage, BadCommandLinesExit2) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate", osc_path},
        {"info"},
        {"info", osc_path, "--bogus"},
        {"info", osc_path, template_path},
        {"bench", osc_path, "--block", "0"},
        {"bench", osc_path, "--block", "many"},
        {"bench", osc_path, "--rate", "-48000"},
        {"bench", osc_path, "--seconds", "0"},
        {"bench", osc_path, "--threads", "0"},
        {"bench", osc_path, "--rate", "nan"},
        {"bench", osc_path, "--seconds", "nan"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ProgramResult r = zq(args);
        EXPECT_EQ(r.exit_code, 2) << said(r);
        EXPECT_NE(r.err, "") << said(r);
    }
}

// Every command's --help exits 0 and shows at least one example command line
// for that command (a command left out of this build only says so).
TEST(Help, EveryCommandHasExamples) {
    std::vector<std::string> commands = built_commands();
    ASSERT_FALSE(commands.empty());
    commands.push_back("");  // zqhost --help itself
    for (const auto &command : commands) {
        SCOPED_TRACE(command.empty() ? "zqhost" : command);
        const ProgramResult r = command.empty() ? zq({"--help"}) : zq({command, "--help"});
        EXPECT_EQ(r.exit_code, 0) << said(r);
        if (command == "render" && !has_render()) continue;  // only says it is not built
        const std::regex example("(^|\n)[ \t]+zqhost " + (command.empty() ? std::string("[a-z]+")
                                                                          : command) +
                                 " [^\n]+");
        EXPECT_TRUE(std::regex_search(r.out, example)) << said(r);
    }
}

// The libraries every --help names, in its examples and its LIB argument,
// are this platform's: .dll on Windows, .so elsewhere.
TEST(Help, NamesThisPlatformsLibraries) {
    std::vector<std::string> commands = built_commands();
    commands.push_back("");
    const std::regex library("[A-Za-z0-9_]+\\.(so|dll)\\b|\\(\\.(so|dll)[^)]*\\)");
    for (const auto &command : commands) {
        SCOPED_TRACE(command.empty() ? "zqhost" : command);
        const ProgramResult r = command.empty() ? zq({"--help"}) : zq({command, "--help"});
        ASSERT_EQ(r.exit_code, 0) << said(r);
        size_t named = 0;
        for (std::sregex_iterator it(r.out.begin(), r.out.end(), library), end; it != end; ++it, ++named) {
            const std::string found = it->str();
            EXPECT_NE(found.find(library_suffix), std::string::npos) << found << " in\n" << r.out;
            EXPECT_EQ(found.find(std::string(library_suffix) == ".dll" ? ".so" : ".dll"), std::string::npos)
                << found << " in\n" << r.out;
        }
        if (command == "render" && !has_render()) continue;
        if (command == "manifest") continue;  // reads a batch's folder, loads no library
        EXPECT_GT(named, 0u) << r.out;
    }
}

}  // namespace
}  // namespace zqhost_test
