// korvel-profile generate: a synthetic profile of a bulk-synchronous program.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <memory>
#include <string>

#include "command.h"
#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"
#include "options.h"

namespace korvel_tool {
namespace {

struct GenerateOptions {
  std::string tiles, supersteps, seed;
  std::string output;
};

std::optional<Failure> run_generate(const CLI::App& command, const GenerateOptions& options) {
  korvel_package::SyntheticProfileOptions synthetic;
  std::uint64_t value = 0;
  if (command.count("--tiles") > 0) {
    if (auto failure = read_number("--tiles", options.tiles, kMax32, value)) return failure;
    synthetic.tile_count = static_cast<std::uint32_t>(value);
  }
  if (command.count("--supersteps") > 0) {
    if (auto failure = read_number("--supersteps", options.supersteps, kMax32, value)) return failure;
    synthetic.superstep_count = static_cast<std::uint32_t>(value);
  }
  if (command.count("--seed") > 0) {
    if (auto failure = read_number("--seed", options.seed, kMax64, value)) return failure;
    synthetic.seed = value;
  }
  // A full-size profile is hundreds of megabytes: not for a terminal unless asked.
  if (command.count("--output") == 0 && isatty(STDOUT_FILENO) == 1) {
    return usage("not writing a profile to a terminal; give -o FILE, or -o - for standard output");
  }
  if (command.count("--output") > 0 && options.output.empty()) return usage("--output: expected a file name, got \"\"");
  const auto report = korvel_package::generate_profile(synthetic);
  auto written = korvel_package::write_profile_file(report, options.output.empty() ? "-" : options.output);
  if (!written.ok()) return Failure{kUsageOrInputError, input_error_message(options.output, std::move(written.error))};
  finish_with({});
}

}  // namespace

Subcommand add_generate_command(CLI::App& app) {
  auto options = std::make_shared<GenerateOptions>();
  const korvel_package::SyntheticProfileOptions defaults;
  CLI::App* command = app.add_subcommand("generate", "Write a synthetic profile of a bulk-synchronous program.");
  add_number_option(*command, "--tiles", options->tiles,
                    "Number of tiles (default " + std::to_string(defaults.tile_count) + ")");
  add_number_option(*command, "--supersteps", options->supersteps,
                    "Number of supersteps (default " + std::to_string(defaults.superstep_count) + ")");
  add_number_option(*command, "--seed", options->seed, "Random seed (default " + std::to_string(defaults.seed) + ")");
  command
      ->add_option("-o,--output", options->output,
                   "Output file; - writes standard output (the default when it is not a terminal)")
      ->type_name("FILE");
  return {command, [command, options] { return run_generate(*command, *options); }};
}

}  // namespace korvel_tool
