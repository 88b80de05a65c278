// The query options that `query` and `diff` share: `--query FILE` and the
// options that override its fields, one per line of korvel_profile::kQueryMembers.
#ifndef KORVEL_TOOLS_QUERY_OPTIONS_H_
#define KORVEL_TOOLS_QUERY_OPTIONS_H_

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "picture_options.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_members.h"

namespace korvel_tool {

// The options as given; each one given overrides the query file's field.
// Indexed by korvel_profile::QueryMember: the value of a one-value option, the
// values of a repeated one.
struct QueryOptions {
  std::string query_file;
  TimeWindow window;  // --from-ms and --to-ms; the cycle options are in `value`
  std::array<std::string, korvel_profile::kQueryMembers.size()> value;
  std::array<std::vector<std::string>, korvel_profile::kQueryMembers.size()> values;
};

// Declares --query and the query options on `command`, filling `options`.
void add_query_options(CLI::App& command, QueryOptions& options);

// The query-file members and the options that set them, for --help.
std::string query_file_help();

// Applies the options given on `command` to `query`; a usage failure for a
// value that does not parse.
std::optional<Failure> apply_options(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query);

// `query` with --from-ms and --to-ms placed in cycles for a profile of
// `clock_hz`; they override the query file's from_offset and to_offset.
std::optional<Failure> apply_time_window(const CLI::App& command, const QueryOptions& options, std::uint64_t clock_hz,
                                         korvel_profile::Query& query);

// The query file's query (the default one without --query) with the given
// options applied.
std::optional<Failure> build_query(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_QUERY_OPTIONS_H_
