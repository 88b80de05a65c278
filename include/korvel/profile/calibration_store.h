// korvel/profile/calibration_store.h
//
// Calibration stores: a partial calibration on disk with its target, build id
// and the profiles it was made from, so that calibrations can be merged across
// runs, looked up and compared; and the calibration of a list of profile files.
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
// A measurement holds its summary plus the exact multiset of per-invocation
// cycles as [cycles, count] pairs, which is what merging needs; the summary
// members must agree with the pairs.
//
// The reader is as strict as the profile reader: every member required,
// unknown or repeated members, wrong types, numbers out of range, keys out of
// order or repeated, a source fingerprint given twice, or summaries that do
// not match their pairs fail the read with "<source>: <path>: <what>", with
// the byte offset where it helps.
//
// Example (a test compiles and runs it):
//
//   korvel_profile::FileCalibrationOptions options;
//   options.jobs = 4;
//   options.fingerprint = true;
//   auto calibrated = korvel_profile::calibrate_files(paths, options);
//   if (!calibrated.ok()) return fail(calibrated.error);
//   korvel_profile::CalibrationStore store{"chip-a", "build-42", std::move(calibrated.value->sources),
//                                          std::move(calibrated.value->partial)};
//   if (auto written = korvel_profile::write_calibration_store(store, "chip-a.store.json"); !written.ok())
//     return fail(written.error);
#ifndef KORVEL_PROFILE_CALIBRATION_STORE_H_
#define KORVEL_PROFILE_CALIBRATION_STORE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/result.h"
#include "korvel/profile/calibration.h"
#include "korvel/profile/calibration_partial.h"

namespace korvel_profile {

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
  std::vector<CalibrationSource> sources;  // at least one, fingerprints unique
  PartialCalibration partial;              // profile_count == sources.size()

  friend bool operator==(const CalibrationStore&, const CalibrationStore&) = default;
};

// The size and fingerprint of the file at `path`, read in pieces of 1 MiB.
// Fails with "<path>: <what>" for a file that cannot be read; standard input
// ("-") has no fingerprint that a later merge could compare and is refused.
korvel_package::Result<CalibrationSource> fingerprint_file(const std::string& path);

// The store's JSON text, as shown above: two-space indents, one measurement
// per few lines, texts escaped as the profile writer escapes them.
std::string calibration_store_json(const CalibrationStore& store);

// Reads a store held in memory; `source_name` names it in messages.
korvel_package::Result<CalibrationStore> parse_calibration_store(std::string_view json, std::string_view source_name);

// Reads the store at `path`; "-" reads standard input.
korvel_package::Result<CalibrationStore> read_calibration_store(const std::string& path);

// Writes the store to `path` as every korvel output file is written: through
// a temporary file beside it that replaces it only once complete and synced
// (a symbolic link's target is the file replaced, a device or FIFO is written
// in place, a replaced file keeps its mode and owner). "-" writes standard
// output. Fails with "<path>: <what>".
korvel_package::Status write_calibration_store(const CalibrationStore& store, const std::string& path);

// ---------------------------------------------------------------------------
// Merge, lookup and diff.

// A store with the name of the file it came from, as messages should show it.
struct NamedStore {
  std::string file;
  CalibrationStore store;
};

// The exact union of the stores, sources in input order, in one pass over all
// inputs (work linear in the total of their keys and pairs, times log K for K
// inputs). Refuses stores of different targets, build ids or clocks, and a
// source fingerprint present in two inputs, with a message naming both files.
// No input gives an empty store with no sources, which callers refuse before.
korvel_package::Result<CalibrationStore> merge_stores(std::span<const NamedStore> inputs);

struct LookupResult {
  bool exact = false;                      // the key itself; otherwise a pooled fallback
  std::vector<CalibrationKey> pooled_keys;  // ascending; one for an exact match
  // Over the pooled keys' samples; key = the kernel and the given dimensions.
  CalibrationMeasurement measurement;
};

// What a lookup found for a kernel.
enum class LookupMiss {
  NoKernel,      // the store has no key of this kernel
  NoDimensions,  // it has, but none whose dimensions include the ones asked for
};

// The measurement of `kernel` with exactly `dimensions`; otherwise the
// kernel's samples pooled over every key whose dimensions include all of
// `dimensions` (same names, same values), in time linear in those keys'
// pairs; nothing when no key qualifies, and `miss` (when given) says why.
std::optional<LookupResult> lookup_calibration(const CalibrationStore& store, std::string_view kernel,
                                               const std::map<std::string, std::string>& dimensions,
                                               LookupMiss* miss = nullptr);

enum class DiffPresence { Both, OnlyBase, OnlyNew };

struct DiffRow {
  CalibrationKey key;
  DiffPresence presence = DiffPresence::Both;
  std::optional<CalibrationMeasurement> base;
  std::optional<CalibrationMeasurement> next;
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

// ---------------------------------------------------------------------------
// Calibrating files.

// How calibrate_files reads its profiles.
struct FileCalibrationOptions {
  // Profiles read at a time, each on a thread of its own; 0 means one per
  // core. Memory holds at most this many profiles: each is added to its
  // thread's partial calibration and dropped before the next is read.
  unsigned jobs = 1;
  // Threads decoding one profile's tiles (korvel_package::ReadOptions::threads);
  // 0 lets the reader choose, which suits one job at a time.
  unsigned read_threads = 0;
  // Also fingerprint every file, for a store's sources.
  bool fingerprint = false;
  // Called as files are read, from any of the reading threads but never two
  // at once: bytes read so far and bytes in all over every file whose size
  // is known yet.
  std::function<void(std::uint64_t done_bytes, std::uint64_t total_bytes)> progress;
};

struct FileCalibration {
  PartialCalibration partial;              // every file added once
  std::vector<CalibrationSource> sources;  // one per file in the order given, when fingerprinted
  std::vector<std::uint64_t> clock_hz;     // each file's clock, in the order given
};

// Calibrates the profile files at `paths` ("-" is standard input) into one
// partial calibration, as add_profile would one by one. Fails with the first
// failure in the order given:
// - the same file given twice (the same path, or two paths of one file):
//   "<path> is given more than once; a profile may be counted only once";
// - a file that cannot be read or fingerprinted: the reader's
//   "<source>: <what>";
// - two fingerprinted files with the same contents:
//   "<a> and <b> have the same contents (fingerprint ...); a profile may be
//   counted only once";
// - profiles of different clocks: kClockMismatchMessage, then a line
//   "clocks: <path> <hz> Hz, ..." naming every file's clock.
// No path gives an empty partial (finish_calibration then refuses it).
// Starts up to `jobs` threads, which end before it returns.
korvel_package::Result<FileCalibration> calibrate_files(std::span<const std::string> paths,
                                                        const FileCalibrationOptions& options);

}  // namespace korvel_profile

#endif  // KORVEL_PROFILE_CALIBRATION_STORE_H_
