// korvel-profile query: filter, group and summarise one profile.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/profile/query_report.h"
#include "query_options.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

struct QueryCommandOptions {
  std::string profile;
  QueryOptions query;
  std::string format = "table";
};

std::optional<Failure> run_query(const CLI::App& command, const QueryCommandOptions& options) {
  if (options.profile == "-" && options.query.query_file == "-") {
    return usage("the profile and the query file cannot both be read from standard input");
  }
  korvel_profile::Query query;
  if (auto failure = build_query(command, options.query, query)) return failure;

  korvel_package::ProfileReport report;
  if (auto failure = load_profile(options.profile, report)) return failure;
  print_profile_warnings(report);
  const Activity doing("answering the query");
  const korvel_profile::QueryReport result = korvel_profile::query(report, query);
  if (options.format == "json") finish_with(query_report_json(result));
  if (options.format == "csv") finish_with(query_report_csv(result));
  finish_with(query_report_table(result, query));
}

}  // namespace

Subcommand add_query_command(CLI::App& app) {
  auto options = std::make_shared<QueryCommandOptions>();
  CLI::App* command = app.add_subcommand("query", "Filter, group and summarise the samples of one profile.");
  command->add_option("PROFILE", options->profile, "Profile file (JSON); - reads standard input")->required();
  add_query_options(*command, options->query);
  command->add_option("--format", options->format, "table (default), json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}));
  return {command, [command, options] { return run_query(*command, *options); }};
}

}  // namespace korvel_tool
