// What must hold for any input to the calibration store reader, and to the
// partial calibration bytes reader: shared by the fuzz target and the replay
// of its corpus in the ordinary tests.
#ifndef KORVEL_TESTS_SUPPORT_CALIBRATION_STORE_CHECKS_H_
#define KORVEL_TESTS_SUPPORT_CALIBRATION_STORE_CHECKS_H_

#include <string>
#include <string_view>

#include "korvel/profile/calibration_store.h"
#include "korvel/profile/calibration_partial.h"

namespace korvel_test {

// An empty text, or the first broken rule: a failure names its source; a store
// that reads has one profile per source, ascending unique keys, and writes
// back to text that reads to an equal store and the same text; its partial's
// bytes read back equal. The same input read as partial bytes either fails
// with the reader's prefix or round-trips.
inline std::string calibration_store_violation(std::string_view input) {
  auto store = korvel_profile::parse_calibration_store(input, "fuzz.json");
  if (!store.ok()) {
    if (store.error.rfind("fuzz.json: ", 0) != 0) return "store failure without its source: " + store.error;
  } else {
    const korvel_profile::CalibrationStore& s = *store.value;
    if (s.sources.empty() || s.partial.profile_count != s.sources.size()) return "profile count is not the source count";
    for (std::size_t i = 1; i < s.partial.measurements.size(); ++i) {
      if (!(s.partial.measurements[i - 1].key < s.partial.measurements[i].key)) return "keys not ascending";
    }
    const std::string text = korvel_profile::calibration_store_json(s);
    auto again = korvel_profile::parse_calibration_store(text, "again.json");
    if (!again.ok()) return "written store does not read: " + again.error;
    if (!(*again.value == s)) return "written store reads differently";
    if (korvel_profile::calibration_store_json(*again.value) != text) return "writing is not stable";
    auto bytes = korvel_profile::parse_partial(korvel_profile::serialize_partial(s.partial));
    if (!bytes.ok() || !(*bytes.value == s.partial)) return "partial bytes do not round-trip";
    if (!korvel_profile::finish_calibration(s.partial, s.target, s.build_id).ok()) return "a read store does not finish";
  }
  auto partial = korvel_profile::parse_partial(input);
  if (!partial.ok()) {
    if (partial.error.rfind("partial calibration: ", 0) != 0) return "partial failure without prefix: " + partial.error;
  } else if (korvel_profile::serialize_partial(*partial.value) != input) {
    return "partial bytes read but write back differently";
  }
  return {};
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_CALIBRATION_STORE_CHECKS_H_
