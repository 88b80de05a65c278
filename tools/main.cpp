// korvel-profile: query and calibrate recorded tile profiles from the terminal.
//
// Exit status: 0 success, 1 the calibration's own failure, 2 bad usage or an
// unreadable or invalid file. Results go to stdout, messages to stderr.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/query_report.h"
#include "query_file.h"
#include "query_words.h"
#include "report_output.h"

namespace {

constexpr int kCalibrationFailed = 1;
constexpr int kUsageOrInputError = 2;

// An error the command reports on stderr before exiting with `status`.
struct Failure {
  int status;
  std::string message;
};

// Shows progress of a long load on stderr, only when a person watches it: after
// the first second and only when stderr is a terminal.
class LoadProgress {
 public:
  explicit LoadProgress(std::string name) : name_(std::move(name)), enabled_(isatty(STDERR_FILENO) == 1) {}
  ~LoadProgress() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
  }

  korvel_package::ReadProgress callback() {
    if (!enabled_) return {};
    return [this](std::size_t done, std::size_t total) {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      if (elapsed < std::chrono::seconds(1)) return;
      shown_ = true;
      const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
      std::fputs(fmt::format("\r\x1b[Kloading {}: {:.0f}% of {} MB", korvel_tool::printable(name_), percent,
                             total / 1'000'000)
                     .c_str(),
                 stderr);
    };
  }

 private:
  std::string name_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::optional<Failure> load_profile(const std::string& path, korvel_package::ProfileReport& report) {
  LoadProgress progress(path);
  auto loaded = korvel_package::read_profile_file(path, progress.callback());
  if (!loaded.ok()) return Failure{kUsageOrInputError, std::move(loaded.error)};
  report = std::move(*loaded.value);
  return std::nullopt;
}

// Writes the result and ends the process. A loaded profile can hold a
// gigabyte in millions of small allocations; the system takes them back far
// faster than freeing them one by one, so nothing is destroyed on this path.
[[noreturn]] void finish_with(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs(fmt::format("korvel-profile: cannot write the output: {}\n", std::strerror(errno)).c_str(), stderr);
    std::_Exit(kUsageOrInputError);
  }
  std::_Exit(0);
}

// Options of `query` as given; each one given overrides the query file's field.
struct QueryOptions {
  std::string profile;
  std::string query_file;
  std::string group_by, sort_by, kind, kernel, operation_contains, metadata_key;
  std::vector<std::string> tiles, phases, metadata;
  std::string at_offset, limit, samples;
  std::string format = "table";
};

std::optional<Failure> usage(std::string message) { return Failure{kUsageOrInputError, std::move(message)}; }

std::optional<Failure> apply_options(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  const auto given = [&](const char* name) { return command.count(name) > 0; };
  if (given("--group-by")) {
    const auto value = korvel_tool::parse_group_by(options.group_by);
    if (!value) return usage(fmt::format("--group-by: expected one of {}, got \"{}\"", korvel_tool::kGroupByWords, options.group_by));
    query.group_by = *value;
  }
  if (given("--sort-by")) {
    const auto value = korvel_tool::parse_sort_by(options.sort_by);
    if (!value) return usage(fmt::format("--sort-by: expected one of {}, got \"{}\"", korvel_tool::kSortByWords, options.sort_by));
    query.sort_by = *value;
  }
  if (given("--kind")) {
    const auto value = korvel_tool::parse_step_kind(options.kind);
    if (!value) return usage(fmt::format("--kind: expected one of {}, got \"{}\"", korvel_tool::kStepKindWords, options.kind));
    query.kind = *value;
  }
  if (given("--kernel")) query.kernel = options.kernel;
  if (given("--operation-contains")) query.operation_contains = options.operation_contains;
  if (given("--metadata-key")) query.metadata_key = options.metadata_key;

  const auto number = [](const std::string& text, std::uint64_t max) { return korvel_tool::parse_unsigned(text, max); };
  if (given("--tile")) {
    query.tiles.clear();
    for (const auto& text : options.tiles) {
      const auto value = number(text, 0xFFFF'FFFFull);
      if (!value) return usage(fmt::format("--tile: expected a tile number from 0 to 4294967295, got \"{}\"", text));
      query.tiles.insert(static_cast<std::uint32_t>(*value));
    }
  }
  if (given("--phase")) {
    query.phases.clear();
    for (const auto& text : options.phases) {
      const auto value = number(text, 0xFFFF'FFFFull);
      if (!value) return usage(fmt::format("--phase: expected a phase number from 0 to 4294967295, got \"{}\"", text));
      query.phases.insert(static_cast<std::uint32_t>(*value));
    }
  }
  if (given("--metadata")) {
    query.metadata.clear();
    for (const auto& text : options.metadata) {
      const auto equals = text.find('=');
      if (equals == std::string::npos) {
        query.metadata.push_back({text, std::nullopt});
      } else {
        query.metadata.push_back({text.substr(0, equals), text.substr(equals + 1)});
      }
    }
  }
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  if (given("--at-offset")) {
    const auto value = number(options.at_offset, kMax);
    if (!value) return usage(fmt::format("--at-offset: expected a number of cycles, got \"{}\"", options.at_offset));
    query.at_offset = *value;
  }
  if (given("--limit")) {
    const auto value = number(options.limit, kMax);
    if (!value) return usage(fmt::format("--limit: expected a number of groups, got \"{}\"", options.limit));
    query.limit = *value;
  }
  if (given("--samples")) {
    const auto value = number(options.samples, kMax);
    if (!value) return usage(fmt::format("--samples: expected a number of samples, got \"{}\"", options.samples));
    query.sample_limit = *value;
  }
  return std::nullopt;
}

std::optional<Failure> run_query(const CLI::App& command, const QueryOptions& options) {
  if (options.profile == "-" && options.query_file == "-") {
    return usage("the profile and the query file cannot both be read from standard input");
  }
  korvel_profile::Query query;
  if (!options.query_file.empty()) {
    auto loaded = korvel_tool::read_query_file(options.query_file);
    if (!loaded.ok()) return Failure{kUsageOrInputError, std::move(loaded.error)};
    query = std::move(*loaded.value);
  }
  if (auto failure = apply_options(command, options, query)) return failure;

  korvel_package::ProfileReport report;
  if (auto failure = load_profile(options.profile, report)) return failure;
  const korvel_profile::QueryReport result = korvel_profile::query(report, query);
  if (options.format == "json") finish_with(korvel_tool::query_report_json(result));
  if (options.format == "csv") finish_with(korvel_tool::query_report_csv(result));
  finish_with(korvel_tool::query_report_table(result, query));
}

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
  finish_with(options.format == "json" ? korvel_tool::calibration_json(*result.value)
                                       : korvel_tool::calibration_table(*result.value));
}

struct GenerateOptions {
  korvel_package::SyntheticProfileOptions synthetic;
  std::string output = "-";
};

std::optional<Failure> run_generate(const GenerateOptions& options) {
  const auto report = korvel_package::generate_profile(options.synthetic);
  std::string error = korvel_package::write_profile_file(report, options.output);
  if (!error.empty()) return Failure{kUsageOrInputError, std::move(error)};
  finish_with({});
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Query and calibrate recorded execution profiles of many-tile processors."};
  app.name("korvel-profile");
  app.require_subcommand(1);
  app.set_version_flag("--version", "korvel-profile 0.1.0");

  QueryOptions query_options;
  CLI::App* query = app.add_subcommand("query", "Filter, group and summarise the samples of one profile.");
  query->add_option("PROFILE", query_options.profile, "Profile file (JSON); - reads standard input")->required();
  query->add_option("--query", query_options.query_file, "Query file (JSON); options below override its fields");
  query->add_option("--group-by", query_options.group_by, "kind, kernel (default), operation, phase, tile or metadata");
  query->add_option("--sort-by", query_options.sort_by,
                    "phase_cycles (default), work_cycles, maximum_cycles, samples or name");
  query->add_option("--kind", query_options.kind, "Only steps of this kind: exchange, compute, synchronization, idle");
  query->add_option("--kernel", query_options.kernel, "Only steps of this kernel, exactly (\"\" for steps without one)");
  query->add_option("--operation-contains", query_options.operation_contains, "Only operations containing TEXT");
  query->add_option("--tile", query_options.tiles, "Only this physical tile (repeat for several)");
  query->add_option("--phase", query_options.phases, "Only this phase, any epoch (repeat for several)");
  query->add_option("--metadata", query_options.metadata,
                    "Only steps with metadata NAME, or NAME=VALUE (repeat; all must match)");
  query->add_option("--metadata-key", query_options.metadata_key, "The metadata name that --group-by metadata uses");
  query->add_option("--at-offset", query_options.at_offset, "Only steps running at this offset (cycles after the origin)");
  query->add_option("--limit", query_options.limit, "Show at most N groups");
  query->add_option("--samples", query_options.samples, "Also list the N longest matching samples");
  query->add_option("--format", query_options.format, "table (default), json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}));

  CalibrateOptions calibrate_options;
  CLI::App* calibrate = app.add_subcommand("calibrate", "Build a kernel calibration database from profiles of one build.");
  calibrate->add_option("PROFILE", calibrate_options.profiles, "Profile files (JSON) of the same build");
  calibrate->add_option("--target", calibrate_options.target, "Name of the target the calibration applies to")->required();
  calibrate->add_option("--build-id", calibrate_options.build_id, "Identifier of the profiled build")->required();
  calibrate->add_option("--format", calibrate_options.format, "table (default) or json")
      ->check(CLI::IsMember({"table", "json"}));

  GenerateOptions generate_options;
  CLI::App* generate = app.add_subcommand("generate", "Write a synthetic profile of a bulk-synchronous program.");
  generate->add_option("--tiles", generate_options.synthetic.tile_count, "Number of tiles (default 1472)");
  generate->add_option("--supersteps", generate_options.synthetic.superstep_count, "Number of supersteps (default 400)");
  generate->add_option("--seed", generate_options.synthetic.seed, "Random seed (default 1)");
  generate->add_option("-o,--output", generate_options.output, "Output file; - (default) writes standard output");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : kUsageOrInputError;
  }

  std::optional<Failure> failure;
  if (query->parsed()) {
    failure = run_query(*query, query_options);
  } else if (calibrate->parsed()) {
    failure = run_calibrate(calibrate_options);
  } else if (generate->parsed()) {
    failure = run_generate(generate_options);
  }
  if (failure) {
    std::fputs(fmt::format("korvel-profile: {}\n", failure->message).c_str(), stderr);
    return failure->status;
  }
  return 0;
}
