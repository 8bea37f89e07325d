// The zqhost subcommands. Each add_*_command registers one CLI11 subcommand
// on `app`; when the subcommand runs it stores its exit status in
// `exit_code`: 0 ok, 1 a failure found, 2 a usage error, 3 a library or file
// that cannot be loaded.
#pragma once

namespace CLI {
class App;
}

namespace torvu::cli {

enum exit_status : int { exit_ok = 0, exit_failure = 1, exit_usage = 2, exit_load = 3 };

void add_info_command(CLI::App &app, int &exit_code);
void add_render_command(CLI::App &app, int &exit_code);
void add_validate_command(CLI::App &app, int &exit_code);
void add_bench_command(CLI::App &app, int &exit_code);

}  // namespace torvu::cli
