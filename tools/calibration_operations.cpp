/*
 * Implements the calibration store operations behind calibration merge, lookup and diff.
 * merge_stores checks each store against the first for target, build id and clock, rejects a
 * profile fingerprint seen twice, then folds every partial into one. lookup_calibration and
 * diff_calibrations both rely on the partial's measurements being sorted by key: lookup
 * binary-searches a kernel's adjacent keys, and diff walks two sorted lists in step.
 * percent_change is shared by the diff ordering and median_grew_above, which both treat growth
 * from a zero median as unbounded.
 */
#include "calibration_operations.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "report_output.h"

namespace korvel_tool {
namespace {

using korvel_profile::CalibrationMeasurement;
using korvel_profile::PartialMeasurement;

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", printable(text)); }

// True when every wanted pair appears in dimensions with an equal value; extra dimensions do not
// matter. {block:3, warp:2} includes {block:3}, and any key includes an empty wanted map.
bool includes(const std::map<std::string, std::string>& dimensions, const std::map<std::string, std::string>& wanted) {
  for (const auto& [name, value] : wanted) {
    const auto found = dimensions.find(name);
    if (found == dimensions.end() || found->second != value) return false;
  }
  return true;
}

}  // namespace

// An empty input gives an empty store with no target or build id. Otherwise every input, including
// the first, is compared with the first, so errors always name the first file and the one that
// differs.
korvel_package::Result<CalibrationStore> merge_stores(std::span<const NamedStore> inputs) {
  using R = korvel_package::Result<CalibrationStore>;
  CalibrationStore merged;
  if (inputs.empty()) return R::success(std::move(merged));
  const NamedStore& first = inputs.front();
  merged.target = first.store.target;
  merged.build_id = first.store.build_id;
  // Fingerprint -> (input, source) of where it was first seen. An ordered map:
  // the calibration's key table is the one hash table of this code.
  std::map<std::string, std::pair<std::size_t, std::size_t>> seen;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const NamedStore& input = inputs[i];
    // Both file names are prepared once per input for the three mismatch messages below.
    const std::string both = printable(first.file) + " and " + printable(input.file);
    if (input.store.target != first.store.target) {
      return R::failure(fmt::format("{} have different targets ({} and {})", both, quoted(first.store.target),
                                    quoted(input.store.target)));
    }
    if (input.store.build_id != first.store.build_id) {
      return R::failure(fmt::format("{} have different build ids ({} and {})", both, quoted(first.store.build_id),
                                    quoted(input.store.build_id)));
    }
    if (input.store.partial.clock_hz != first.store.partial.clock_hz) {
      return R::failure(fmt::format("{} have different clocks ({} Hz and {} Hz)", both,
                                    first.store.partial.clock_hz, input.store.partial.clock_hz));
    }
    for (std::size_t s = 0; s < input.store.sources.size(); ++s) {
      const CalibrationSource& source = input.store.sources[s];
      // The first occurrence of a fingerprint wins the map entry, so a duplicate finds where it
      // was first seen and the error can name both files.
      const auto [at, inserted] = seen.emplace(source.fingerprint, std::make_pair(i, s));
      if (!inserted) {
        const NamedStore& other = inputs[at->second.first];
        const CalibrationSource& earlier = other.store.sources[at->second.second];
        return R::failure(fmt::format(
            "{} and {} both hold the profile with fingerprint {} (as {} and {}); merging would count it twice",
            printable(other.file), printable(input.file), source.fingerprint, quoted(earlier.file),
            quoted(source.file)));
      }
      merged.sources.push_back(source);
    }
    // Partials are merged in input order after the input's sources were accepted. A library error
    // gets the input's file name put in front, as calibrate's reader messages have.
    if (auto merged_in = korvel_profile::merge_partials(merged.partial, input.store.partial); !merged_in.ok()) {
      std::string error = std::move(merged_in.error);
      return R::failure(printable(input.file) + ": " + error);
    }
  }
  return R::success(std::move(merged));
}

std::optional<LookupResult> lookup_calibration(const CalibrationStore& store, std::string_view kernel,
                                               const std::map<std::string, std::string>& dimensions) {
  const auto& measurements = store.partial.measurements;
  // Keys of one kernel are adjacent, in ascending order.
  const auto begin = std::lower_bound(measurements.begin(), measurements.end(), kernel,
                                      [](const PartialMeasurement& m, std::string_view k) { return m.key.kernel < k; });
  auto end = begin;
  while (end != measurements.end() && end->key.kernel == kernel) ++end;
  if (begin == end) return std::nullopt;

  LookupResult result;
  for (auto it = begin; it != end; ++it) {
    // A key whose dimensions equal the request exactly is returned alone and unpooled. With no
    // --dimension this is the kernel's key with no dimensions, if it has one.
    if (it->key.dimensions == dimensions) {
      result.exact = true;
      result.pooled_keys = {it->key};
      result.measurement = korvel_profile::measure_partial(*it);
      return result;
    }
  }
  PartialMeasurement pooled;
  pooled.key = {std::string(kernel), dimensions};
  // Otherwise the cycle counts of every key that includes the requested dimensions are pooled.
  // With an empty request that means all of the kernel's keys.
  for (auto it = begin; it != end; ++it) {
    if (!includes(it->key.dimensions, dimensions)) continue;
    pooled.cycle_counts = korvel_profile::merge_cycle_counts(pooled.cycle_counts, it->cycle_counts);
    result.pooled_keys.push_back(it->key);
  }
  // The kernel exists but no key matched, which the caller reports with the dimensions.
  if (result.pooled_keys.empty()) return std::nullopt;
  result.measurement = korvel_profile::measure_partial(pooled);
  return result;
}

std::optional<double> percent_change(std::uint32_t base, std::uint32_t next) {
  // A zero base gives 0% when next is also zero and no value otherwise. 200 -> 230 cycles gives
  // (230 - 200) / 200 * 100 = 15%.
  if (base == 0) return next == 0 ? std::optional<double>(0.0) : std::nullopt;
  return (static_cast<double>(next) - static_cast<double>(base)) / static_cast<double>(base) * 100.0;
}

CalibrationDiff diff_calibrations(const CalibrationStore& base, const CalibrationStore& next,
                                  std::uint64_t min_samples) {
  CalibrationDiff diff;
  diff.clocks_differ = base.partial.clock_hz != next.partial.clock_hz;
  const auto& a = base.partial.measurements;
  const auto& b = next.partial.measurements;
  std::vector<DiffRow> both;
  std::vector<DiffRow> one_sided;
  std::size_t i = 0;
  std::size_t j = 0;
  // Both lists are walked in step like a sorted merge. A key present in only one store becomes a
  // one-sided row, and equal keys become one row with both sides.
  while (i < a.size() || j < b.size()) {
    DiffRow row;
    if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
      row.key = a[i].key;
      row.presence = DiffPresence::OnlyBase;
      row.base = korvel_profile::measure_partial(a[i++]);
    } else if (i == a.size() || b[j].key < a[i].key) {
      row.key = b[j].key;
      row.presence = DiffPresence::OnlyNew;
      row.next = korvel_profile::measure_partial(b[j++]);
    } else {
      row.key = a[i].key;
      row.base = korvel_profile::measure_partial(a[i++]);
      row.next = korvel_profile::measure_partial(b[j++]);
    }
    // Each side present must reach min_samples, so a one-sided row is checked only on its own
    // side. With the default 0, every row is kept.
    if ((row.base && row.base->samples < min_samples) || (row.next && row.next->samples < min_samples)) continue;
    (row.presence == DiffPresence::Both ? both : one_sided).push_back(std::move(row));
  }
  // Unbounded changes first, then by magnitude; ties keep key order.
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(both.size());
  for (std::size_t k = 0; k < both.size(); ++k) {
    const auto change = percent_change(both[k].base->median_cycles, both[k].next->median_cycles);
    // A change from a zero median has no percentage and sorts first as HUGE_VAL: 0 -> 5 cycles
    // comes before 100 -> 300 (200%).
    order.emplace_back(change ? std::fabs(*change) : HUGE_VAL, k);
  }
  // Descending by magnitude, so a drop of 20% ranks above a growth of 10%. One-sided rows are
  // appended after all rows with both sides.
  std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (const auto& [magnitude, k] : order) diff.rows.push_back(std::move(both[k]));
  for (DiffRow& row : one_sided) diff.rows.push_back(std::move(row));
  return diff;
}

bool median_grew_above(const DiffRow& row, double percent) {
  // Only keys present in both stores can fail. A change with no percentage, from a zero median,
  // counts as above any limit, and 100 -> 106 cycles (6%) fails a limit of 5.
  if (row.presence != DiffPresence::Both) return false;
  const auto change = percent_change(row.base->median_cycles, row.next->median_cycles);
  return !change || *change > percent;
}

}  // namespace korvel_tool
