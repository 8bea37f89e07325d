// The quoting of common/command_line.h, read back by the parsers it is
// written for: a POSIX shell for shell_word, the Windows command-line
// parser for windows_command_line.
#include <common/command_line.h>

#include "run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <shellapi.h>
#include <windows.h>
#endif

namespace {

// Arguments that each break a naive quoting.
const std::vector<std::string> kArgs = {
    "plain",
    "",
    "two words",
    "tab\there",
    "new\nline",
    "quote\"inside",
    "\"",
    "trailing\\",
    "two trailing\\\\",
    "backslash then quote\\\"",
    "C:\\Program Files\\zq\\",
    "\\\\server\\share",
    "it's",
    "'",
    "$HOME ${x}",
    "`date`",
    "a;b|c&d",
    "*?[a]",
    "#comment",
    "~",
    "~/zq",
    "(x)<y>",
    "--only=render.writes_all,render.no_overrun",
};

}  // namespace

#if defined(_WIN32)

TEST(CommandLine, WindowsParserGivesEveryArgumentBack) {
    // CommandLineToArgvW reads the first word by rules of its own, as a program name in which a
    // backslash escapes nothing. A program name therefore goes first, and the arguments under test
    // follow it.
    std::vector<std::string> argv{"Z:\\some dir\\prog.exe"};
    argv.insert(argv.end(), kArgs.begin(), kArgs.end());
    const std::string line = torvu::host::windows_command_line(argv);
    const std::wstring wide(line.begin(), line.end());  // the arguments are ASCII
    int n = 0;
    LPWSTR *parsed = CommandLineToArgvW(wide.c_str(), &n);
    ASSERT_NE(parsed, nullptr);
    // Must stop the test on a mismatch, as the loop indexes parsed by the size of argv.
    ASSERT_EQ(static_cast<size_t>(n), argv.size()) << line;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::wstring w(parsed[i]);
        EXPECT_EQ(std::string(w.begin(), w.end()), argv[i]) << "argument " << i << " of " << line;
    }
    // The array and its strings are one block, freed by one call.
    LocalFree(parsed);
}

#else

TEST(CommandLine, ShellGivesEveryWordBack) {
    // printf repeats its format for each argument and ends each with a NUL. No argument can
    // contain a NUL, so words with newlines and empty words come back intact.
    std::string script = "printf '%s\\0'";
    for (const auto &a : kArgs) script += " " + torvu::host::shell_word(a);
    const zqhost_test::ProgramResult r = zqhost_test::run_program("/bin/sh", {"-c", script});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> words;
    // An empty word has its NUL right at the start, so it adds an empty string and is not skipped.
    for (size_t at = 0, nul; (nul = r.out.find('\0', at)) != std::string::npos; at = nul + 1)
        words.push_back(r.out.substr(at, nul - at));
    EXPECT_EQ(words, kArgs) << script;
}

TEST(CommandLine, ShellWordLeavesPlainWordsAlone) {
    EXPECT_EQ(torvu::host::shell_word("/usr/lib/zq-plugin/torvu_osc_voice_1b.so"),
              "/usr/lib/zq-plugin/torvu_osc_voice_1b.so");
    // Nothing can be escaped inside single quotes, so the quoting is closed, a quote is added as
    // \' and the quoting is opened again.
    EXPECT_EQ(torvu::host::shell_word("it's"), "'it'\\''s'");
    // Without the quotes an empty word would vanish from the command.
    EXPECT_EQ(torvu::host::shell_word(""), "''");
}

#endif
