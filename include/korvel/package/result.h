// korvel/package/result.h
//
// `Result<T>`: a value or an error message, korvel's way of returning failures
// without exceptions. Check `ok()` before reading `value`.
//
// Example:
//
//   auto loaded = korvel_package::read_profile_file("run.json");
//   if (!loaded.ok()) { std::cerr << loaded.error << '\n'; return 2; }
//   const korvel_package::ProfileReport& report = *loaded.value;
#ifndef KORVEL_PACKAGE_RESULT_H_
#define KORVEL_PACKAGE_RESULT_H_

#include <optional>
#include <string>
#include <utility>

namespace korvel_package {

template <typename T>
struct [[nodiscard]] Result {
  std::optional<T> value;  // present exactly on success
  std::string error;       // the failure's message; empty on success

  static Result success(T v) { return Result{std::optional<T>(std::move(v)), {}}; }
  static Result failure(std::string message) { return Result{std::nullopt, std::move(message)}; }

  bool ok() const noexcept { return value.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
};

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_RESULT_H_
