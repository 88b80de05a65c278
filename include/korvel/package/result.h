// korvel/package/result.h
//
// `Result<T>`: a value or an error message, korvel's one way of returning
// failures without exceptions. Check `ok()` before reading `value`; on failure
// `error` holds the whole message (for files "<source>: <what>"). A function
// that succeeds with nothing to return gives a `Status`, a Result<Done>.
//
// Memory running out is the one failure korvel does not turn into a value
// everywhere: the file readers and writers report it in their Result ("out of
// memory"), while the engine (korvel_profile::query, calibrate_profiles,
// profile_warnings) and generate_profile let std::bad_alloc from their
// standard containers pass to the caller, as the standard library does.
//
// Example (a test compiles and runs it):
//
//   auto loaded = korvel_package::read_profile_file("run.json");
//   if (!loaded.ok()) { std::cerr << loaded.error << '\n'; return 2; }
//   const korvel_package::ProfileReport& report = *loaded.value;
//
//   korvel_package::Status written = korvel_package::write_profile_file(report, "copy.json");
//   if (!written.ok()) std::cerr << written.error << '\n';
#ifndef KORVEL_PACKAGE_RESULT_H_
#define KORVEL_PACKAGE_RESULT_H_

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace korvel_package {

// The value of a Result that carries nothing but its success.
struct Done {
  friend bool operator==(Done, Done) = default;
};

template <typename T>
struct [[nodiscard]] Result {
  std::optional<T> value;  // present exactly on success
  std::string error;       // the failure's message; empty on success

  static Result success(T v) { return Result{std::optional<T>(std::move(v)), {}}; }
  static Result success()
    requires std::is_same_v<T, Done>
  {
    return Result{Done{}, {}};
  }
  static Result failure(std::string message) { return Result{std::nullopt, std::move(message)}; }

  bool ok() const noexcept { return value.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
};

// The result of an operation that returns nothing on success.
using Status = Result<Done>;

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_RESULT_H_
