// korvel/profile/query_members.h
//
// The members of a `Query` as the outside world names them, listed once: the
// query file's member names (which are also the Python keywords), the
// command-line option that sets each, what its value is, and one line saying
// what it selects. The query file reader, the command's options and help, and
// Python's keywords all follow this table, so a new query member is a field in
// korvel/profile/query.h, a line here and a case in each switch over
// QueryMember (the compiler lists the ones missing).
//
// Example (a test compiles and runs it):
//
//   for (const auto& member : korvel_profile::kQueryMembers) {
//     std::cout << member.name << "  " << member.option << ' ' << member.value_name << '\n';
//   }
//   korvel_profile::Query query;
//   query.group_by = korvel_profile::GroupBy::Tile;
//   query.tiles = {0, 3};
//   korvel_profile::query_json(query);
//   // {"group_by": "tile", "sort_by": "phase_cycles", "kind": null, ..., "tiles": [0, 3], ...}
#ifndef KORVEL_PROFILE_QUERY_MEMBERS_H_
#define KORVEL_PROFILE_QUERY_MEMBERS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/profile/query.h"

namespace korvel_profile {

// One per field of Query, in the order of the table below.
enum class QueryMember : std::uint8_t {
  GroupBy,
  SortBy,
  Kind,
  Kernel,
  OperationContains,
  MetadataKey,
  Tiles,
  Phases,
  Metadata,
  AtOffset,
  FromOffset,
  ToOffset,
  Limit,
  SampleLimit,
};

// What a member's value is.
enum class QueryValue : std::uint8_t {
  Word,       // one word of its list (query_words.h): a JSON string
  Text,       // any text: a JSON string
  Numbers32,  // a set of unsigned 32-bit integers: a JSON array; the option takes lists such as 0-63,100
  Filters,    // metadata filters: an array of {"name", optional "value"}; the option NAME[=VALUE] is repeated
  Number64,   // an unsigned 64-bit integer
};

struct QueryMemberInfo {
  QueryMember member;
  std::string_view name;        // in query files and as a Python keyword: "group_by"
  std::string_view option;      // the command's option: "--group-by"
  std::string_view value_name;  // the option's value in help: "WORD", "TEXT", "N", "LIST", "NAME[=VALUE]"
  QueryValue value;
  std::string_view about;       // what it does, one line, for help and docstrings
};

inline constexpr std::array<QueryMemberInfo, 14> kQueryMembers{{
    {QueryMember::GroupBy, "group_by", "--group-by", "WORD", QueryValue::Word, "How samples are grouped"},
    {QueryMember::SortBy, "sort_by", "--sort-by", "WORD", QueryValue::Word, "The figure groups are ordered by"},
    {QueryMember::Kind, "kind", "--kind", "WORD", QueryValue::Word, "Only steps of this kind"},
    {QueryMember::Kernel, "kernel", "--kernel", "TEXT", QueryValue::Text,
     "Only steps of this kernel, exactly (\"\" for steps without one)"},
    {QueryMember::OperationContains, "operation_contains", "--operation-contains", "TEXT", QueryValue::Text,
     "Only operations containing this text"},
    {QueryMember::MetadataKey, "metadata_key", "--metadata-key", "NAME", QueryValue::Text,
     "The metadata name that grouping by metadata uses"},
    {QueryMember::Tiles, "tiles", "--tiles", "LIST", QueryValue::Numbers32, "Only these physical tiles"},
    {QueryMember::Phases, "phases", "--phases", "LIST", QueryValue::Numbers32, "Only these phases, any epoch"},
    {QueryMember::Metadata, "metadata", "--metadata", "NAME[=VALUE]", QueryValue::Filters,
     "Only steps with metadata NAME, or NAME=VALUE; all must match"},
    {QueryMember::AtOffset, "at_offset", "--at-offset", "N", QueryValue::Number64,
     "Only steps running at this offset, in cycles after the origin"},
    {QueryMember::FromOffset, "from_offset", "--from-offset", "N", QueryValue::Number64,
     "Only steps running at or after this offset, in cycles after the origin"},
    {QueryMember::ToOffset, "to_offset", "--to-offset", "N", QueryValue::Number64,
     "Only steps running before this offset, in cycles after the origin"},
    {QueryMember::Limit, "limit", "--limit", "N", QueryValue::Number64, "Keep at most this many groups"},
    {QueryMember::SampleLimit, "sample_limit", "--samples", "N", QueryValue::Number64,
     "Also list this many longest matching samples"},
}};

// The table's line of `member`.
constexpr const QueryMemberInfo& query_member(QueryMember member) noexcept {
  return kQueryMembers[static_cast<std::size_t>(member)];
}

// The member a query-file name or Python keyword names; nothing for another text.
constexpr std::optional<QueryMember> parse_query_member(std::string_view name) noexcept {
  for (const auto& info : kQueryMembers) {
    if (info.name == name) return info.member;
  }
  return std::nullopt;
}

// `query` as a query file that parse_query reads back to an equal Query: one
// line, every member in the table's order, absent ones as null, texts escaped
// as the profile writer escapes them (invalid UTF-8 becomes U+FFFD, so a text
// that is not UTF-8 does not come back byte for byte). `kind` and `kinds` are
// written as one "kind" member, a word for one kind and an array for
// several, so a Query that sets both, or `kinds` with one kind, comes back as
// one that selects the same samples.
std::string query_json(const Query& query);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_QUERY_MEMBERS_H_
