// Calibration stores: a partial calibration on disk with its target, build id
// and the profiles it was made from, so that calibrations can be merged across
// runs, looked up and compared.
//
//   {"format": "korvel-calibration", "format_version": 1,
//    "target": "demo", "build_id": "example", "clock_hz": 1850000000,
//    "sources": [{"file": "run.json", "size_bytes": 5120,
//                 "fingerprint": "xxh3-128:9f0c...(32 hex digits)"}],
//    "measurements": [
//      {"key": {"kernel": "add", "dimensions": {"block": "1"}},
//       "samples": 3, "minimum_cycles": 450, "median_cycles": 612,
//       "p95_cycles": 738, "maximum_cycles": 738,
//       "cycle_counts": [[450, 1], [612, 1], [738, 1]]}]}
//
// A measurement holds what `calibrate --format json` shows for its key plus
// the exact multiset of per-invocation cycles as [cycles, count] pairs, which
// is what merging needs; the summary members must agree with the pairs.
//
// The reader is as strict as the profile reader: every member required,
// unknown or repeated members, wrong types, numbers out of range, keys out of
// order or repeated, a source fingerprint given twice, or summaries that do
// not match their pairs fail the read with "<source>: <path>: <what>", with
// the byte offset where it helps.
#ifndef KORVEL_TOOLS_CALIBRATION_STORE_H_
#define KORVEL_TOOLS_CALIBRATION_STORE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/result.h"
#include "korvel/profile/calibration_partial.h"

namespace korvel_tool {

inline constexpr std::string_view kStoreFormat = "korvel-calibration";
inline constexpr std::uint64_t kStoreFormatVersion = 1;

// One profile a store was made from.
struct CalibrationSource {
  std::string file;              // the path it was given as
  std::uint64_t size_bytes = 0;
  std::string fingerprint;       // "xxh3-128:" and 32 lower-case hex digits of its bytes

  friend bool operator==(const CalibrationSource&, const CalibrationSource&) = default;
};

struct CalibrationStore {
  std::string target;
  std::string build_id;
  std::vector<CalibrationSource> sources;          // at least one, fingerprints unique
  korvel_profile::PartialCalibration partial;     // profile_count == sources.size()

  friend bool operator==(const CalibrationStore&, const CalibrationStore&) = default;
};

// The size and fingerprint of the file at `path`, read in pieces. Fails with
// "<path>: <what>" for a file that cannot be read; standard input ("-") has no
// fingerprint that a later merge could compare and is refused.
korvel_package::Result<CalibrationSource> fingerprint_file(const std::string& path);

std::string calibration_store_json(const CalibrationStore& store);

korvel_package::Result<CalibrationStore> parse_calibration_store(std::string_view json, std::string_view source_name);

// Reads the store at `path`; "-" reads standard input.
korvel_package::Result<CalibrationStore> read_calibration_store(const std::string& path);

// Writes the store to `path` ("-" for standard output) through a temporary file
// beside it that replaces `path` only when complete. Returns an empty text or
// the failure naming the file.
[[nodiscard]] std::string write_calibration_store(const CalibrationStore& store, const std::string& path);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_CALIBRATION_STORE_H_
