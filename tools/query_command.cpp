// korvel-profile query: filter, group and summarise one profile.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"
#include "package/internal/decimal.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

// Options of `query` as given; each one given overrides the query file's field.
struct QueryOptions {
  std::string profile;
  std::string query_file;
  std::string group_by, sort_by, kind, kernel, operation_contains, metadata_key;
  std::vector<std::string> tiles, phases, metadata;
  std::string at_offset, limit, samples;
  std::string format = "table";
};

std::optional<Failure> apply_options(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  const auto given = [&](const char* name) { return command.count(name) > 0; };
  // --group-by, --sort-by, --kind: one word of the setting's list.
  const auto word = [&](const char* option, const std::string& text, auto parse, const auto& words,
                        auto& out) -> std::optional<Failure> {
    if (!given(option)) return std::nullopt;
    const auto value = parse(text);
    if (!value) {
      return usage(fmt::format("{}: expected one of {}, got \"{}\"", option, korvel_profile::word_list(words), text));
    }
    out = *value;
    return std::nullopt;
  };
  using namespace korvel_profile;
  if (auto failure = word("--group-by", options.group_by, parse_group_by, kGroupByWords, query.group_by)) return failure;
  if (auto failure = word("--sort-by", options.sort_by, parse_sort_by, kSortByWords, query.sort_by)) return failure;
  if (auto failure = word("--kind", options.kind, parse_step_kind, kStepKindWords, query.kind)) return failure;
  if (given("--kernel")) query.kernel = options.kernel;
  if (given("--operation-contains")) query.operation_contains = options.operation_contains;
  if (given("--metadata-key")) query.metadata_key = options.metadata_key;

  // Command-line numbers follow the strict readers' rules: plain digits, no
  // leading zero, at most `max`.
  const auto number = [](const std::string& text, std::uint64_t max) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    if (korvel_package::internal::parse_decimal(text, max, value) != korvel_package::internal::Decimal::ok) return std::nullopt;
    return value;
  };
  // --tile and --phase: repeatable 32-bit numbers, replacing the file's set.
  const auto numbers = [&](const char* option, const char* what, const std::vector<std::string>& texts,
                           std::set<std::uint32_t>& out) -> std::optional<Failure> {
    if (!given(option)) return std::nullopt;
    out.clear();
    for (const auto& text : texts) {
      const auto value = number(text, 0xFFFF'FFFFull);
      if (!value) return usage(fmt::format("{}: expected a {} number from 0 to 4294967295, got \"{}\"", option, what, text));
      out.insert(static_cast<std::uint32_t>(*value));
    }
    return std::nullopt;
  };
  if (auto failure = numbers("--tile", "tile", options.tiles, query.tiles)) return failure;
  if (auto failure = numbers("--phase", "phase", options.phases, query.phases)) return failure;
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
    auto loaded = korvel_profile::read_query_file(options.query_file);
    if (!loaded.ok()) return Failure{kUsageOrInputError, std::move(loaded.error)};
    query = std::move(*loaded.value);
  }
  if (auto failure = apply_options(command, options, query)) return failure;

  korvel_package::ProfileReport report;
  if (auto failure = load_profile(options.profile, report)) return failure;
  print_profile_warnings(report);
  const Activity doing("answering the query");
  const korvel_profile::QueryReport result = korvel_profile::query(report, query);
  if (options.format == "json") finish_with(query_report_json(result));
  if (options.format == "csv") finish_with(query_report_csv(result));
  finish_with(query_report_table(result, query));
}

// "a, b (default), c or d" for --help.
template <std::size_t N>
std::string choices(const std::array<std::string_view, N>& words, std::size_t default_index) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += words[i];
    if (i == default_index) text += " (default)";
  }
  return text;
}

}  // namespace

Subcommand add_query_command(CLI::App& app) {
  auto options = std::make_shared<QueryOptions>();
  CLI::App* command = app.add_subcommand("query", "Filter, group and summarise the samples of one profile.");
  command->add_option("PROFILE", options->profile, "Profile file (JSON); - reads standard input")->required();
  command->add_option("--query", options->query_file, "Query file (JSON); options below override its fields");
  using korvel_profile::kGroupByWords, korvel_profile::kSortByWords, korvel_profile::kStepKindWords;
  command->add_option("--group-by", options->group_by,
                      choices(kGroupByWords, static_cast<std::size_t>(korvel_profile::Query{}.group_by)));
  command->add_option("--sort-by", options->sort_by,
                      choices(kSortByWords, static_cast<std::size_t>(korvel_profile::Query{}.sort_by)));
  command->add_option("--kind", options->kind, "Only steps of this kind: " + korvel_profile::word_list(kStepKindWords));
  command->add_option("--kernel", options->kernel, "Only steps of this kernel, exactly (\"\" for steps without one)");
  command->add_option("--operation-contains", options->operation_contains, "Only operations containing TEXT");
  command->add_option("--tile", options->tiles, "Only this physical tile (repeat for several)");
  command->add_option("--phase", options->phases, "Only this phase, any epoch (repeat for several)");
  command->add_option("--metadata", options->metadata,
                    "Only steps with metadata NAME, or NAME=VALUE (repeat; all must match)");
  command->add_option("--metadata-key", options->metadata_key, "The metadata name that --group-by metadata uses");
  command->add_option("--at-offset", options->at_offset, "Only steps running at this offset (cycles after the origin)");
  command->add_option("--limit", options->limit, "Show at most N groups");
  command->add_option("--samples", options->samples, "Also list the N longest matching samples");
  command->add_option("--format", options->format, "table (default), json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}));
  return {command, [command, options] { return run_query(*command, *options); }};
}

}  // namespace korvel_tool
