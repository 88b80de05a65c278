// The renderings of what is done with calibration stores: a lookup's answer
// and the comparison of two stores, as JSON and as tables. (A store itself is
// written by korvel::profile; its database by report_output.h.)
#ifndef KORVEL_OUTPUT_CALIBRATION_OUTPUT_H_
#define KORVEL_OUTPUT_CALIBRATION_OUTPUT_H_

#include <optional>
#include <string>

#include "korvel/profile/calibration_store.h"
#include "output/text_output.h"

namespace korvel_output {

// "gemm block=4 kernelClass=Gemm": the kernel and dimensions, escaped for the terminal.
std::string key_text(const korvel_profile::CalibrationKey& key);

// A per-cent change as every table shows it (change_percent_text): "+50.0%", or "-" for none.
std::string percent_change_text(const std::optional<double>& percent);

// {"key", "match": "exact" or "fallback", "pooled_key_count", "pooled_keys",
// then the measurement's figures}.
void write_lookup_json(TextOutput& out, const korvel_profile::LookupResult& found);
// The key and how it matched, its figures, and the pooled keys of a fallback.
void write_lookup_table(TextOutput& out, const korvel_profile::LookupResult& found);

// The two stores compared and how the files were named on the command line.
struct StoreComparison {
  const korvel_profile::CalibrationStore& base;
  const korvel_profile::CalibrationStore& next;
  std::string base_file;
  std::string new_file;
  const korvel_profile::CalibrationDiff& diff;
};

// {"base": {file, target, build_id, clock_hz}, "new": {...}, "clocks_differ",
// "keys": [{"key", "in", "base", "new", and for keys in both the change of the
// median, p95 and maximum in cycles and per cent}]}.
void write_store_diff_json(TextOutput& out, const StoreComparison& comparison);
// The stores' facts, then one row per key. Narrow, the rows fit 80 columns
// with the median only (what --fail-above watches), kernel and dimensions cut
// to fit; wide, every figure and the full texts.
void write_store_diff_table(TextOutput& out, const StoreComparison& comparison, bool wide);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_CALIBRATION_OUTPUT_H_
