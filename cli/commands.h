// The zqhost subcommands. Each *_command.cpp defines one subcommand and
// registers it with a static `command_registration`; main() adds every
// registered command to the app in the order of their `order` keys.
//
// When a subcommand runs it stores its exit status in `exit_code`: 0 ok,
// 1 a failure found, 2 a usage error, 3 a library or file that cannot be
// loaded. 4 is `render`'s when the plugin crashed (its signal handler exits
// with it).
#pragma once

namespace CLI {
class App;
}

namespace torvu::cli {

enum exit_status : int { exit_ok = 0, exit_failure = 1, exit_usage = 2, exit_load = 3, exit_crashed = 4 };

using command_adder = void (*)(CLI::App &app, int &exit_code);

// Registers a subcommand at static initialisation. Lower `order` comes
// first in --help (info 10, render 20, batch 25, manifest 27, validate 30,
// bench 40).
struct command_registration {
    command_registration(int order, command_adder add);
};

// Calls every registered adder, in order.
void add_registered_commands(CLI::App &app, int &exit_code);

}  // namespace torvu::cli
