#include "query_options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <set>
#include <string_view>

#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"
#include "options.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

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

void add_query_options(CLI::App& command, QueryOptions& options) {
  command.add_option("--query", options.query_file, "Query file (JSON, members below); options override its members")
      ->type_name("FILE");
  using korvel_profile::kGroupByWords, korvel_profile::kSortByWords, korvel_profile::kStepKindWords;
  command.add_option("--group-by", options.group_by,
                   choices(kGroupByWords, static_cast<std::size_t>(korvel_profile::Query{}.group_by)))
      ->type_name("WORD");
  command.add_option("--sort-by", options.sort_by,
                   choices(kSortByWords, static_cast<std::size_t>(korvel_profile::Query{}.sort_by)))
      ->type_name("WORD");
  command.add_option("--kind", options.kind, "Only steps of this kind: " + korvel_profile::word_list(kStepKindWords))
      ->type_name("WORD");
  command.add_option("--kernel", options.kernel, "Only steps of this kernel, exactly (\"\" for steps without one)")
      ->type_name("TEXT");
  command.add_option("--operation-contains", options.operation_contains, "Only operations containing TEXT")
      ->type_name("TEXT");
  // One value per use: a repeatable option must not swallow PROFILE after it.
  command.add_option("--tile", options.tiles, "Only this physical tile; repeat for several")
      ->type_name("N")
      ->allow_extra_args(false);
  command.add_option("--phase", options.phases, "Only this phase, any epoch; repeat for several")
      ->type_name("N")
      ->allow_extra_args(false);
  command.add_option("--metadata", options.metadata,
                   "Only steps with metadata NAME, or NAME=VALUE; repeat for several, all must match")
      ->type_name("NAME[=VALUE]")
      ->allow_extra_args(false);
  command.add_option("--metadata-key", options.metadata_key, "The metadata name that --group-by metadata uses")
      ->type_name("NAME");
  add_number_option(command, "--at-offset", options.at_offset,
                    "Only steps running at this offset, in cycles after the origin (default: any time)");
  add_number_option(command, "--limit", options.limit, "Show at most N groups (default: all)");
  add_number_option(command, "--samples,--sample-limit", options.samples,
                    "Also list the N longest matching samples (default 0)");
}

std::optional<Failure> apply_options(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  const auto given = [&](const char* name) { return command.count(name) > 0; };
  // --group-by, --sort-by, --kind: one word of the setting's list.
  const auto word = [&](const char* option, const std::string& text, auto parse, const auto& words,
                        auto& out) -> std::optional<Failure> {
    if (!given(option)) return std::nullopt;
    const auto value = parse(text);
    if (!value) {
      return usage(fmt::format("{}: expected one of {}, got \"{}\"", option, korvel_profile::word_list(words),
                               printable(text)));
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

  // --tile and --phase: repeatable 32-bit numbers, replacing the file's set.
  const auto numbers = [&](const char* option, const std::vector<std::string>& texts,
                           std::set<std::uint32_t>& out) -> std::optional<Failure> {
    if (!given(option)) return std::nullopt;
    out.clear();
    for (const auto& text : texts) {
      std::uint64_t value = 0;
      if (auto failure = read_number(option, text, kMax32, value)) return failure;
      out.insert(static_cast<std::uint32_t>(value));
    }
    return std::nullopt;
  };
  if (auto failure = numbers("--tile", options.tiles, query.tiles)) return failure;
  if (auto failure = numbers("--phase", options.phases, query.phases)) return failure;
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
  std::uint64_t value = 0;
  if (given("--at-offset")) {
    if (auto failure = read_number("--at-offset", options.at_offset, kMax64, value)) return failure;
    query.at_offset = value;
  }
  if (given("--limit")) {
    if (auto failure = read_number("--limit", options.limit, kMax64, value)) return failure;
    query.limit = value;
  }
  if (given("--samples")) {
    if (auto failure = read_number("--samples", options.samples, kMax64, value)) return failure;
    query.sample_limit = value;
  }
  return std::nullopt;
}

std::optional<Failure> build_query(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  if (command.count("--query") > 0 && options.query_file.empty()) return usage("--query: expected a file name, got \"\"");
  if (!options.query_file.empty()) {
    auto loaded = korvel_profile::read_query_file(options.query_file);
    if (!loaded.ok()) return Failure{kUsageOrInputError, input_error_message(options.query_file, std::move(loaded.error))};
    query = std::move(*loaded.value);
  }
  return apply_options(command, options, query);
}

}  // namespace korvel_tool
