// korvel/profile/query_file.h
//
// Query files: the JSON form of a `Query`, an object with any of its fields,
// absent or null meaning the field's default.
//
//   {"group_by": "tile", "kind": "compute", "tiles": [0, 1, 2],
//    "metadata": [{"name": "block", "value": "3"}, {"name": "reason"}],
//    "limit": 10, "sample_limit": 5}
//
// Members: "group_by" and "sort_by" (the words of korvel/profile/query_words.h),
// "kind" (a step kind word, or an array of them for several kinds: one
// distinct word sets Query::kind, several Query::kinds, none neither),
// "kernel", "operation_contains" and "metadata_key"
// (texts), "tiles" and "phases" (arrays of unsigned 32-bit integers),
// "metadata" (an array of {"name", optional "value"}), "at_offset",
// "from_offset", "to_offset", "limit" and "sample_limit" (unsigned 64-bit
// integers). A "from_offset" above "to_offset" is refused, naming both; equal
// ones are an empty range that selects nothing.
//
// As strict as profile files (korvel/package/profile_file.h): an unknown or
// repeated member, a wrong type, a number that is negative, fractional, in
// exponent form or out of range, or an unknown word fails the read with one
// message "<source>: <path>: <what>" naming the file and JSON path.
//
// Example (a test compiles and runs it):
//
//   auto loaded = korvel_profile::read_query_file("by-tile.json");
//   if (!loaded.ok()) { std::cerr << loaded.error << '\n'; return 2; }
//   auto answer = korvel_profile::query(report, *loaded.value);
#ifndef KORVEL_PROFILE_QUERY_FILE_H_
#define KORVEL_PROFILE_QUERY_FILE_H_

#include <string>
#include <string_view>

#include "korvel/package/result.h"
#include "korvel/profile/query.h"

namespace korvel_profile {

// Parses a query document held in memory. `source_name` names the document in
// error messages (a file path, or "<stdin>").
korvel_package::Result<Query> parse_query(std::string_view json, std::string_view source_name);

// Reads and parses the query file at `path`; "-" reads standard input.
korvel_package::Result<Query> read_query_file(const std::string& path);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_QUERY_FILE_H_
