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
#include "help_text.h"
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
  std::string format;  // table, json or store; empty: store with -o, else table
  std::string output;  // empty: standard output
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
      if (std::chrono::steady_clock::now() - start_ < progress_delay()) return;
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
  // Written to a file, a calibration is most useful as a store that later
  // runs merge; -o alone has always meant that.
  const std::string format = !options.format.empty() ? options.format : options.output.empty() ? "table" : "store";
  const std::string output = options.output.empty() ? std::string("-") : options.output;
  const bool store = format == "store";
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
    const std::string text =
        format == "json" ? calibration_json(*result.value) : calibration_table(*result.value, options.wide);
    return write_output_file(output, [&](std::FILE* file) -> std::optional<Failure> {
      std::fwrite(text.data(), 1, text.size(), file);
      return std::nullopt;
    });
  }
  const korvel_profile::CalibrationStore calibrated_store{options.target, options.build_id,
                                                         std::move(calibrated.value->sources),
                                                         std::move(calibrated.value->partial)};
  return write_store_file(calibrated_store, output);
}

}  // namespace

Subcommand add_calibrate_command(CLI::App& app) {
  auto options = std::make_shared<CalibrateOptions>();
  CLI::App* command = app.add_subcommand("calibrate", "Build a kernel calibration database from profiles of one build.");
  // Not marked required for the parser, so that the message is the calibration's own.
  command->add_option("PROFILE", options->profiles, "One or more profile files of the same build (required)")
      ->type_name("FILE");
  command->add_option("--target", options->target, "Name of the target the calibration applies to")->required();
  command->add_option("--build-id", options->build_id, "Identifier of the profiled build")->required();
  command->add_option("--format", options->format,
                      "table, json (the database) or store (a calibration store, which calibration merge takes); "
                      "the default is table, or store with -o")
      ->check(CLI::IsMember({"table", "json", "store"}));
  add_output_option(*command, options->output, "Write to FILE instead of standard output");
  add_whole_option(*command, "--jobs", 1, 1024, [options](std::uint64_t jobs) { options->jobs = static_cast<unsigned>(jobs); },
                   "Profiles read at a time (default: one per core)");
  command->add_flag("--wide", options->wide, "Show the table's full texts, without fitting 80 columns");
  set_help(*command,
           {{{"korvel-profile calibrate run1.json run2.json --target demo --build-id 42",
              "The measurements of both runs as a table."},
             {"korvel-profile calibrate run1.json --target demo --build-id 42 -o day1.json",
              "A calibration store, which calibration merge combines with others."},
             {"korvel-profile calibrate runs/*.json --target demo --build-id 42 --format json --jobs 2",
              "The database as JSON, reading two profiles at a time."}},
            {exit_success(), {1, "the calibration failed: the profiles' clocks differ"}, exit_usage()},
            // PROFILE... is required, although the parser lets it be left out
            // so that the calibration reports it in its own words.
            "[OPTIONS] PROFILE..."});
  return {command, [options] { return run_calibrate(*options); }};
}

}  // namespace korvel_tool
