// package/internal/decimal.h
//
// Internal to korvel (target korvel_internal, not installed). korvel's one
// decimal parser, behind the strict readers' numbers, the command line's
// numbers and the calibration's invocation counts.
#ifndef KORVEL_PACKAGE_INTERNAL_DECIMAL_H_
#define KORVEL_PACKAGE_INTERNAL_DECIMAL_H_

#include <charconv>
#include <cstdint>
#include <string_view>
#include <system_error>

namespace korvel_package::internal {

enum class Decimal { ok, malformed, out_of_range };

// Reads `text` as unsigned decimal digits, nothing else (no sign, space,
// fraction or exponent), into `out` when ok. Leading zeros ("007") are
// malformed unless `leading_zeros` allows them; "0" is always fine. A number
// of well-formed digits above `max` is out_of_range.
inline Decimal parse_decimal(std::string_view text, std::uint64_t max, std::uint64_t& out,
                             bool leading_zeros = false) noexcept {
  if (text.empty() || (!leading_zeros && text.size() > 1 && text.front() == '0')) return Decimal::malformed;
  const char* const end = text.data() + text.size();
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (stop != end || error == std::errc::invalid_argument) return Decimal::malformed;
  if (error == std::errc::result_out_of_range || value > max) return Decimal::out_of_range;
  out = value;
  return Decimal::ok;
}

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_DECIMAL_H_
