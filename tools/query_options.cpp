#include "query_options.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "query_file.h"
#include "query_words.h"

namespace korvel_tool {

void add_query_options(CLI::App& command, QueryOptions& options) {
  command.add_option("--query", options.query_file, "Query file (JSON); options below override its fields");
  command.add_option("--group-by", options.group_by, "kind, kernel (default), operation, phase, tile or metadata");
  command.add_option("--sort-by", options.sort_by,
                     "phase_cycles (default), work_cycles, maximum_cycles, samples or name");
  command.add_option("--kind", options.kind, "Only steps of this kind: exchange, compute, synchronization, idle");
  command.add_option("--kernel", options.kernel, "Only steps of this kernel, exactly (\"\" for steps without one)");
  command.add_option("--operation-contains", options.operation_contains, "Only operations containing TEXT");
  command.add_option("--tile", options.tiles, "Only this physical tile (repeat for several)");
  command.add_option("--phase", options.phases, "Only this phase, any epoch (repeat for several)");
  command.add_option("--metadata", options.metadata,
                     "Only steps with metadata NAME, or NAME=VALUE (repeat; all must match)");
  command.add_option("--metadata-key", options.metadata_key, "The metadata name that --group-by metadata uses");
  command.add_option("--at-offset", options.at_offset, "Only steps running at this offset (cycles after the origin)");
  command.add_option("--limit", options.limit, "Show at most N groups");
  command.add_option("--samples", options.samples, "Also list the N longest matching samples");
}

std::optional<Failure> apply_options(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  const auto given = [&](const char* name) { return command.count(name) > 0; };
  if (given("--group-by")) {
    const auto value = parse_group_by(options.group_by);
    if (!value) return usage(fmt::format("--group-by: expected one of {}, got \"{}\"", kGroupByWords, options.group_by));
    query.group_by = *value;
  }
  if (given("--sort-by")) {
    const auto value = parse_sort_by(options.sort_by);
    if (!value) return usage(fmt::format("--sort-by: expected one of {}, got \"{}\"", kSortByWords, options.sort_by));
    query.sort_by = *value;
  }
  if (given("--kind")) {
    const auto value = parse_step_kind(options.kind);
    if (!value) return usage(fmt::format("--kind: expected one of {}, got \"{}\"", kStepKindWords, options.kind));
    query.kind = *value;
  }
  if (given("--kernel")) query.kernel = options.kernel;
  if (given("--operation-contains")) query.operation_contains = options.operation_contains;
  if (given("--metadata-key")) query.metadata_key = options.metadata_key;

  const auto number = [](const std::string& text, std::uint64_t max) { return parse_unsigned(text, max); };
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

std::optional<Failure> build_query(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query) {
  if (!options.query_file.empty()) {
    auto loaded = read_query_file(options.query_file);
    if (!loaded.ok()) return Failure{kUsageOrInputError, std::move(loaded.error)};
    query = std::move(*loaded.value);
  }
  return apply_options(command, options, query);
}

}  // namespace korvel_tool
