// korvel-profile query: filter, group and summarise one profile.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"
#include "options.h"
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
  std::string csv_table = "groups";
  std::string columns;
  bool wide = false;
};

// Each query-file member and the option that sets it, for --help.
constexpr std::array<std::array<std::string_view, 2>, 12> kMemberOptions = {{
    {"group_by", "--group-by"},
    {"sort_by", "--sort-by"},
    {"kind", "--kind"},
    {"kernel", "--kernel"},
    {"operation_contains", "--operation-contains"},
    {"tiles", "--tile, once per tile"},
    {"phases", "--phase, once per phase"},
    {"metadata", "--metadata NAME[=VALUE], once per filter"},
    {"metadata_key", "--metadata-key"},
    {"at_offset", "--at-offset"},
    {"limit", "--limit"},
    {"sample_limit", "--samples (or --sample-limit)"},
}};

std::string query_file_help() {
  std::string text =
      "\nQuery file: a JSON object whose members may each be left out or null; an option given\n"
      "overrides its member.\n";
  for (const auto& [member, option] : kMemberOptions) text += fmt::format("  {:<20}{}\n", member, option);
  return text;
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

// Settings that are valid but do not do what they seem to.
void warn_about(const korvel_profile::Query& query, const QueryOptions& options) {
  using korvel_profile::GroupBy;
  if (query.group_by == GroupBy::Metadata && !query.metadata_key) {
    warn("grouping by metadata without --metadata-key (or the query file's metadata_key) groups by the entry "
         "with the empty name: steps without one fall in one group \"(missing)\"");
  }
  if (query.group_by != GroupBy::Metadata && query.metadata_key) {
    warn(fmt::format("the metadata key \"{}\" is ignored: it applies only to --group-by metadata",
                     printable(*query.metadata_key)));
  }
  if (options.format == "csv" && options.csv_table == "groups" && query.sample_limit > 0) {
    warn("--format csv writes the group table only; use --csv-table samples for the listed samples");
  }
  if (options.format == "csv" && options.csv_table == "samples" && query.sample_limit == 0) {
    warn("--csv-table samples lists no sample: give --samples N");
  }
  if (options.format != "csv" && options.csv_table != "groups") warn("--csv-table applies only to --format csv");
  if (options.format != "table" && (options.wide || !options.columns.empty())) {
    warn("--columns and --wide apply only to the table; JSON and CSV have every field");
  }
}

std::optional<Failure> run_query(const CLI::App& command, const QueryOptions& options) {
  if (options.profile == "-" && options.query_file == "-") {
    return usage("the profile and the query file cannot both be read from standard input");
  }
  if (command.count("--query") > 0 && options.query_file.empty()) return usage("--query: expected a file name, got \"\"");
  TableLayout layout;
  layout.wide = options.wide;
  if (!options.columns.empty()) {
    if (options.wide) return usage("--columns and --wide cannot be given together");
    if (auto error = parse_group_columns(options.columns, layout.group_columns)) return usage("--columns: " + *error);
  } else if (command.count("--columns") > 0) {
    return usage("--columns: expected a comma-separated list of columns, got \"\"");
  }

  korvel_profile::Query query;
  if (!options.query_file.empty()) {
    auto loaded = korvel_profile::read_query_file(options.query_file);
    if (!loaded.ok()) return Failure{kUsageOrInputError, input_error_message(options.query_file, std::move(loaded.error))};
    query = std::move(*loaded.value);
  }
  if (auto failure = apply_options(command, options, query)) return failure;
  warn_about(query, options);

  korvel_package::ProfileReport report;
  if (auto failure = load_profile(options.profile, report)) return failure;
  const korvel_profile::QueryReport result = korvel_profile::query(report, query);
  TextOutput out{stdout, {}};
  if (options.format == "json") {
    write_query_report_json(out, result);
  } else if (options.format == "csv") {
    if (options.csv_table == "samples") {
      write_samples_csv(out, result);
    } else {
      write_groups_csv(out, result);
    }
  } else {
    write_query_report_table(out, result, query, layout);
  }
  out.flush();
  finish_with({});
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

// The --columns words, wrapped for --help, the default ones marked with *.
std::string columns_help() {
  std::string text = "\nTable columns for --columns (* shown by default):\n ";
  std::size_t line = 1;
  for (const auto& field : kGroupFields) {
    if (field.style == TableStyle::Hidden) continue;
    const bool shown = std::find(kDefaultGroupColumns.begin(), kDefaultGroupColumns.end(), field.key) !=
                       kDefaultGroupColumns.end();
    const std::string word = fmt::format(" {}{}", field.key, shown ? "*" : "");
    if (line + word.size() > 78) {
      text += "\n ";
      line = 1;
    }
    text += word;
    line += word.size();
  }
  return text + "\n";
}

}  // namespace

Subcommand add_query_command(CLI::App& app) {
  auto options = std::make_shared<QueryOptions>();
  CLI::App* command = app.add_subcommand("query", "Filter, group and summarise the samples of one profile.");
  command->add_option("PROFILE", options->profile, "Profile file (JSON); - reads standard input")
      ->type_name("FILE")
      ->required();
  command->add_option("--query", options->query_file, "Query file (JSON, members below); options override its members")
      ->type_name("FILE");
  using korvel_profile::kGroupByWords, korvel_profile::kSortByWords, korvel_profile::kStepKindWords;
  command
      ->add_option("--group-by", options->group_by,
                   choices(kGroupByWords, static_cast<std::size_t>(korvel_profile::Query{}.group_by)))
      ->type_name("WORD");
  command
      ->add_option("--sort-by", options->sort_by,
                   choices(kSortByWords, static_cast<std::size_t>(korvel_profile::Query{}.sort_by)))
      ->type_name("WORD");
  command->add_option("--kind", options->kind, "Only steps of this kind: " + korvel_profile::word_list(kStepKindWords))
      ->type_name("WORD");
  command->add_option("--kernel", options->kernel, "Only steps of this kernel, exactly (\"\" for steps without one)")
      ->type_name("TEXT");
  command->add_option("--operation-contains", options->operation_contains, "Only operations containing TEXT")
      ->type_name("TEXT");
  // One value per use: a repeatable option must not swallow PROFILE after it.
  command->add_option("--tile", options->tiles, "Only this physical tile; repeat for several")
      ->type_name("N")
      ->allow_extra_args(false);
  command->add_option("--phase", options->phases, "Only this phase, any epoch; repeat for several")
      ->type_name("N")
      ->allow_extra_args(false);
  command
      ->add_option("--metadata", options->metadata,
                   "Only steps with metadata NAME, or NAME=VALUE; repeat for several, all must match")
      ->type_name("NAME[=VALUE]")
      ->allow_extra_args(false);
  command->add_option("--metadata-key", options->metadata_key, "The metadata name that --group-by metadata uses")
      ->type_name("NAME");
  add_number_option(*command, "--at-offset", options->at_offset,
                    "Only steps running at this offset, in cycles after the origin (default: any time)");
  add_number_option(*command, "--limit", options->limit, "Show at most N groups (default: all)");
  add_number_option(*command, "--samples,--sample-limit", options->samples,
                    "Also list the N longest matching samples (default 0)");
  command->add_option("--format", options->format, "table (default), json or csv")
      ->type_name("WORD")
      ->check(CLI::IsMember({"table", "json", "csv"}));
  command->add_option("--csv-table", options->csv_table, "With --format csv: groups (default) or samples")
      ->type_name("WORD")
      ->check(CLI::IsMember({"groups", "samples"}));
  command->add_option("--columns", options->columns, "Table columns, comma-separated (listed below)")
      ->type_name("LIST");
  command->add_flag("--wide", options->wide, "Show every table column, without fitting 80 columns");
  command->footer(query_file_help() + columns_help());
  return {command, [command, options] { return run_query(*command, *options); }};
}

}  // namespace korvel_tool
