// korvel-profile pack: a profile as a packed file, which every later look
// opens in milliseconds instead of parsing the JSON again; and unpack, the
// JSON text of a profile (packed or not) back.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "korvel/package/packed_profile.h"
#include "korvel/package/profile_file.h"
#include "options.h"
#include "output/terminal_text.h"

namespace korvel_tool {
namespace {

struct PackOptions {
  std::string profile;
  std::string output;
};

// Reads the profile with progress on a terminal.
std::optional<Failure> read_columns(const PackOptions& options, korvel_package::ProfileColumns& columns) {
  {
    Activity doing("reading " + (options.profile == "-" ? std::string("standard input") : printable(options.profile)));
    // Progress on a terminal, once the read has taken a second.
    const bool show = isatty(STDERR_FILENO) == 1;
    const auto start = std::chrono::steady_clock::now();
    bool shown = false;
    korvel_package::ReadProgress progress;
    if (show) {
      progress = [&](std::size_t done, std::size_t total) {
        if (std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) return;
        shown = true;
        std::fputs(fmt::format("\r\x1b[Kpacking {}: {:.0f}% of {} MB", printable(options.profile),
                               total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total),
                               total / 1'000'000)
                       .c_str(),
                   stderr);
      };
    }
    auto read = korvel_package::read_profile_columns(options.profile, progress);
    if (shown) std::fputs("\r\x1b[K", stderr);
    if (!read.ok()) return Failure{kUsageOrInputError, input_error_message(options.profile, std::move(read.error))};
    columns = std::move(*read.value);
  }
  return std::nullopt;
}

std::optional<Failure> run_pack(const PackOptions& options) {
  if (options.output.empty()) return usage("pack: expected -o FILE, the packed file to write");
  if (options.output == "-" && isatty(STDOUT_FILENO) == 1) {
    return usage("pack: not writing a packed profile to a terminal; give -o FILE");
  }
  korvel_package::ProfileColumns columns;
  if (auto failure = read_columns(options, columns)) return failure;
  Activity doing("writing " + printable(options.output));
  const std::string target = options.output == "-" ? std::string("<stdout>") : options.output;
  if (auto failure = write_output_file(options.output, [&](std::FILE* file) -> std::optional<Failure> {
        auto written = korvel_package::write_packed_profile(columns, file, target);
        if (!written.ok()) return Failure{kUsageOrInputError, std::move(written.error)};
        return std::nullopt;
      })) {
    return failure;
  }
  finish_with({});
}

std::optional<Failure> run_unpack(const PackOptions& options) {
  if (options.output.empty()) return usage("unpack: expected -o FILE (or -o - for standard output)");
  korvel_package::ProfileColumns columns;
  if (auto failure = read_columns(options, columns)) return failure;
  korvel_package::ProfileReport report;
  {
    Activity doing("converting the profile");
    report = korvel_package::to_records(columns);
    columns = {};
  }
  Activity doing("writing " + printable(options.output));
  const std::string target = options.output == "-" ? std::string("<stdout>") : options.output;
  if (auto failure = write_output_file(options.output, [&](std::FILE* file) -> std::optional<Failure> {
        auto written = korvel_package::write_profile(report, file, target);
        if (!written.ok()) return Failure{kUsageOrInputError, std::move(written.error)};
        return std::nullopt;
      })) {
    return failure;
  }
  finish_with({});
}

}  // namespace

Subcommand add_unpack_command(CLI::App& app) {
  auto options = std::make_shared<PackOptions>();
  CLI::App* command = app.add_subcommand("unpack", "Write a profile (packed or JSON) as a JSON profile file.");
  command->add_option("profile", options->profile, "Profile to write as JSON; - reads standard input")
      ->required()
      ->type_name("PROFILE");
  command->add_option("-o,--output", options->output, "The JSON file to write; - writes standard output")
      ->required()
      ->type_name("FILE");
  return {command, [options] { return run_unpack(*options); }};
}

Subcommand add_pack_command(CLI::App& app) {
  auto options = std::make_shared<PackOptions>();
  CLI::App* command = app.add_subcommand(
      "pack", "Write a profile as a packed file, which every subcommand reads in a fraction of the time.");
  command->add_option("profile", options->profile, "Profile to pack (JSON or packed); - reads standard input")
      ->required()
      ->type_name("PROFILE");
  command->add_option("-o,--output", options->output, "The packed file to write")->required()->type_name("FILE");
  return {command, [options] { return run_pack(*options); }};
}

}  // namespace korvel_tool
