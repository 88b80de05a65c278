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
#include "help_text.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"
#include "options.h"
#include "picture_options.h"
#include "query_options.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

// Defaults: a table on standard output, and the group table when CSV is chosen.
struct QueryCommandOptions {
  std::string profile;
  QueryOptions query;
  std::string format = "table";
  std::string csv_table = "groups";
  std::string columns;
  bool wide = false;
  std::string output = "-";
};

// Settings that are valid but do not do what they seem to.
void warn_about(const korvel_profile::Query& query, const QueryCommandOptions& options) {
  using korvel_profile::GroupBy;
  // Allowed, but steps are grouped under the empty metadata name, which is rarely what is meant.
  if (query.group_by == GroupBy::Metadata && !query.metadata_key) {
    warn("grouping by metadata without --metadata-key (or the query file's metadata_key) groups by the entry "
         "with the empty name: steps without one fall in one group \"(missing)\"");
  }
  // A metadata key given with any other grouping has no effect, so it is reported rather than
  // silently dropped.
  if (query.group_by != GroupBy::Metadata && query.metadata_key) {
    warn(fmt::format("the metadata key \"{}\" is ignored: it applies only to --group-by metadata",
                     printable(*query.metadata_key)));
  }
  // The CSV groups table leaves out the listed samples that --samples asked for.
  if (options.format == "csv" && options.csv_table == "groups" && query.sample_limit > 0) {
    warn("--format csv writes the group table only; use --csv-table samples for the listed samples");
  }
  // A samples CSV with a sample limit of 0 would hold only its header.
  if (options.format == "csv" && options.csv_table == "samples" && query.sample_limit == 0) {
    warn("--csv-table samples lists no sample: give --samples N");
  }
  if (options.format != "csv" && options.csv_table != "groups") warn("--csv-table applies only to --format csv");
  // A layout choice for JSON or CSV would be silently ignored, so it is reported.
  if (options.format != "table" && (options.wide || !options.columns.empty())) {
    warn("--columns and --wide apply only to the table; JSON and CSV have every field");
  }
}

std::optional<Failure> run_query(const CLI::App& command, const QueryCommandOptions& options) {
  // Standard input can be read only once, so it can feed only one of the two.
  if (options.profile == "-" && options.query.query_file == "-") {
    return usage("the profile and the query file cannot both be read from standard input");
  }
  TableLayout layout;
  layout.wide = options.wide;
  if (!options.columns.empty()) {
    if (options.wide) return usage("--columns and --wide cannot be given together");
    if (auto error = parse_group_columns(options.columns, layout.group_columns)) return usage("--columns: " + *error);
  } else if (command.count("--columns") > 0) {
    return usage("--columns: expected a comma-separated list of columns, got \"\"");
  }

  korvel_profile::Query query;
  // The query is built and checked before the profile is loaded, so option errors come before a
  // long read.
  if (auto failure = build_query(command, options.query, query)) return failure;
  warn_about(query, options);

  korvel_package::ProfileColumns profile;
  if (auto failure = load_profile(options.profile, profile)) return failure;
  print_profile_warnings(profile);
  // Applied after loading, because turning ms into cycles needs the profile's clock_hz.
  if (auto failure = apply_time_window(command, options.query, profile.clock_hz, query)) return failure;
  const Activity doing("answering the query");
  // layout.group_count goes to the query along with the profile and the query.
  const korvel_profile::QueryReport result = korvel_profile::query(profile, query, layout.group_count);
  if (auto failure = write_text_file(options.output, [&](TextOutput& out) {
        // "table", the only other value IsMember allows, falls through to the table writer.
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
      })) {
    return failure;
  }
  finish_with({});
}

// The --columns words, wrapped for --help, the default ones marked with *.
std::string columns_help() {
  // Starts with a one-space indent; `line` counts the characters on the current output line.
  std::string text = "\nTable columns for --columns (* shown by default):\n ";
  std::size_t line = 1;
  for (const auto& field : kGroupFields) {
    // Hidden fields are left out of the list.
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
  // Shared by the option bindings and the run closure, which outlives this function.
  auto options = std::make_shared<QueryCommandOptions>();
  CLI::App* command = app.add_subcommand("query", "Filter, group and summarise the samples of one profile.");
  command->add_option("PROFILE", options->profile, "Profile file (JSON); - reads standard input")
      ->type_name("FILE")
      ->required();
  add_query_options(*command, options->query);
  command->add_option("--format", options->format, "table (default), json or csv")
      ->type_name("WORD")
      ->check(CLI::IsMember({"table", "json", "csv"}));
  command->add_option("--csv-table", options->csv_table, "With --format csv: groups (default) or samples")
      ->type_name("WORD")
      ->check(CLI::IsMember({"groups", "samples"}));
  command->add_option("--columns", options->columns, "Table columns, comma-separated (listed below; default: those marked *)")
      ->type_name("LIST");
  command->add_flag("--wide", options->wide, "Show every table column, without fitting 80 columns");
  add_output_option(*command, options->output, "Write the answer to FILE instead of standard output");
  command->footer(query_file_help() + columns_help());
  set_help(*command,
           {{{"korvel-profile query examples/profile.json", "Samples by kernel, the most phase cycles first."},
             {"korvel-profile query examples/profile.json --kind compute --group-by tile --tiles 0-3 --samples 5",
              "Compute samples of tiles 0 to 3 by tile, with the five longest samples."},
             {"korvel-profile query big.json --from-ms 2 --to-ms 2.5 --format json -o window.json",
              "The groups of what ran between 2 and 2.5 ms, as JSON in window.json."}},
            {exit_success(), exit_usage()}});
  // The closure captures the subcommand so that run_query can ask how often an option such as
  // --columns was given.
  return {command, [command, options] { return run_query(*command, *options); }};
}

}  // namespace korvel_tool
