// What must hold for every query file the reader is given, shared by the
// query reader fuzzer and the corpus replay test.
//
// Example:
//
//   std::string problem = korvel_test::query_file_violation(R"({"group_by": "tile"})");
//   // empty: the query reads, writes back, reads again equal and keeps the
//   // query invariants over a small report
#ifndef KORVEL_TESTS_SUPPORT_QUERY_FILE_CHECKS_H_
#define KORVEL_TESTS_SUPPORT_QUERY_FILE_CHECKS_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/profile/query.h"
#include "korvel/profile/query_report.h"
#include "korvel/profile/query_file.h"
#include "builders.h"
#include "invariants.h"

namespace korvel_test {
namespace query_file_detail {

using korvel_profile::Query;

inline void append_text(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;  // what was read is valid UTF-8
    }
  }
  out += '"';
}

// The query file of `q`, every member written, written independently of the
// reader so that both must agree on the words and the forms.
inline std::string query_file_of(const Query& q) {
  static constexpr std::string_view kGroupBy[] = {"kind", "kernel", "operation", "phase", "tile", "metadata"};
  static constexpr std::string_view kSortBy[] = {"phase_cycles", "work_cycles", "maximum_cycles", "samples", "name"};
  static constexpr std::string_view kKinds[] = {"exchange", "compute", "synchronization", "idle"};
  std::string out = "{\"group_by\": \"" + std::string(kGroupBy[static_cast<int>(q.group_by)]) + "\"";
  out += ", \"sort_by\": \"" + std::string(kSortBy[static_cast<int>(q.sort_by)]) + "\"";
  out += ", \"kind\": ";
  out += q.kind ? "\"" + std::string(kKinds[static_cast<int>(*q.kind)]) + "\"" : "null";
  const auto optional_text = [&out](std::string_view member, const std::optional<std::string>& text) {
    out += ", \"" + std::string(member) + "\": ";
    if (text) {
      append_text(out, *text);
    } else {
      out += "null";
    }
  };
  optional_text("kernel", q.kernel);
  optional_text("operation_contains", q.operation_contains);
  optional_text("metadata_key", q.metadata_key);
  const auto numbers = [&out](std::string_view member, const std::set<std::uint32_t>& values) {
    out += ", \"" + std::string(member) + "\": [";
    const char* separator = "";
    for (const std::uint32_t value : values) out += std::exchange(separator, ", ") + std::to_string(value);
    out += "]";
  };
  numbers("tiles", q.tiles);
  numbers("phases", q.phases);
  out += ", \"metadata\": [";
  const char* separator = "";
  for (const auto& filter : q.metadata) {
    out += std::exchange(separator, ", ");
    out += "{\"name\": ";
    append_text(out, filter.name);
    if (filter.value) {
      out += ", \"value\": ";
      append_text(out, *filter.value);
    }
    out += "}";
  }
  out += "]";
  const auto optional_number = [&out](std::string_view member, const std::optional<std::uint64_t>& value) {
    out += ", \"" + std::string(member) + "\": " + (value ? std::to_string(*value) : "null");
  };
  optional_number("at_offset", q.at_offset);
  optional_number("from_offset", q.from_offset);
  optional_number("to_offset", q.to_offset);
  optional_number("limit", q.limit);
  optional_number("sample_limit", q.sample_limit);
  return out + "}";
}

// A small report with a little of everything a query can select.
inline const korvel_package::ProfileReport& sample_report() {
  using korvel_package::ProfileStepKind;
  using korvel_test::make_sample;
  static const korvel_package::ProfileReport report = korvel_test::report_of(
      1'000'000'000,
      {{2,
        {make_sample(ProfileStepKind::Exchange, 4294967291u, 5, "", {{"block", "0"}}, 0, 0, "layer0/exchange"),
         make_sample(ProfileStepKind::Compute, 5, 15, "add", {{"block", "1"}, {"invocations", "2"}}, 1, 0,
                     "layer0/add"),
         make_sample(ProfileStepKind::Compute, 15, 15, "gemm", {}, 1, 1, "layer1/gemm")}},
       {3,
        {make_sample(ProfileStepKind::Synchronization, 4294967295u, 10, "", {}, 0, 0, ""),
         make_sample(ProfileStepKind::Compute, 10, 40, "gemm", {{"block", "1"}, {"", "empty"}}, 2, 0, "layer1/gemm"),
         make_sample(ProfileStepKind::Idle, 40, 41, "", {}, 2, 1, "")}},
       {2, {}}});
  return report;
}

}  // namespace query_file_detail

// Checks one query document: a failed read names the source; a query read is
// written back as a query file that reads as an equal query, and keeps the
// query invariants over a small report.
inline std::string query_file_violation(std::string_view json) {
  using namespace query_file_detail;
  const auto read = korvel_profile::parse_query(json, "input.json");
  if (!read.ok()) {
    if (read.error.find("input.json") == std::string::npos) return "message does not name the source: " + read.error;
    return {};
  }
  const Query& q = *read.value;
  const std::string written = query_file_of(q);
  const auto again = korvel_profile::parse_query(written, "written.json");
  if (!again.ok()) return "the written query does not read back: " + again.error + "\n" + written;
  if (!(*again.value == q)) return "the written query reads back as a different query: " + written;
  const auto& report = sample_report();
  if (std::string problem = query_violation(report, q, korvel_profile::query(report, q)); !problem.empty()) {
    return "query: " + problem;
  }
  return {};
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_QUERY_FILE_CHECKS_H_
