// korvel/profile/query_words.h
//
// The words that name a query's settings in query files and on the command
// line: group_by, sort_by and step kinds. Each list is stored once, indexed
// by the enumeration's value (step kinds are korvel_package::kStepKindWords).
//
// Example (a test compiles and runs it):
//
//   korvel_profile::parse_group_by("tile");                    // GroupBy::Tile
//   korvel_profile::sort_by_word(korvel_profile::SortBy::Name);  // "name"
#ifndef KORVEL_PROFILE_QUERY_WORDS_H_
#define KORVEL_PROFILE_QUERY_WORDS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/package/words.h"
#include "korvel/profile/query.h"

namespace korvel_profile {

inline constexpr std::array<std::string_view, 6> kGroupByWords{"kind", "kernel", "operation",
                                                              "phase", "tile",   "metadata"};
inline constexpr std::array<std::string_view, 8> kSortByWords{"phase_cycles", "work_cycles", "maximum_cycles",
                                                             "samples",      "name",        "mean_cycles",
                                                             "p50_cycles",   "p95_cycles"};
using korvel_package::kStepKindWords;

namespace words_detail {
template <typename Enum, std::size_t N>
constexpr std::optional<Enum> parse(const std::array<std::string_view, N>& words, std::string_view word) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<Enum>(i);
  }
  return std::nullopt;
}
template <typename Enum, std::size_t N>
constexpr std::string_view word(const std::array<std::string_view, N>& words, Enum value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? words[index] : std::string_view("?");
}
}  // namespace words_detail

// The setting a word names, compared byte for byte; nothing for any other text.
constexpr std::optional<GroupBy> parse_group_by(std::string_view word) noexcept {
  return words_detail::parse<GroupBy>(kGroupByWords, word);
}
constexpr std::optional<SortBy> parse_sort_by(std::string_view word) noexcept {
  return words_detail::parse<SortBy>(kSortByWords, word);
}
using korvel_package::parse_step_kind;

// The word of a setting; "?" for a value outside the enumeration. Step kinds
// are StepKind = korvel_package::ProfileStepKind, with the package's
// parse_step_kind and step_kind_word ("exchange" for a value outside it).
constexpr std::string_view group_by_word(GroupBy group_by) noexcept {
  return words_detail::word(kGroupByWords, group_by);
}
constexpr std::string_view sort_by_word(SortBy sort_by) noexcept { return words_detail::word(kSortByWords, sort_by); }
using korvel_package::step_kind_word;

// The words of a list joined for messages: "kind, kernel, operation, ...".
template <std::size_t N>
std::string word_list(const std::array<std::string_view, N>& words) {
  std::string text;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) text += ", ";
    text += words[i];
  }
  return text;
}

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_QUERY_WORDS_H_
