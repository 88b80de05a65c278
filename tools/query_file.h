// Query files: a JSON object with any of the query's fields, absent or null
// meaning the default.
//
//   {"group_by": "tile", "kind": "compute", "tiles": [0, 1, 2],
//    "metadata": [{"name": "block", "value": "3"}, {"name": "reason"}],
//    "limit": 10, "sample_limit": 5}
//
// As strict as profile files: an unknown or repeated member, a wrong type, a
// number that is negative, fractional, in exponent form or out of range, or an
// unknown word fails the read with a message naming the file and JSON path.
#ifndef KORVEL_TOOLS_QUERY_FILE_H_
#define KORVEL_TOOLS_QUERY_FILE_H_

#include <string>
#include <string_view>

#include "korvel/package/result.h"
#include "korvel/profile/query.h"

namespace korvel_tool {

korvel_package::Result<korvel_profile::Query> parse_query(std::string_view json, std::string_view source_name);

// Reads the query file at `path`; "-" reads standard input.
korvel_package::Result<korvel_profile::Query> read_query_file(const std::string& path);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_QUERY_FILE_H_
