// The query options that `query` and `diff` share: `--query FILE` and the
// options that override its fields.
#ifndef KORVEL_TOOLS_QUERY_OPTIONS_H_
#define KORVEL_TOOLS_QUERY_OPTIONS_H_

#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/profile/query.h"

namespace korvel_tool {

// The options as given; each one given overrides the query file's field.
struct QueryOptions {
  std::string query_file;
  std::string group_by, sort_by, kind, kernel, operation_contains, metadata_key;
  std::vector<std::string> tiles, phases, metadata;
  std::string at_offset, limit, samples;
};

// Declares --query and the query options on `command`, filling `options`.
void add_query_options(CLI::App& command, QueryOptions& options);

// Applies the options given on `command` to `query`; a usage failure for a
// value that does not parse.
std::optional<Failure> apply_options(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query);

// The query file's query (the default one without --query) with the given
// options applied.
std::optional<Failure> build_query(const CLI::App& command, const QueryOptions& options, korvel_profile::Query& query);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_QUERY_OPTIONS_H_
