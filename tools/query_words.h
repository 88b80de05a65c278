// The words that name query settings on the command line and in query files.
#ifndef KORVEL_TOOLS_QUERY_WORDS_H_
#define KORVEL_TOOLS_QUERY_WORDS_H_

#include <optional>
#include <string_view>

#include "korvel/profile/query.h"

namespace korvel_tool {

// "kind", "kernel", "operation", "phase", "tile", "metadata".
std::optional<korvel_profile::GroupBy> parse_group_by(std::string_view word);
// "phase_cycles", "work_cycles", "maximum_cycles", "samples", "name".
std::optional<korvel_profile::SortBy> parse_sort_by(std::string_view word);
// "exchange", "compute", "synchronization", "idle".
std::optional<korvel_profile::StepKind> parse_step_kind(std::string_view word);

std::string_view group_by_word(korvel_profile::GroupBy group_by);
std::string_view sort_by_word(korvel_profile::SortBy sort_by);

// The words of each setting, for messages: "kind, kernel, ...".
inline constexpr std::string_view kGroupByWords = "kind, kernel, operation, phase, tile, metadata";
inline constexpr std::string_view kSortByWords = "phase_cycles, work_cycles, maximum_cycles, samples, name";
inline constexpr std::string_view kStepKindWords = "exchange, compute, synchronization, idle";

// A decimal number of at most `max`: digits only, no sign, no leading zeros
// (but "0"), nothing else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_QUERY_WORDS_H_
