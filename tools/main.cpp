// korvel-profile: query and calibrate recorded tile profiles from the terminal.
//
// Exit status: 0 success, 1 the calibration's own failure (or no measurement
// for a lookup), 2 bad usage or an unreadable or invalid file, 3 a group that
// diff or calibration diff finds grown above --fail-above. Results go to
// stdout, messages to stderr.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "command.h"

int main(int argc, char** argv) {
  CLI::App app{"Query and calibrate recorded execution profiles of many-tile processors."};
  app.name("korvel-profile");
  app.require_subcommand(1);
  app.set_version_flag("--version", "korvel-profile 0.1.0");

  // One line per subcommand, in the order `--help` lists them.
  const std::vector<korvel_tool::Subcommand> subcommands = {
      korvel_tool::add_query_command(app),
      korvel_tool::add_calibrate_command(app),
      korvel_tool::add_generate_command(app),
      korvel_tool::add_diff_command(app),
      korvel_tool::add_calibration_command(app),
      korvel_tool::add_timeline_command(app),
      korvel_tool::add_export_command(app),
      korvel_tool::add_report_command(app),
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : korvel_tool::kUsageOrInputError;
  }

  for (const auto& subcommand : subcommands) {
    if (!subcommand.app->parsed()) continue;
    if (auto failure = subcommand.run()) {
      std::fputs(fmt::format("korvel-profile: {}\n", failure->message).c_str(), stderr);
      return failure->status;
    }
    return 0;
  }
  return 0;
}
