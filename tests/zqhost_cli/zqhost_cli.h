// What the zqhost tests share: where the program and the libraries are, and
// running zqhost with arguments.
#pragma once

#include "run_program.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zqhost_test {

inline const std::string zqhost = ZQHOST_PATH;
inline const std::string osc_path = TORVU_OSC_VOICE_1B_PATH;
inline const std::string template_path = TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH;

// One of the two plugins, as a test parameter.
struct PluginCase {
    const char *label;
    const std::string *path;
};
inline void PrintTo(const PluginCase &c, std::ostream *os) { *os << c.label; }
inline const PluginCase plugin_cases[] = {{"osc_voice_1b", &osc_path},
                                          {"test_template_1", &template_path}};
inline std::string plugin_case_name(const ::testing::TestParamInfo<PluginCase> &info) {
    return info.param.label;
}

inline ProgramResult zq(const std::vector<std::string> &args) { return run_program(zqhost, args); }

// The subcommands built into this zqhost, from the names of its command sources.
inline std::vector<std::string> built_commands() {
    std::vector<std::string> out;
    std::stringstream list(ZQHOST_COMMANDS);
    for (std::string c; std::getline(list, c, ',');)
        if (!c.empty()) out.push_back(c);
    return out;
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// For failure messages: what the program said.
inline std::string said(const ProgramResult &r) {
    return "exit " + std::to_string(r.exit_code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

}  // namespace zqhost_test
