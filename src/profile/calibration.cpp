#include "korvel/profile/calibration.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "korvel/profile/cycle_arithmetic.h"
#include "package/internal/decimal.h"
#include "profile/internal/flat_hash.h"

namespace korvel_profile {
namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileMetadata;
using korvel_package::ProfileReport;
using korvel_package::ProfileStep;
using korvel_package::ProfileStepKind;

constexpr std::string_view kInvocations = "invocations";

bool is_excluded_dimension(std::string_view name) {
  return name == "reason" || name == "value" || name == kInvocations;
}

// The invocation-count rules: an optional '+' and decimal digits, leading
// zeros allowed, up to 2^32 - 1; anything else, and 0, counts as 1.
std::uint32_t parse_invocations(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  using korvel_package::internal::Decimal;
  if (korvel_package::internal::parse_decimal(text, 0xFFFF'FFFFull, value, true) != Decimal::ok) return 1;
  return value == 0 ? 1 : static_cast<std::uint32_t>(value);
}

// A key seen before: owned texts, dimensions sorted by name with unique names.
struct Group {
  std::string kernel;
  std::vector<std::pair<std::string, std::string>> dimensions;
  std::vector<std::uint32_t> cycles;
};

// The key of one sample as views into the report, built in reused scratch space.
struct KeyView {
  std::string_view kernel;
  std::vector<const ProfileMetadata*> dimensions;  // sorted by name, unique names

  // Collects the kept entries and returns the step's invocation count, reading
  // the metadata once.
  std::uint32_t assign(const ProfileStep& step) {
    kernel = step.kernel;
    dimensions.clear();
    const ProfileMetadata* invocations = nullptr;
    for (const ProfileMetadata& entry : step.metadata) {
      if (!is_excluded_dimension(entry.name)) {
        dimensions.push_back(&entry);
      } else if (invocations == nullptr && entry.name == kInvocations) {
        invocations = &entry;
      }
    }
    // Steps carry a handful of entries: an insertion sort is the fastest stable
    // sort here, and stability lets the last entry of a repeated name win.
    for (std::size_t i = 1; i < dimensions.size(); ++i) {
      const ProfileMetadata* entry = dimensions[i];
      if (!(entry->name < dimensions[i - 1]->name)) continue;
      std::size_t j = i;
      while (j > 0 && entry->name < dimensions[j - 1]->name) {
        dimensions[j] = dimensions[j - 1];
        --j;
      }
      dimensions[j] = entry;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
      if (i + 1 < dimensions.size() && dimensions[i + 1]->name == dimensions[i]->name) continue;
      dimensions[kept++] = dimensions[i];
    }
    dimensions.resize(kept);
    return invocations == nullptr ? 1 : parse_invocations(invocations->value);
  }

  std::uint64_t hash() const {
    std::uint64_t h = internal::hash_text(kernel);
    for (const ProfileMetadata* entry : dimensions) {
      h = h * 0x100000001b3ull + internal::hash_text(entry->name);
      h = h * 0x100000001b3ull + internal::hash_text(entry->value);
    }
    return internal::mix64(h);
  }

  bool equals(const Group& group) const {
    if (group.kernel != kernel || group.dimensions.size() != dimensions.size()) return false;
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
      if (group.dimensions[i].first != dimensions[i]->name ||
          group.dimensions[i].second != dimensions[i]->value) {
        return false;
      }
    }
    return true;
  }

  Group to_group() const {
    Group group;
    group.kernel = kernel;
    group.dimensions.reserve(dimensions.size());
    for (const ProfileMetadata* entry : dimensions) group.dimensions.emplace_back(entry->name, entry->value);
    return group;
  }
};

// The groups and a hash index into them, so that a known key costs a hash
// and a comparison, and only a new key allocates.
class GroupTable {
 public:
  Group& find_or_insert(const KeyView& key) {
    const std::uint64_t h = key.hash();
    std::uint32_t index = index_.find_if(h, [&](std::uint32_t i) { return key.equals(groups_[i]); });
    if (index == internal::HashIndex::kAbsent) {
      index = static_cast<std::uint32_t>(groups_.size());
      groups_.push_back(key.to_group());
      index_.insert({}, h, index);
    }
    return groups_[index];
  }

  std::vector<Group>& groups() { return groups_; }

 private:
  internal::HashIndex index_;
  std::vector<Group> groups_;
};

// min, percentile 50, percentile 95 and max of an unsorted list, as if it were
// sorted, in linear time.
CalibrationMeasurement measure(std::vector<std::uint32_t>& cycles) {
  CalibrationMeasurement m;
  const std::size_t n = cycles.size();
  m.samples = n;
  const auto [low, high] = std::minmax_element(cycles.begin(), cycles.end());
  m.minimum_cycles = *low;
  m.maximum_cycles = *high;
  const std::size_t median_index = (n - 1) * 50 / 100;
  const std::size_t p95_index = (n - 1) * 95 / 100;
  std::nth_element(cycles.begin(), cycles.begin() + static_cast<std::ptrdiff_t>(median_index), cycles.end());
  m.median_cycles = cycles[median_index];
  std::nth_element(cycles.begin() + static_cast<std::ptrdiff_t>(median_index), cycles.begin() + static_cast<std::ptrdiff_t>(p95_index),
                   cycles.end());
  m.p95_cycles = cycles[p95_index];
  return m;
}

}  // namespace

std::uint32_t invocation_count(const ProfileStep& step) noexcept {
  for (const ProfileMetadata& entry : step.metadata) {
    if (entry.name == kInvocations) return parse_invocations(entry.value);
  }
  return 1;
}

CalibrationResult calibrate_profiles(std::span<const ProfileReport> reports, std::string_view target,
                                     std::string_view build_id) {
  if (reports.empty()) return CalibrationResult::failure(std::string(kNoProfilesMessage));
  const std::uint64_t clock_hz = reports.front().clock_hz;
  for (const ProfileReport& report : reports) {
    if (report.clock_hz != clock_hz) return CalibrationResult::failure(std::string(kClockMismatchMessage));
  }

  GroupTable table;
  KeyView key;
  for (const ProfileReport& report : reports) {
    for (const auto& tile : report.tiles) {
      const std::size_t count = tile.samples.size();
      const CycleSample* samples = tile.samples.data();
      for (std::size_t i = 0; i < count; ++i) {
        const CycleSample& sample = samples[i];
        const ProfileStep& step = sample.step;
        if (step.kind != ProfileStepKind::Compute || step.kernel.empty()) continue;
        const std::uint32_t cycles = duration(sample);
        const std::uint32_t invocations = key.assign(step);
        // Ceiling division that cannot overflow: (d + n - 1) / n would for d near 2^32.
        const std::uint32_t per_invocation = cycles / invocations + (cycles % invocations != 0 ? 1 : 0);
        table.find_or_insert(key).cycles.push_back(per_invocation);
      }
    }
  }

  std::vector<Group>& groups = table.groups();
  std::vector<CalibrationMeasurement> measurements;
  measurements.reserve(groups.size());
  for (Group& group : groups) {
    CalibrationMeasurement m = measure(group.cycles);
    m.key.kernel = std::move(group.kernel);
    for (auto& [name, value] : group.dimensions) m.key.dimensions.emplace(std::move(name), std::move(value));
    measurements.push_back(std::move(m));
  }
  std::sort(measurements.begin(), measurements.end(),
            [](const CalibrationMeasurement& a, const CalibrationMeasurement& b) { return a.key < b.key; });

  CalibrationDatabase database;
  database.schema_version = 1;
  database.target = target;
  database.build_id = build_id;
  database.clock_hz = clock_hz;
  database.measurements = std::move(measurements);
  return CalibrationResult::success(std::move(database));
}

}  // namespace korvel_profile
