// korvel-profile calibrate: a kernel calibration database from profiles of one build.
//
// Profiles are read --jobs at a time, each added to a partial calibration and
// dropped, so memory holds the profiles in flight rather than all of them.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calibration_store.h"
#include "command.h"
#include "korvel/package/profile_file.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/calibration_partial.h"
#include "options.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

struct CalibrateOptions {
  std::vector<std::string> profiles;
  std::string target;
  std::string build_id;
  std::string format = "table";
  std::string output;  // a store file; empty prints the database
  unsigned jobs = 0;   // 0: one per core
};

// What one worker gathered: its partial and, per profile it took, a failure.
struct Worker {
  korvel_profile::PartialCalibration partial;
  bool clocks_differ = false;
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
std::string clock_line(const std::vector<std::string>& profiles, const std::vector<std::uint64_t>& clocks) {
  std::string line = "clocks:";
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    line += fmt::format("{} {} {} Hz", i == 0 ? "" : ",", printable(profiles[i]), clocks[i]);
  }
  return line;
}

std::optional<Failure> run_calibrate(const CalibrateOptions& options) {
  warn_about_repeats(options.profiles);
  const std::size_t count = options.profiles.size();
  std::vector<std::uint64_t> clocks(count);
  const bool store = !options.output.empty();
  std::vector<std::optional<Failure>> failures(count);
  std::vector<CalibrationSource> sources(count);
  if (store) {
    for (const std::string& path : options.profiles) {
      if (path == "-") return usage("standard input cannot be a source of a store: its fingerprint needs a file");
    }
  }

  unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  if (jobs > count) jobs = static_cast<unsigned>(std::max<std::size_t>(count, 1));
  std::vector<Worker> workers(jobs);
  std::atomic<std::size_t> next{0};
  // Profiles after an unreadable one need not be read: the earliest failure is reported.
  std::atomic<std::size_t> first_failure{count};
  const auto failed = [&](std::size_t i, Failure failure) {
    failures[i] = std::move(failure);
    std::size_t seen = first_failure.load();
    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
    }
  };
  auto work = [&](Worker& worker) {
    for (std::size_t i = next++; i < count; i = next++) {
      if (i > first_failure.load()) continue;
      const std::string& path = options.profiles[i];
      if (store) {
        auto fingerprint = fingerprint_file(path);
        if (!fingerprint.ok()) {
          failed(i, Failure{kUsageOrInputError, std::move(fingerprint.error)});
          continue;
        }
        sources[i] = std::move(*fingerprint.value);
      }
      korvel_package::ProfileReport report;
      if (jobs == 1) {
        // One at a time: progress on a terminal is readable.
        if (auto failure = load_profile(path, report)) {
          failed(i, std::move(*failure));
          continue;
        }
      } else {
        auto loaded = korvel_package::read_profile_file(path);
        if (!loaded.ok()) {
          failed(i, Failure{kUsageOrInputError, std::move(loaded.error)});
          continue;
        }
        report = std::move(*loaded.value);
      }
      clocks[i] = report.clock_hz;
      if (!korvel_profile::add_profile(worker.partial, report).ok()) worker.clocks_differ = true;
    }
  };
  if (jobs == 1) {
    work(workers[0]);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    for (Worker& worker : workers) threads.emplace_back(work, std::ref(worker));
    for (std::thread& thread : threads) thread.join();
  }

  // The first unreadable profile in the order given, as when they were read in turn.
  for (auto& failure : failures) {
    if (failure) return std::move(failure);
  }
  korvel_profile::PartialCalibration partial;
  bool clocks_differ = false;
  for (Worker& worker : workers) {
    clocks_differ = clocks_differ || worker.clocks_differ || !korvel_profile::merge_partials(partial, worker.partial).ok();
  }
  if (clocks_differ) {
    return Failure{kCalibrationFailed,
                   std::string(korvel_profile::kClockMismatchMessage) + "\n" + clock_line(options.profiles, clocks)};
  }
  if (!store) {
    auto result = korvel_profile::finish_calibration(partial, options.target, options.build_id);
    if (!result.ok()) return Failure{kCalibrationFailed, std::move(result.error)};
    finish_with(options.format == "json" ? calibration_json(*result.value) : calibration_table(*result.value));
  }

  if (count == 0) return Failure{kCalibrationFailed, std::string(korvel_profile::kNoProfilesMessage)};
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (sources[j].fingerprint == sources[i].fingerprint) {
        return usage(fmt::format("{} and {} have the same contents (fingerprint {}); a profile may be counted only once",
                                 printable(sources[j].file), printable(sources[i].file), sources[i].fingerprint));
      }
    }
  }
  CalibrationStore calibration{options.target, options.build_id, std::move(sources), std::move(partial)};
  if (std::string error = write_calibration_store(calibration, options.output); !error.empty()) {
    return usage(std::move(error));
  }
  return std::nullopt;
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
  command->add_option("-o,--output", options->output,
                      "Write a calibration store (JSON) to this file instead of printing the database");
  command->add_option("--jobs", options->jobs, "Profiles read at a time (default: one per core)")
      ->check(CLI::Range(1u, 1024u));
  return {command, [options] { return run_calibrate(*options); }};
}

}  // namespace korvel_tool
