// korvel-profile calibrate: a kernel calibration database from profiles of one build.
//
// Profiles are read --jobs at a time by the library's calibrate_files, each
// added to a partial calibration and dropped, so memory holds the profiles in
// flight rather than all of them.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/package/profile_file.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/calibration_partial.h"
#include "korvel/profile/calibration_store.h"
#include "options.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

struct CalibrateOptions {
  std::vector<std::string> profiles;
  std::string target;
  std::string build_id;
  std::string format = "table";
  bool format_given = false;
  std::string output;  // a store file; empty prints the database
  unsigned jobs = 0;   // 0: one per core
  bool wide = false;  // the table unfitted, with full texts
};

// Shows how far the reading got on stderr, when a person watches: after the
// first second and only on a terminal.
class CalibrateProgress {
 public:
  explicit CalibrateProgress(std::size_t files) : files_(files), enabled_(isatty(STDERR_FILENO) == 1) {}
  ~CalibrateProgress() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
  }
  std::function<void(std::uint64_t, std::uint64_t)> callback() {
    if (!enabled_) return {};
    return [this](std::uint64_t done, std::uint64_t total) {
      if (std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
      shown_ = true;
      const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
      std::fputs(fmt::format("\r\x1b[Kcalibrating {} profile{}: {:.0f}% of {} MB read", files_,
                             files_ == 1 ? "" : "s", percent, total / 1'000'000)
                     .c_str(),
                 stderr);
    };
  }

 private:
  std::size_t files_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The library's message for a calibration that failed, for the terminal: a
// reader's message names its file first, the others hold paths as given.
Failure calibration_failure(const std::vector<std::string>& profiles, std::string message) {
  if (message.starts_with(korvel_profile::kClockMismatchMessage)) return Failure{kCalibrationFailed, printable_lines(message)};
  for (const std::string& path : profiles) {
    const std::string source = path == "-" ? "<stdin>" : path;
    if (message.starts_with(source + ": ")) return Failure{kUsageOrInputError, input_error_message(path, std::move(message))};
  }
  return Failure{kUsageOrInputError, printable_lines(message)};
}

std::optional<Failure> run_calibrate(const CalibrateOptions& options) {
  if (options.profiles.empty()) return usage(std::string(korvel_profile::kNoProfilesMessage));
  const bool store = !options.output.empty();
  if (store && options.format_given) {
    warn("--format has no effect with -o: the store is always JSON");
  }
  CalibrateProgress progress(options.profiles.size());
  korvel_profile::FileCalibrationOptions calibration;
  calibration.jobs = options.jobs;
  calibration.fingerprint = store;
  if (!quiet()) calibration.progress = progress.callback();
  auto calibrated = korvel_profile::calibrate_files(options.profiles, calibration);
  if (!calibrated.ok()) return calibration_failure(options.profiles, std::move(calibrated.error));
  if (!store) {
    auto result = korvel_profile::finish_calibration(calibrated.value->partial, options.target, options.build_id);
    if (!result.ok()) return Failure{kCalibrationFailed, std::move(result.error)};
    finish_with(options.format == "json" ? calibration_json(*result.value)
                                           : calibration_table(*result.value, options.wide));
  }
  const korvel_profile::CalibrationStore calibrated_store{options.target, options.build_id,
                                                         std::move(calibrated.value->sources),
                                                         std::move(calibrated.value->partial)};
  return write_store_file(calibrated_store, options.output);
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
  // Not marked required for the parser, so that the message is the calibration's own.
  command->add_option("PROFILE", options->profiles, "REQUIRED: one or more profile files (JSON) of the same build")
      ->type_name("FILE");
  command->formatter(std::make_shared<RequiredProfilesUsage>());
  command->add_option("--target", options->target, "Name of the target the calibration applies to")->required();
  command->add_option("--build-id", options->build_id, "Identifier of the profiled build")->required();
  command->add_option("--format", options->format, "table (default) or json")
      ->check(CLI::IsMember({"table", "json"}))
      ->each([options](const std::string&) { options->format_given = true; });
  command->add_option("-o,--output", options->output,
                      "Write a calibration store (JSON) to this file instead of printing the database");
  add_whole_option(*command, "--jobs", 1, 1024, [options](std::uint64_t jobs) { options->jobs = static_cast<unsigned>(jobs); },
                   "Profiles read at a time, from 1 to 1024 (default: one per core)");
  command->add_flag("--wide", options->wide, "Show the table's full texts, without fitting 80 columns");
  return {command, [options] { return run_calibrate(*options); }};
}

}  // namespace korvel_tool
