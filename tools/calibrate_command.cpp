// korvel-profile calibrate: a kernel calibration database from profiles of one build.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/profile/calibration.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

struct CalibrateOptions {
  std::vector<std::string> profiles;
  std::string target;
  std::string build_id;
  std::string format = "table";
};

std::optional<Failure> run_calibrate(const CalibrateOptions& options) {
  std::vector<korvel_package::ProfileReport> reports(options.profiles.size());
  for (std::size_t i = 0; i < options.profiles.size(); ++i) {
    if (auto failure = load_profile(options.profiles[i], reports[i])) return failure;
  }
  auto result = korvel_profile::calibrate_profiles(reports, options.target, options.build_id);
  if (!result.ok()) return Failure{kCalibrationFailed, std::move(result.error)};
  finish_with(options.format == "json" ? calibration_json(*result.value)
                                       : calibration_table(*result.value));
}

}  // namespace

Subcommand add_calibrate_command(CLI::App& app) {
  auto options = std::make_shared<CalibrateOptions>();
  CLI::App* command = app.add_subcommand("calibrate", "Build a kernel calibration database from profiles of one build.");
  command->add_option("PROFILE", options->profiles, "Profile files (JSON) of the same build");
  command->add_option("--target", options->target, "Name of the target the calibration applies to")->required();
  command->add_option("--build-id", options->build_id, "Identifier of the profiled build")->required();
  command->add_option("--format", options->format, "table (default) or json")
      ->check(CLI::IsMember({"table", "json"}));
  return {command, [options] { return run_calibrate(*options); }};
}

}  // namespace korvel_tool
