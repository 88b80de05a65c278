// profile/internal/group_names.h
//
// Internal to korvel (target korvel_internal, not installed). The one place
// where a group's name and dimensions are made, from the few fields of a
// sample that name it, whichever form (records or columns) holds the sample.
#ifndef KORVEL_PROFILE_INTERNAL_GROUP_NAMES_H_
#define KORVEL_PROFILE_INTERNAL_GROUP_NAMES_H_

#include <cstdint>
#include <string_view>

#include "korvel/package/profile_report.h"
#include "korvel/profile/group_key.h"
#include "korvel/profile/query.h"

namespace korvel_profile::internal {

// The fields of one sample that name its group. `text` is the name itself
// for the text groupings (Kernel: the kernel, "(no kernel)" for the empty
// one; Operation: the operation; Metadata: the value or "(missing)") and is
// not read for the others.
struct GroupIdentity {
  std::uint32_t tile = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  korvel_package::ProfileStepKind kind = korvel_package::ProfileStepKind::Exchange;
  std::string_view text;
};

// The name text of a sample under a text grouping (Kernel, Operation,
// Metadata), viewed in the sample or a library constant; empty otherwise.
constexpr std::string_view group_text(GroupBy group_by, std::string_view metadata_key,
                                      const korvel_package::CycleSample& sample) noexcept {
  switch (group_by) {
    case GroupBy::Kernel:
      return sample.step.kernel.empty() ? kNoKernelName : std::string_view(sample.step.kernel);
    case GroupBy::Operation: return sample.step.operation;
    case GroupBy::Metadata: return metadata_value(sample.step, metadata_key);
    default: return {};
  }
}

// Room for the longest number grouping's name, "phase 4294967295/4294967295".
struct GroupNameBuffer {
  char text[32];
};

// The group's name without building a string: a view into `identity.text`, a
// library constant or `buffer`, valid while they are.
std::string_view group_name(GroupBy group_by, const GroupIdentity& identity, GroupNameBuffer& buffer) noexcept;

// The group's name and dimensions; `metadata_key` is the query's (absent = "").
GroupKey make_group_key(GroupBy group_by, std::string_view metadata_key, const GroupIdentity& identity);

// A number whose order is the byte order of `value` written in decimal
// ("10" before "9"): the digits as base-11 places, left-aligned over ten
// places, each digit d counting d + 1 so that a shorter text sorts first.
constexpr std::uint64_t decimal_text_order(std::uint32_t value) noexcept {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>(value % 10);
    value /= 10;
  } while (value != 0);
  std::uint64_t key = 0;
  for (int place = 0; place < 10; ++place) {
    key = key * 11 + (place < count ? static_cast<std::uint64_t>(digits[count - 1 - place]) + 1 : 0);
  }
  return key;
}

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_GROUP_NAMES_H_
