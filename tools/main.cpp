// korvel-profile: query and calibrate recorded tile profiles from the terminal.
//
// Exit status: 0 success, 1 the calibration's own failure, 2 bad usage or an
// unreadable or invalid file. Results go to stdout, messages to stderr.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "options.h"

int main(int argc, char** argv) {
  CLI::App app{"Query and calibrate recorded execution profiles of many-tile processors."};
  app.name("korvel-profile");
  app.require_subcommand(1);
  constexpr const char* kVersion = "korvel-profile 0.1.0";
  app.set_version_flag("--version", kVersion);

  // One line per subcommand, in the order `--help` lists them.
  const std::vector<korvel_tool::Subcommand> subcommands = {
      korvel_tool::add_query_command(app),
      korvel_tool::add_calibrate_command(app),
      korvel_tool::add_generate_command(app),
  };
  for (const auto& subcommand : subcommands) subcommand.app->set_version_flag("--version", kVersion);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version come here too, and CLI11 prints them.
    if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(error);
    std::fputs(fmt::format("korvel-profile: {}\n", korvel_tool::parse_error_message(error)).c_str(), stderr);
    return korvel_tool::kUsageOrInputError;
  }

  for (const auto& subcommand : subcommands) {
    if (!subcommand.app->parsed()) continue;
    if (auto failure = subcommand.run()) {
      // Every line of a message starts with the command's name.
      std::string message = failure->message;
      for (std::size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1)) {
        message.insert(at + 1, "korvel-profile: ");
      }
      std::fputs(fmt::format("korvel-profile: {}\n", message).c_str(), stderr);
      return failure->status;
    }
    return 0;
  }
  return 0;
}
