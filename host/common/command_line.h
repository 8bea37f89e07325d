// Arguments quoted into one command line: for CreateProcess, whose child
// splits its command line by the C runtime's rules, and for a POSIX shell,
// for commands that a report prints for a person to paste.
//
// Thread: any; the functions only read their arguments. Real-time: no
// (they allocate). Ownership: every result is a new string.
#pragma once

#include <string>
#include <vector>

namespace torvu::host {

// One argument quoted so that the C runtime's parser gives it back
// unchanged: always in double quotes, with the backslashes before a quote
// (or before the closing quote) doubled and the quote itself escaped.
inline std::string windows_arg(const std::string &a) {
    std::string q = "\"";
    size_t backslashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') q.append(2 * backslashes + 1, '\\');
        else q.append(backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(2 * backslashes, '\\');
    q += '"';
    return q;
}

// argv[0] and its arguments as one CreateProcess command line, each quoted
// by windows_arg and separated by single spaces.
inline std::string windows_command_line(const std::vector<std::string> &argv) {
    std::string cmd;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) cmd += ' ';
        cmd += windows_arg(argv[i]);
    }
    return cmd;
}

// One word for a POSIX shell: as it is when nothing in it is special to
// the shell, else in single quotes (a quote inside as '\''). Special are
// white space and newlines, quotes, escapes, expansions, separators,
// redirections, globs, a comment's '#', the home folder's '~' and bash's
// braces and history '!'.
inline std::string shell_word(const std::string &s) {
    if (!s.empty() && s.find_first_of(" \t\n'\"\\$`;&|<>()*?[]#~{}!") == std::string::npos) return s;
    std::string o = "'";
    for (char ch : s) o += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return o + "'";
}

}  // namespace torvu::host
