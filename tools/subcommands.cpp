// korvel-profile's subcommands, in the order the command lists them. A new
// subcommand is one add_*_command function (declared in command.h) and one
// line here.
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "serve_command.h"

namespace korvel_tool {
namespace {

using AddSubcommand = Subcommand (*)(CLI::App&);

constexpr AddSubcommand kSubcommands[] = {
    add_query_command, add_calibrate_command, add_generate_command, add_diff_command, add_calibration_command,
    add_timeline_command, add_export_command, add_report_command, add_pack_command, add_unpack_command,
};

}  // namespace

std::vector<Subcommand> add_subcommands(CLI::App& app, const std::vector<std::string>& command_line) {
  std::vector<Subcommand> subcommands;
  for (const AddSubcommand add : kSubcommands) subcommands.push_back(add(app));
  // The server runs in a program of its own, korvel-profile-serve: only it
  // loads the HTTP library, which every other subcommand would pay for at start.
  subcommands.push_back(add_serve_command(app, [&command_line](const ServeOptions&) -> std::optional<Failure> {
    return run_server_program(command_line);
  }));
  return subcommands;
}

}  // namespace korvel_tool
