// Query requests as Python keyword arguments.
//
// A request uses the query file's member names and values, so the keyword
// arguments are written out as a query-file document and read by the query
// file reader itself: the rules and the messages are the command's own.
//
//   profile.query(kind="compute", group_by="tile", limit=8,
//                 metadata=[("block", "0"), "reason"])
//   // reads {"kind": "compute", "group_by": "tile", "limit": 8,
//   //        "metadata": [{"name": "block", "value": "0"}, {"name": "reason"}]}
#ifndef KORVEL_PYTHON_REQUEST_H_
#define KORVEL_PYTHON_REQUEST_H_

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "korvel/profile.h"

namespace korvel_python {

// A request the query file reader refused; raised in Python as korvel.QueryError.
struct QueryFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The name request documents carry in messages: "query: limit: expected ...".
inline constexpr const char* kRequestSource = "query";

// The query-file document of `request`. None, bool, int (and anything with
// __index__), float, str, lists, tuples, sets and dicts map to JSON; other
// values raise TypeError. Any other iterable (numpy arrays, pandas Index,
// range, generators) is written as a list; a text that has no UTF-8 form
// raises QueryFailure naming its member. In "metadata", an entry may also be a name or a
// (name, value) tuple.
std::string request_json(const pybind11::dict& request);

// Warns (korvel.KorvelWarning) about settings that are valid but do not do
// what they seem to, as the command does.
void warn_about(const korvel_profile::Query& query);

// Reads `request` as a query file and warns about it; throws QueryFailure with the reader's message.
korvel_profile::Query parse_request(const pybind11::dict& request);

// Every member of `query` under its query-file name, in the member table's
// order: the library's query_json read by json.loads (absent members None).
pybind11::dict query_members(const korvel_profile::Query& query);

// The members of `query` that differ from the default, as a dict a query file
// or parse_request reads back to an equal query.
pybind11::dict query_request(const korvel_profile::Query& query);

}  // namespace korvel_python

#endif  // KORVEL_PYTHON_REQUEST_H_
