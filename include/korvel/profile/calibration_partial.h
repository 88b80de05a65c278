// korvel/profile/calibration_partial.h
//
// Partial calibrations: the exact state of a calibration in progress, so that
// profiles can be calibrated one at a time, on several machines, and combined.
// A partial keeps, per key, every per-invocation cycle value with the number of
// samples that had it; nothing is summarised until `finish_calibration`, so
// adding and merging in any order and grouping gives, bit for bit, the
// database that `calibrate_profiles` gives for all the reports at once.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::PartialCalibration partial;
//   for (const auto& path : paths) {
//     auto report = korvel_package::read_profile_file(path);   // one at a time
//     if (!report.ok()) return fail(report.error);
//     if (auto added = korvel_profile::add_profile(partial, *report.value); !added.ok()) return fail(added.error);
//   }
//   std::string bytes = korvel_profile::serialize_partial(partial);   // ship it elsewhere
//   auto other = korvel_profile::parse_partial(bytes);
//   if (auto merged = korvel_profile::merge_partials(partial, *other.value); !merged.ok()) return fail(merged.error);
//   auto database = korvel_profile::finish_calibration(partial, "chip-a", "build-42");
//
// Samples are selected, normalised and keyed exactly as `calibrate_profiles`
// describes in korvel/profile/calibration.h.
#ifndef KORVEL_PROFILE_CALIBRATION_PARTIAL_H_
#define KORVEL_PROFILE_CALIBRATION_PARTIAL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"
#include "korvel/profile/calibration.h"

namespace korvel_profile {

// `count` samples of one key took `cycles` cycles per invocation.
struct CalibrationCycleCount {
  std::uint32_t cycles = 0;
  std::uint64_t count = 0;  // at least 1

  friend bool operator==(const CalibrationCycleCount&, const CalibrationCycleCount&) = default;
};

// Every sample of one key, as a multiset: ascending unique `cycles`.
struct PartialMeasurement {
  CalibrationKey key;
  std::vector<CalibrationCycleCount> cycle_counts;  // never empty

  friend bool operator==(const PartialMeasurement&, const PartialMeasurement&) = default;
};

// A calibration in progress. The default value is the empty partial: no
// profile yet, which `finish_calibration` refuses.
struct PartialCalibration {
  std::uint64_t profile_count = 0;  // reports added, directly or through merges
  std::uint64_t clock_hz = 0;       // of every report added; 0 while profile_count is 0
  std::vector<PartialMeasurement> measurements;  // ascending key order, unique keys

  friend bool operator==(const PartialCalibration&, const PartialCalibration&) = default;
};

using PartialCalibrationResult = korvel_package::Result<PartialCalibration>;

// Adds the samples of `report`. Fails with kClockMismatchMessage
// when `partial` already holds a report of another clock_hz; `partial` is then
// unchanged.
korvel_package::Status add_profile(PartialCalibration& partial, const korvel_package::ProfileReport& report);

// The same for a profile held as columns; add_profile(report) is this over
// to_columns(report).
korvel_package::Status add_profile(PartialCalibration& partial, const korvel_package::ProfileColumns& columns);

// add_profile for several reports at once: each report is measured on its
// own and the lists merged pairwise, so k reports cost log k merges rather
// than k. Checks every clock before any sample, and on a mismatch leaves
// `partial` unchanged. An empty list changes nothing. The records are
// turned into columns one report at a time.
korvel_package::Status add_profiles(PartialCalibration& partial,
                                      std::span<const korvel_package::ProfileReport> reports);
korvel_package::Status add_profiles(PartialCalibration& partial,
                                      std::span<const korvel_package::ProfileColumns> profiles);

// Adds everything `other` holds to `into`. Fails with
// kClockMismatchMessage when both hold reports of different clocks, or
// with kCountOverflowMessage when a sample or profile count would pass 2^64 - 1
// (only crafted partials get there); `into` is then unchanged. Merging an
// empty partial changes nothing.
korvel_package::Status merge_partials(PartialCalibration& into, const PartialCalibration& other);

inline constexpr std::string_view kCountOverflowMessage = "sample counts exceed 2^64 - 1";

// The database of everything added. Fails with kNoProfilesMessage when no
// report was added. `target` and `build_id` are copied unchanged.
CalibrationResult finish_calibration(const PartialCalibration& partial, std::string_view target,
                                     std::string_view build_id);

// The statistics of one key's samples, as finish_calibration makes them: min,
// percentile 50 and 95 and max of the ascending multiset. A measurement with
// no cycle counts gives samples 0 and zero cycles.
CalibrationMeasurement measure_partial(const PartialMeasurement& measurement);

// The multiset union of two ascending cycle-count lists (counts of equal cycles
// add). Saturates a count at 2^64 - 1 rather than wrap.
std::vector<CalibrationCycleCount> merge_cycle_counts(std::span<const CalibrationCycleCount> a,
                                                      std::span<const CalibrationCycleCount> b);

// ---------------------------------------------------------------------------
// Bytes, for other processes and machines.
//
// A compact little-endian binary form: the 8 bytes "KVLPCAL\0", a 32-bit
// format version (kPartialFormatVersion), then profile count, clock, keys and
// per key its cycle counts, integers as LEB128 varints and cycle values as
// differences from the previous one. Texts are length-prefixed bytes, carried
// exactly (no UTF-8 requirement, as in ProfileReport).

inline constexpr std::uint32_t kPartialFormatVersion = 1;

std::string serialize_partial(const PartialCalibration& partial);

// Reads bytes made by serialize_partial back into an equal partial. Checks
// everything a partial promises (key order, ascending cycles, counts of at
// least 1, no keys without profiles) and fails with a message naming the
// byte offset, "partial calibration: <what> at byte <n>", or for another
// version "partial calibration: unsupported format version <v>, expected 1".
PartialCalibrationResult parse_partial(std::string_view bytes);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_CALIBRATION_PARTIAL_H_
