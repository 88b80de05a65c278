// profile/internal/group_finders.h
//
// Internal to korvel (target korvel_internal, not installed). What a query's
// pass tells groups apart by without building group_key's names.
#ifndef KORVEL_PROFILE_INTERNAL_GROUP_FINDERS_H_
#define KORVEL_PROFILE_INTERNAL_GROUP_FINDERS_H_

#include <cstdint>
#include <string_view>

#include "korvel/package/profile_report.h"
#include "korvel/profile/group_key.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_words.h"

namespace korvel_profile::internal {

// The cheap stand-ins for a name, which tell groups apart exactly as
// group_key's names do but allocate nothing. For the text groupings (Kernel,
// Operation, Metadata) group_text is the name itself, viewed in place;
// `metadata_key` is the query's key (absent = ""). For the others it is empty.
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

// For the number groupings (Kind, Phase, Tile) a number in one-to-one
// correspondence with the name: the kind's value (0 to 3; any other stored
// value is named like Exchange and gives 0), (phase << 32) | epoch, or the
// tile. 0 for the text groupings.
constexpr std::uint64_t group_number(GroupBy group_by, std::uint32_t tile,
                                     const korvel_package::CycleSample& sample) noexcept {
  switch (group_by) {
    case GroupBy::Kind: {
      const auto kind = static_cast<std::uint64_t>(sample.step.kind);
      return kind <= static_cast<std::uint64_t>(StepKind::Idle) ? kind : 0;
    }
    case GroupBy::Phase:
      return (std::uint64_t{sample.step.phase} << 32) | sample.step.epoch;
    case GroupBy::Tile: return tile;
    default: return 0;
  }
}

// Room for the longest number grouping's name, "phase 4294967295/4294967295".
struct GroupNameBuffer {
  char text[32];
};

// group_key's name without building a string: a view into the sample, a
// library constant or `buffer`, valid while they are.
inline std::string_view group_name(GroupBy group_by, std::string_view metadata_key, std::uint32_t tile,
                                   const korvel_package::CycleSample& sample, GroupNameBuffer& buffer) noexcept {
  std::size_t size = 0;
  const auto put = [&](std::string_view text) {
    for (const char c : text) buffer.text[size++ % sizeof buffer.text] = c;
  };
  const auto put_number = [&](std::uint32_t value) {
    char digits[10];
    std::size_t count = 0;
    do {
      digits[count++ % sizeof digits] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (count > 0) buffer.text[size++ % sizeof buffer.text] = digits[--count % sizeof digits];
  };
  switch (group_by) {
    case GroupBy::Kind: return step_kind_word(kind_of(sample));
    case GroupBy::Phase:
      put("phase ");
      put_number(sample.step.phase);
      put("/");
      put_number(sample.step.epoch);
      return {buffer.text, size};
    case GroupBy::Tile:
      put("tile ");
      put_number(tile);
      return {buffer.text, size};
    default: return group_text(group_by, metadata_key, sample);
  }
}

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_GROUP_FINDERS_H_
