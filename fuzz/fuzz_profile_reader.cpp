// Feeds the input to the profile reader; see profile_file_violation. The
// reader writes columns: they must be well formed, the same on the whole-
// document path, and the columns of the records they stand for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/package/profile_columns.h"
#include "package/internal/strict_json.h"
#include "support/column_checks.h"
#include "support/invariants.h"

namespace {

std::string columns_problem(std::string_view json) {
  const auto columns = korvel_package::parse_profile_columns(json, "input.json", {});
  const auto whole = korvel_package::internal::parse_profile_columns_whole_document(json, "input.json");
  if (columns.error != whole.error) return "tile by tile: " + columns.error + "; whole: " + whole.error;
  if (!columns.ok()) return {};
  if (std::string problem = korvel_test::columns_violation(*columns.value); !problem.empty()) return problem;
  if (!korvel_package::same_profile(*columns.value, *whole.value)) return "the whole-document read has other columns";
  if (!korvel_package::same_profile(korvel_package::to_columns(korvel_package::to_records(*columns.value)),
                                    *columns.value)) {
    return "the records of the columns convert to other columns";
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  std::string problem = korvel_test::profile_file_violation(json, size);
  if (problem.empty()) problem = columns_problem(json);
  if (!problem.empty()) {
    std::fprintf(stderr, "invariant violated: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
