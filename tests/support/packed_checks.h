// The packed-profile reader's invariants, shared by its fuzz target and the
// test that replays the target's corpus.
#ifndef KORVEL_TESTS_SUPPORT_PACKED_CHECKS_H_
#define KORVEL_TESTS_SUPPORT_PACKED_CHECKS_H_

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/package/packed_profile.h"
#include "korvel/package/profile_file.h"
#include "column_checks.h"

namespace korvel_test {

// A failed read names the source; an accepted file gives well-formed columns
// whose records convert back to them, and which pack to bytes that read back
// as the same profile.
inline std::string packed_file_violation(std::string_view bytes) {
  const auto read = korvel_package::parse_packed_profile(bytes, "input.korvel");
  if (!read.ok()) {
    if (read.error.rfind("input.korvel: ", 0) != 0) return "message does not name the source: " + read.error;
    return {};
  }
  const korvel_package::ProfileColumns& columns = *read.value;
  if (std::string problem = columns_violation(columns, false); !problem.empty()) return problem;
  const auto records = korvel_package::to_records(columns);
  if (korvel_package::to_records(korvel_package::to_columns(records)) != records) {
    return "the records convert to columns that give other records";
  }
  std::string packed;
  {
    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* file = ::open_memstream(&buffer, &length);
    if (file == nullptr) return {};
    const auto written = korvel_package::write_packed_profile(columns, file, "memory");
    std::fclose(file);
    packed.assign(buffer, length);
    std::free(buffer);
    if (!written.ok()) return "packing again failed: " + written.error;
  }
  const auto again = korvel_package::parse_packed_profile(packed, "again.korvel");
  if (!again.ok()) return "the file packed again does not read: " + again.error;
  if (!korvel_package::same_profile(*again.value, columns)) return "the file packed again reads as another profile";
  return {};
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_PACKED_CHECKS_H_
