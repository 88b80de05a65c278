// korvel/profile/calibration.h
//
// Kernel calibration: from one or more profiles of the same build, the number
// of executions and the minimum, median, 95th percentile and maximum cycles of
// every kernel under every combination of its steps' metadata.
//
// Example (a test compiles and runs it):
//
//   auto result = korvel_profile::calibrate_profiles(reports, "chip-a", "build-42");
//   if (!result.ok()) { std::cerr << result.error << '\n'; return 1; }
//   for (const auto& m : result.value->measurements) use(m.key.kernel, m.median_cycles);
//
// A compute step with a non-empty kernel is one sample. Its duration is divided,
// rounding up, by its "invocations" metadata (absent, unreadable or 0 counts as
// 1), and it is keyed by kernel and by its other metadata, without "reason",
// "value" and "invocations" (a repeated name keeps its last value).
#ifndef KORVEL_PROFILE_CALIBRATION_H_
#define KORVEL_PROFILE_CALIBRATION_H_

#include <compare>
#include <initializer_list>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"

namespace korvel_profile {

// One measured kernel configuration. Keys order by kernel bytes, then by the
// dimensions as a sequence of (name, value) pairs in name order; a proper
// prefix sorts first, so no dimensions come before any.
struct CalibrationKey {
  std::string kernel;  // never empty
  std::map<std::string, std::string> dimensions;

  friend bool operator==(const CalibrationKey&, const CalibrationKey&) = default;
  // Strings compare as unsigned bytes and the map as a sequence of pairs,
  // which is exactly the key order above.
  friend std::strong_ordering operator<=>(const CalibrationKey&, const CalibrationKey&) = default;
};

// Statistics of one key, in cycles per invocation; minimum <= median <= p95 <= maximum.
struct CalibrationMeasurement {
  CalibrationKey key;
  std::uint64_t samples = 0;  // at least 1
  std::uint32_t minimum_cycles = 0;
  std::uint32_t median_cycles = 0;
  std::uint32_t p95_cycles = 0;
  std::uint32_t maximum_cycles = 0;

  friend bool operator==(const CalibrationMeasurement&, const CalibrationMeasurement&) = default;
};

// The calibration of one build on one target: every measured kernel
// configuration, in key order, with the clock its cycles were counted at.
struct CalibrationDatabase {
  std::uint32_t schema_version = 1;  // always 1
  std::string target;
  std::string build_id;
  std::uint64_t clock_hz = 0;  // shared by all input reports
  std::vector<CalibrationMeasurement> measurements;  // ascending key order; may be empty

  friend bool operator==(const CalibrationDatabase&, const CalibrationDatabase&) = default;
};

using CalibrationResult = korvel_package::Result<CalibrationDatabase>;

// The messages of calibrate_profiles' two failures.
inline constexpr std::string_view kNoProfilesMessage = "at least one profile is required";
inline constexpr std::string_view kClockMismatchMessage = "profile clock frequencies differ";

// Builds the database. Fails, before looking at any sample, with
// kNoProfilesMessage when `reports` is empty and with kClockMismatchMessage
// when some report's clock_hz differs from the first's. The order of reports,
// tiles and samples does not change the result.
CalibrationResult calibrate_profiles(std::span<const korvel_package::ProfileReport> reports,
                                     std::string_view target, std::string_view build_id);

// The same database for profiles held as columns, each with its own
// dictionary; calibrate_profiles(reports) is this over to_columns of each.
CalibrationResult calibrate_profiles(std::span<const korvel_package::ProfileColumns> profiles,
                                     std::string_view target, std::string_view build_id);

// A braced list, `{}` included, names reports, as before columns existed.
inline CalibrationResult calibrate_profiles(std::initializer_list<korvel_package::ProfileReport> reports,
                                            std::string_view target, std::string_view build_id) {
  return calibrate_profiles(std::span<const korvel_package::ProfileReport>(reports.begin(), reports.size()), target,
                            build_id);
}

// The invocation count a step's metadata declares: the first entry named
// "invocations" read as an optional '+' and decimal digits up to 2^32 - 1.
// Absent, unreadable or 0 gives 1.
std::uint32_t invocation_count(const korvel_package::ProfileStep& step) noexcept;

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_CALIBRATION_H_
