// korvel-profile calibrate: a kernel calibration database from profiles of one build.
#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/profile/calibration.h"
#include "options.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

struct CalibrateOptions {
  std::vector<std::string> profiles;
  std::string target;
  std::string build_id;
  std::string format = "table";
};

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code error;
  return std::filesystem::equivalent(a, b, error) && !error;
}

// A profile given twice is valid input but counts its samples twice.
void warn_about_repeats(const std::vector<std::string>& profiles) {
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (!same_file(profiles[j], profiles[i])) continue;
      warn(fmt::format("{} is given more than once; its samples count once per time given", printable(profiles[i])));
      break;
    }
  }
}

// Names each profile's clock under the calibration's own message.
std::string clock_line(const std::vector<std::string>& profiles,
                       const std::vector<korvel_package::ProfileReport>& reports) {
  std::string line = "clocks:";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    line += fmt::format("{} {} {} Hz", i == 0 ? "" : ",", printable(profiles[i]), reports[i].clock_hz);
  }
  return line;
}

std::optional<Failure> run_calibrate(const CalibrateOptions& options) {
  warn_about_repeats(options.profiles);
  std::vector<korvel_package::ProfileReport> reports(options.profiles.size());
  for (std::size_t i = 0; i < options.profiles.size(); ++i) {
    if (auto failure = load_profile(options.profiles[i], reports[i])) return failure;
  }
  auto result = korvel_profile::calibrate_profiles(reports, options.target, options.build_id);
  if (!result.ok()) {
    const bool clocks_differ = std::any_of(reports.begin(), reports.end(), [&](const auto& report) {
      return report.clock_hz != reports.front().clock_hz;
    });
    if (clocks_differ) result.error += "\n" + clock_line(options.profiles, reports);
    return Failure{kCalibrationFailed, std::move(result.error)};
  }
  finish_with(options.format == "json" ? calibration_json(*result.value)
                                       : calibration_table(*result.value));
}

// Shows PROFILE... as required in the usage line, although the parser lets
// it be left out so that the calibration can report that itself.
class RequiredProfilesUsage : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    std::string usage = CLI::Formatter::make_usage(app, std::move(name));
    if (const auto at = usage.find("[PROFILE...]"); at != std::string::npos) usage.replace(at, 12, "PROFILE...");
    return usage;
  }
};

}  // namespace

Subcommand add_calibrate_command(CLI::App& app) {
  auto options = std::make_shared<CalibrateOptions>();
  CLI::App* command = app.add_subcommand("calibrate", "Build a kernel calibration database from profiles of one build.");
  // Not marked required for the parser: no profile is the calibration's own
  // failure, with its own message and exit status.
  command->add_option("PROFILE", options->profiles, "REQUIRED: one or more profile files (JSON) of the same build")
      ->type_name("FILE");
  command->formatter(std::make_shared<RequiredProfilesUsage>());
  command->add_option("--target", options->target, "Name of the target the calibration applies to")->required();
  command->add_option("--build-id", options->build_id, "Identifier of the profiled build")->required();
  command->add_option("--format", options->format, "table (default) or json")
      ->check(CLI::IsMember({"table", "json"}));
  return {command, [options] { return run_calibrate(*options); }};
}

}  // namespace korvel_tool
