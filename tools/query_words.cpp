/*
 * Maps the group-by, sort and step-kind words to their enum values and back, and reads bounded
 * decimal numbers. The group-by and sort words sit in constant tables, which are searched linearly
 * in both directions. Step kinds are matched through korvel_profile::kind_word instead of a table.
 */
#include "query_words.h"

#include <array>
#include <utility>

namespace korvel_tool {
namespace {

using korvel_profile::GroupBy;
using korvel_profile::SortBy;
using korvel_profile::StepKind;

constexpr std::array<std::pair<std::string_view, GroupBy>, 6> kGroupBy{{
    {"kind", GroupBy::Kind},
    {"kernel", GroupBy::Kernel},
    {"operation", GroupBy::Operation},
    {"phase", GroupBy::Phase},
    {"tile", GroupBy::Tile},
    {"metadata", GroupBy::Metadata},
}};

constexpr std::array<std::pair<std::string_view, SortBy>, 5> kSortBy{{
    {"phase_cycles", SortBy::PhaseCycles},
    {"work_cycles", SortBy::WorkCycles},
    {"maximum_cycles", SortBy::MaximumCycles},
    {"samples", SortBy::Samples},
    {"name", SortBy::Name},
}};

template <typename Table>
auto lookup(const Table& table, std::string_view word) -> std::optional<typename Table::value_type::second_type> {
  // Returns the first entry whose word matches exactly, so case matters. Any other word yields
  // nullopt.
  for (const auto& [name, value] : table) {
    if (name == word) return value;
  }
  return std::nullopt;
}

template <typename Table, typename Value>
std::string_view word_of(const Table& table, Value value) {
  for (const auto& [name, v] : table) {
    if (v == value) return name;
  }
  // A value missing from the table prints as "?".
  return "?";
}

}  // namespace

std::optional<GroupBy> parse_group_by(std::string_view word) { return lookup(kGroupBy, word); }
std::optional<SortBy> parse_sort_by(std::string_view word) { return lookup(kSortBy, word); }

std::optional<StepKind> parse_step_kind(std::string_view word) {
  // Tries the four kinds in turn, comparing each one's kind_word with the input.
  for (const StepKind kind : {StepKind::Exchange, StepKind::Compute, StepKind::Synchronization, StepKind::Idle}) {
    if (korvel_profile::kind_word(kind) == word) return kind;
  }
  return std::nullopt;
}

std::string_view group_by_word(GroupBy group_by) { return word_of(kGroupBy, group_by); }
std::string_view sort_by_word(SortBy sort_by) { return word_of(kSortBy, sort_by); }

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Refuses "", "01" and "00"; "0" alone passes.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is caught before multiplying. With max 255, "255" passes, since 25 > (255-5)/10 =
    // 25 is false. "256" fails, since 25 > (255-6)/10 = 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace korvel_tool
