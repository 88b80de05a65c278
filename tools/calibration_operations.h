// What the `calibration` subcommands do with stores, apart from reading and
// printing them: merge, lookup with fallback, and diff.
#ifndef KORVEL_TOOLS_CALIBRATION_OPERATIONS_H_
#define KORVEL_TOOLS_CALIBRATION_OPERATIONS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calibration_store.h"
#include "korvel/package/result.h"
#include "korvel/profile/calibration.h"

namespace korvel_tool {

// A store with the name of the file it came from, for messages.
struct NamedStore {
  std::string file;
  CalibrationStore store;
};

// The exact union of the stores, sources in input order. Refuses stores of
// different targets, build ids or clocks, and a source fingerprint present in
// two inputs, with a message naming both files. No input gives an empty store
// with no sources, which callers refuse before.
korvel_package::Result<CalibrationStore> merge_stores(std::span<const NamedStore> inputs);

struct LookupResult {
  bool exact = false;  // the key itself; otherwise a pooled fallback
  std::vector<korvel_profile::CalibrationKey> pooled_keys;  // ascending; one for an exact match
  // Over the pooled keys' samples; key = the kernel and the given dimensions.
  korvel_profile::CalibrationMeasurement measurement;
};

// The measurement of `kernel` with exactly `dimensions`; otherwise the
// kernel's samples pooled over every key whose dimensions include all of
// `dimensions` (same names, same values); nothing when no key qualifies.
std::optional<LookupResult> lookup_calibration(const CalibrationStore& store, std::string_view kernel,
                                               const std::map<std::string, std::string>& dimensions);

enum class DiffPresence { Both, OnlyBase, OnlyNew };

struct DiffRow {
  korvel_profile::CalibrationKey key;
  DiffPresence presence = DiffPresence::Both;
  std::optional<korvel_profile::CalibrationMeasurement> base;
  std::optional<korvel_profile::CalibrationMeasurement> next;
};

struct CalibrationDiff {
  bool clocks_differ = false;  // compared in cycles all the same
  std::vector<DiffRow> rows;   // see diff_calibrations for the order
};

// The per-cent change from `base` to `next`: 0 when both are 0, nothing (an
// unbounded growth) when only `base` is 0.
std::optional<double> percent_change(std::uint32_t base, std::uint32_t next);

// Every key of either store with at least `min_samples` samples on each side
// it is present on. Keys in both come first, largest absolute relative change
// of the median first (an unbounded one before all), then by key; keys in
// only one store follow in key order.
CalibrationDiff diff_calibrations(const CalibrationStore& base, const CalibrationStore& next,
                                  std::uint64_t min_samples);

// Whether a row's median grew by more than `percent` per cent: keys in both
// stores only, and growth from a median of 0 always counts.
bool median_grew_above(const DiffRow& row, double percent);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_CALIBRATION_OPERATIONS_H_
