// korvel/package/words.h
//
// The words that name step kinds and exchange activity kinds in profile files
// (and, for step kinds, in query files, on the command line and in reports).
// Each list is stored here once, indexed by the enumeration's value; every
// reader and writer parses and prints through these functions.
//
// Example (a test compiles and runs it):
//
//   korvel_package::step_kind_word(korvel_package::ProfileStepKind::Idle);  // "idle"
//   korvel_package::parse_step_kind("compute");  // ProfileStepKind::Compute
#ifndef KORVEL_PACKAGE_WORDS_H_
#define KORVEL_PACKAGE_WORDS_H_

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "korvel/package/profile_report.h"

namespace korvel_package {

inline constexpr std::array<std::string_view, 4> kStepKindWords{"exchange", "compute", "synchronization", "idle"};
inline constexpr std::array<std::string_view, 2> kExchangeActivityKindWords{"send", "receive"};
static_assert(static_cast<int>(ProfileStepKind::Idle) == 3 && static_cast<int>(ProfileExchangeActivityKind::Receive) == 1,
              "the word lists are indexed by the enumerations' values");

// The lower-case word of a step kind; a value outside the enumeration reads as
// "exchange", as every reader of such a value treats it.
constexpr std::string_view step_kind_word(ProfileStepKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < kStepKindWords.size() ? kStepKindWords[index] : kStepKindWords[0];
}

// The step kind a word names, compared byte for byte; nothing for any other text.
constexpr std::optional<ProfileStepKind> parse_step_kind(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kStepKindWords.size(); ++i) {
    if (kStepKindWords[i] == word) return static_cast<ProfileStepKind>(i);
  }
  return std::nullopt;
}

// "send" or "receive"; a value outside the enumeration reads as "send".
constexpr std::string_view exchange_activity_kind_word(ProfileExchangeActivityKind kind) noexcept {
  return kind == ProfileExchangeActivityKind::Receive ? kExchangeActivityKindWords[1] : kExchangeActivityKindWords[0];
}

// The activity kind a word names; nothing for any other text.
constexpr std::optional<ProfileExchangeActivityKind> parse_exchange_activity_kind(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kExchangeActivityKindWords.size(); ++i) {
    if (kExchangeActivityKindWords[i] == word) return static_cast<ProfileExchangeActivityKind>(i);
  }
  return std::nullopt;
}

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_WORDS_H_
