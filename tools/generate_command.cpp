// korvel-profile generate: a synthetic profile of a bulk-synchronous program.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "command.h"
#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"

namespace korvel_tool {
namespace {

struct GenerateOptions {
  korvel_package::SyntheticProfileOptions synthetic;
  std::string output = "-";
};

std::optional<Failure> run_generate(const GenerateOptions& options) {
  const auto report = korvel_package::generate_profile(options.synthetic);
  auto written = korvel_package::write_profile_file(report, options.output);
  if (!written.ok()) return Failure{kUsageOrInputError, std::move(written.error)};
  finish_with({});
}

}  // namespace

Subcommand add_generate_command(CLI::App& app) {
  auto options = std::make_shared<GenerateOptions>();
  CLI::App* command = app.add_subcommand("generate", "Write a synthetic profile of a bulk-synchronous program.");
  command->add_option("--tiles", options->synthetic.tile_count, "Number of tiles (default 1472)");
  command->add_option("--supersteps", options->synthetic.superstep_count, "Number of supersteps (default 400)");
  command->add_option("--seed", options->synthetic.seed, "Random seed (default 1)");
  command->add_option("--slow-kernel", options->synthetic.slowed_kernel,
                      "Make every step of this kernel take --slow-percent of its cycles");
  command->add_option("--slow-percent", options->synthetic.slowed_percent,
                      "Percent of its usual cycles that --slow-kernel takes (default 100)");
  command->add_option("--add-kernel", options->synthetic.added_kernel,
                      "End every superstep of every tile with one step of this new kernel");
  command->add_option("--add-kernel-cycles", options->synthetic.added_kernel_cycles,
                      "Typical cycles of the --add-kernel step (default 3000)");
  command->add_option("-o,--output", options->output, "Output file; - (default) writes standard output");
  return {command, [options] { return run_generate(*options); }};
}

}  // namespace korvel_tool
