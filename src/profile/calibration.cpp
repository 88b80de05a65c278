#include "korvel/profile/calibration.h"
#include "korvel/profile/calibration_partial.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <utility>

#include "korvel/profile/cycle_arithmetic.h"
#include "package/internal/decimal.h"
#include "profile/internal/chunked_list.h"
#include "profile/internal/flat_hash.h"

namespace korvel_profile {
namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileMetadata;
using korvel_package::ProfileReport;
using korvel_package::ProfileStep;
using korvel_package::ProfileStepKind;

constexpr std::string_view kInvocations = "invocations";
constexpr std::size_t kInsertionSortLimit = 16;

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

// A key packed into one text: each of the kernel, then every dimension's name
// and value (sorted by name, unique names), as a 32-bit length and its bytes.
// A group owns this single text until the end.
char* put_packed(char* out, std::string_view text) {
  const auto size = static_cast<std::uint32_t>(text.size());
  std::memcpy(out, &size, sizeof size);
  std::memcpy(out + sizeof size, text.data(), text.size());
  return out + sizeof size + text.size();
}

// Name order as std::string's, deciding on the first bytes inline: names
// seldom share their first byte.
[[gnu::always_inline]] inline bool name_less(const std::string& a, const std::string& b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

std::string_view take_packed(std::string_view& packed) {
  std::uint32_t size = 0;
  std::memcpy(&size, packed.data(), sizeof size);
  const std::string_view text = packed.substr(sizeof size, size);
  packed.remove_prefix(sizeof size + size);
  return text;
}

CalibrationKey unpack_key(std::string_view packed) {
  CalibrationKey key;
  key.kernel = take_packed(packed);
  while (!packed.empty()) {
    const std::string_view name = take_packed(packed);
    key.dimensions.emplace_hint(key.dimensions.end(), name, take_packed(packed));
  }
  return key;
}

// A key seen before and the per-invocation cycles of its samples.
struct Group {
  std::string packed;
  internal::ChunkedList<std::uint32_t> cycles;
};

// Whether the first and the last sizeof(Word) of the `n` bytes at `a` and `b`
// agree: all of them, for sizeof(Word) <= n <= 2 * sizeof(Word).
template <typename Word>
[[gnu::always_inline]] inline bool ends_equal(const char* a, const char* b, std::size_t n) {
  Word a_head, a_tail, b_head, b_tail;
  std::memcpy(&a_head, a, sizeof(Word));
  std::memcpy(&a_tail, a + n - sizeof(Word), sizeof(Word));
  std::memcpy(&b_head, b, sizeof(Word));
  std::memcpy(&b_tail, b + n - sizeof(Word), sizeof(Word));
  return ((a_head ^ b_head) | (a_tail ^ b_tail)) == 0;
}

// Whether the `n` bytes at `a` and `b` are equal; texts of up to 16 bytes,
// the usual names and values, are compared inline.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  if (n >= 8 && n <= 16) return ends_equal<std::uint64_t>(a, b, n);
  if (n >= 4 && n < 8) return ends_equal<std::uint32_t>(a, b, n);
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a, b, n) == 0;
}

// Whether `packed` starts with `text` as put_packed wrote it; if so, drops it.
[[gnu::always_inline]] inline bool take_equal(std::string_view& packed, std::string_view text) {
  std::uint32_t size = 0;
  if (packed.size() < sizeof size + text.size()) return false;
  std::memcpy(&size, packed.data(), sizeof size);
  if (size != text.size() || !same_bytes(packed.data() + sizeof size, text.data(), text.size())) return false;
  packed.remove_prefix(sizeof size + text.size());
  return true;
}

// The key of one sample, found in reused scratch space: the kernel and the
// dimensions in key order, and their hash. A known key is recognised against
// its group's packed text without being packed itself; only a new key is.
struct KeyView {
  const std::string* kernel = nullptr;
  std::vector<const ProfileMetadata*> dimensions;  // sorted by name, unique names
  std::uint64_t hash = 0;

  // Finds the key and returns the step's invocation count, reading the
  // metadata once.
  std::uint32_t assign(const ProfileStep& step) {
    kernel = &step.kernel;
    dimensions.clear();
    const ProfileMetadata* invocations = nullptr;
    for (const ProfileMetadata& entry : step.metadata) {
      if (!is_excluded_dimension(entry.name)) {
        dimensions.push_back(&entry);
      } else if (invocations == nullptr && entry.name == kInvocations) {
        invocations = &entry;
      }
    }
    // Steps usually carry a handful of entries, where an insertion sort is the
    // fastest stable sort; a long list takes the n log n sort. Stability lets
    // the last entry of a repeated name win.
    if (dimensions.size() <= kInsertionSortLimit) {
      for (std::size_t i = 1; i < dimensions.size(); ++i) {
        const ProfileMetadata* entry = dimensions[i];
        if (!name_less(entry->name, dimensions[i - 1]->name)) continue;
        std::size_t j = i;
        while (j > 0 && name_less(entry->name, dimensions[j - 1]->name)) {
          dimensions[j] = dimensions[j - 1];
          --j;
        }
        dimensions[j] = entry;
      }
    } else {
      std::stable_sort(dimensions.begin(), dimensions.end(),
                       [](const ProfileMetadata* a, const ProfileMetadata* b) { return a->name < b->name; });
    }
    // Each text's hash seeds the next one's, so one hash covers the key in
    // order, read straight from the step.
    std::uint64_t h = internal::hash_text(step.kernel);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < dimensions.size(); ++i) {
      if (i + 1 < dimensions.size() && dimensions[i + 1]->name == dimensions[i]->name) continue;
      dimensions[kept++] = dimensions[i];
      h = internal::hash_text(dimensions[i]->name, h);
      h = internal::hash_text(dimensions[i]->value, h);
    }
    dimensions.resize(kept);
    hash = h;
    return invocations == nullptr ? 1 : parse_invocations(invocations->value);
  }

  // Whether `packed` (from pack()) holds this key.
  bool matches(std::string_view packed) const {
    if (!take_equal(packed, *kernel)) return false;
    for (const ProfileMetadata* entry : dimensions) {
      if (!take_equal(packed, entry->name) || !take_equal(packed, entry->value)) return false;
    }
    return packed.empty();
  }

  std::string pack() const {
    std::size_t bytes = sizeof(std::uint32_t) + kernel->size();
    for (const ProfileMetadata* entry : dimensions) {
      bytes += 2 * sizeof(std::uint32_t) + entry->name.size() + entry->value.size();
    }
    std::string packed(bytes, '\0');
    char* out = put_packed(packed.data(), *kernel);
    for (const ProfileMetadata* entry : dimensions) {
      out = put_packed(out, entry->name);
      out = put_packed(out, entry->value);
    }
    return packed;
  }
};

// The groups and a hash index into them, so that a known key costs a hash
// and a comparison, and only a new key allocates.
class GroupTable {
 public:
  Group& find_or_insert(const KeyView& key) {
    std::uint32_t index = index_.find_if(key.hash, [&](std::uint32_t i) { return key.matches(groups_[i].packed); });
    if (index == internal::HashIndex::kAbsent) {
      index = static_cast<std::uint32_t>(groups_.size());
      groups_.push_back({key.pack(), {}});
      index_.insert({}, key.hash, index);
    }
    return groups_[index];
  }

  std::vector<Group>& groups() { return groups_; }

 private:
  internal::HashIndex index_;
  std::vector<Group> groups_;
};


// Turns each group's unsorted cycles into ascending (value, count) pairs in
// linear time: a counting pass over the value range when the range is small
// next to the sample count (the usual case: one kernel's durations cluster),
// otherwise an LSD radix sort that skips the bytes all values share.
class CycleCounter {
 public:
  void count(const internal::ChunkedList<std::uint32_t>& list, std::vector<CalibrationCycleCount>& out) {
    out.clear();
    const std::size_t n = list.size();
    std::uint32_t low = ~std::uint32_t{0};
    std::uint32_t high = 0;
    list.for_each_chunk([&](const std::uint32_t* values, std::uint32_t count) {
      for (std::uint32_t i = 0; i < count; ++i) {
        low = std::min(low, values[i]);
        high = std::max(high, values[i]);
      }
    });
    if (n == 0) return;
    const std::uint64_t range = std::uint64_t{high} - low + 1;
    // Counts fit 32 bits below 2^32 samples; the tally is read straight from the chunks.
    if (n >= 32 && range <= n + 4096 && n <= 0xffff'ffffu) {
      tally_.assign(range, 0);
      list.for_each_chunk([&](const std::uint32_t* values, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i) ++tally_[values[i] - low];
      });
      for (std::size_t i = 0; i < range; ++i) {
        if (tally_[i] != 0) out.push_back({static_cast<std::uint32_t>(low + i), tally_[i]});
      }
      return;
    }
    list.copy_to(values_);
    if (n < 32) {
      std::sort(values_.begin(), values_.end());
    } else {
      radix_sort(values_);
    }
    run_lengths(values_, out);
  }

 private:
  static void run_lengths(const std::vector<std::uint32_t>& sorted, std::vector<CalibrationCycleCount>& out) {
    for (const std::uint32_t c : sorted) {
      if (!out.empty() && out.back().cycles == c) {
        ++out.back().count;
      } else {
        out.push_back({c, 1});
      }
    }
  }

  void radix_sort(std::vector<std::uint32_t>& values) {
    std::uint32_t all_and = ~std::uint32_t{0};
    std::uint32_t all_or = 0;
    for (const std::uint32_t v : values) {
      all_and &= v;
      all_or |= v;
    }
    const std::uint32_t varying = all_and ^ all_or;
    scratch_.resize(values.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
      if (((varying >> shift) & 0xFF) == 0) continue;
      std::size_t offsets[257] = {};
      for (const std::uint32_t v : values) ++offsets[((v >> shift) & 0xFF) + 1];
      for (std::size_t i = 1; i < 257; ++i) offsets[i] += offsets[i - 1];
      for (const std::uint32_t v : values) scratch_[offsets[(v >> shift) & 0xFF]++] = v;
      values.swap(scratch_);
    }
  }

  std::vector<std::uint32_t> tally_;
  std::vector<std::uint32_t> values_;
  std::vector<std::uint32_t> scratch_;
};

bool key_less(const PartialMeasurement& a, const PartialMeasurement& b) { return a.key < b.key; }

// Sum of a key's counts; false if it passes 2^64 - 1.
bool total_count(std::span<const CalibrationCycleCount> counts, std::uint64_t& total) {
  total = 0;
  for (const CalibrationCycleCount& c : counts) {
    if (c.count > UINT64_MAX - total) return false;
    total += c.count;
  }
  return true;
}

// Merges `from` (ascending keys) into `into` (ascending keys). The caller has
// checked that no key's total count overflows.
void merge_measurements(std::vector<PartialMeasurement>& into, std::vector<PartialMeasurement>&& from) {
  if (from.empty()) return;
  if (into.empty()) {
    into = std::move(from);
    return;
  }
  std::vector<PartialMeasurement> merged;
  merged.reserve(into.size() + from.size());
  auto a = into.begin();
  auto b = from.begin();
  while (a != into.end() && b != from.end()) {
    const auto order = a->key <=> b->key;
    if (order < 0) {
      merged.push_back(std::move(*a++));
    } else if (order > 0) {
      merged.push_back(std::move(*b++));
    } else {
      a->cycle_counts = merge_cycle_counts(a->cycle_counts, b->cycle_counts);
      merged.push_back(std::move(*a++));
      ++b;
    }
  }
  for (; a != into.end(); ++a) merged.push_back(std::move(*a));
  for (; b != from.end(); ++b) merged.push_back(std::move(*b));
  into = std::move(merged);
}

// Whether merging `from` into `into` keeps every key's total within 64 bits.
bool totals_fit(const std::vector<PartialMeasurement>& into, const std::vector<PartialMeasurement>& from) {
  auto a = into.begin();
  auto b = from.begin();
  while (a != into.end() && b != from.end()) {
    const auto order = a->key <=> b->key;
    if (order < 0) {
      ++a;
    } else if (order > 0) {
      ++b;
    } else {
      std::uint64_t ta = 0;
      std::uint64_t tb = 0;
      if (!total_count(a->cycle_counts, ta) || !total_count(b->cycle_counts, tb) || tb > UINT64_MAX - ta) return false;
      ++a;
      ++b;
    }
  }
  return true;
}

}  // namespace

std::uint32_t invocation_count(const ProfileStep& step) noexcept {
  for (const ProfileMetadata& entry : step.metadata) {
    if (entry.name == kInvocations) return parse_invocations(entry.value);
  }
  return 1;
}

std::vector<CalibrationCycleCount> merge_cycle_counts(std::span<const CalibrationCycleCount> a,
                                                      std::span<const CalibrationCycleCount> b) {
  std::vector<CalibrationCycleCount> merged;
  merged.reserve(a.size() + b.size());
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].cycles < b[j].cycles) {
      merged.push_back(a[i++]);
    } else if (b[j].cycles < a[i].cycles) {
      merged.push_back(b[j++]);
    } else {
      const std::uint64_t count = a[i].count > UINT64_MAX - b[j].count ? UINT64_MAX : a[i].count + b[j].count;
      merged.push_back({a[i].cycles, count});
      ++i;
      ++j;
    }
  }
  merged.insert(merged.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  return merged;
}

korvel_package::Status add_profiles(PartialCalibration& partial, std::span<const ProfileReport> reports) {
  if (reports.empty()) return korvel_package::Status::success();
  const std::uint64_t clock_hz = partial.profile_count > 0 ? partial.clock_hz : reports.front().clock_hz;
  for (const ProfileReport& report : reports) {
    if (report.clock_hz != clock_hz) return korvel_package::Status::failure(std::string(kClockMismatchMessage));
  }
  if (reports.size() > UINT64_MAX - partial.profile_count) return korvel_package::Status::failure(std::string(kCountOverflowMessage));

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
  std::vector<PartialMeasurement> added;
  added.reserve(groups.size());
  CycleCounter counter;
  for (Group& group : groups) {
    PartialMeasurement m;
    counter.count(group.cycles, m.cycle_counts);
    m.key = unpack_key(group.packed);
    std::string().swap(group.packed);
    added.push_back(std::move(m));
  }
  std::sort(added.begin(), added.end(), key_less);

  // Totals of one call fit: a call cannot hold 2^64 samples.
  if (!totals_fit(partial.measurements, added)) return korvel_package::Status::failure(std::string(kCountOverflowMessage));
  merge_measurements(partial.measurements, std::move(added));
  partial.clock_hz = clock_hz;
  partial.profile_count += reports.size();
  return korvel_package::Status::success();
}

korvel_package::Status add_profile(PartialCalibration& partial, const ProfileReport& report) {
  return add_profiles(partial, std::span<const ProfileReport>(&report, 1));
}

korvel_package::Status merge_partials(PartialCalibration& into, const PartialCalibration& other) {
  if (other.profile_count == 0) return korvel_package::Status::success();
  if (into.profile_count > 0 && into.clock_hz != other.clock_hz) return korvel_package::Status::failure(std::string(kClockMismatchMessage));
  if (other.profile_count > UINT64_MAX - into.profile_count) return korvel_package::Status::failure(std::string(kCountOverflowMessage));
  if (!totals_fit(into.measurements, other.measurements)) return korvel_package::Status::failure(std::string(kCountOverflowMessage));
  merge_measurements(into.measurements, std::vector<PartialMeasurement>(other.measurements));
  into.clock_hz = other.clock_hz;
  into.profile_count += other.profile_count;
  return korvel_package::Status::success();
}

CalibrationMeasurement measure_partial(const PartialMeasurement& measurement) {
  CalibrationMeasurement m;
  m.key = measurement.key;
  const auto& counts = measurement.cycle_counts;
  if (counts.empty()) return m;
  std::uint64_t n = 0;
  for (const CalibrationCycleCount& c : counts) n += c.count;
  m.samples = n;
  m.minimum_cycles = counts.front().cycles;
  m.maximum_cycles = counts.back().cycles;
  // The values at sorted positions (n - 1) * p / 100, found by walking the
  // cumulative counts. (n - 1) * 95 fits 64 bits for any n a machine can count.
  const std::uint64_t median_index = (n - 1) / 100 * 50 + (n - 1) % 100 * 50 / 100;
  const std::uint64_t p95_index = (n - 1) / 100 * 95 + (n - 1) % 100 * 95 / 100;
  std::uint64_t seen = 0;
  bool median_found = false;
  for (const CalibrationCycleCount& c : counts) {
    seen += c.count;
    if (!median_found && median_index < seen) {
      m.median_cycles = c.cycles;
      median_found = true;
    }
    if (p95_index < seen) {
      m.p95_cycles = c.cycles;
      break;
    }
  }
  return m;
}

CalibrationResult finish_calibration(const PartialCalibration& partial, std::string_view target,
                                     std::string_view build_id) {
  if (partial.profile_count == 0) return CalibrationResult::failure(std::string(kNoProfilesMessage));
  CalibrationDatabase database;
  database.schema_version = 1;
  database.target = target;
  database.build_id = build_id;
  database.clock_hz = partial.clock_hz;
  database.measurements.reserve(partial.measurements.size());
  for (const PartialMeasurement& m : partial.measurements) database.measurements.push_back(measure_partial(m));
  return CalibrationResult::success(std::move(database));
}

CalibrationResult calibrate_profiles(std::span<const ProfileReport> reports, std::string_view target,
                                     std::string_view build_id) {
  if (reports.empty()) return CalibrationResult::failure(std::string(kNoProfilesMessage));
  PartialCalibration partial;
  if (auto added = add_profiles(partial, reports); !added.ok()) {
    return CalibrationResult::failure(std::move(added.error));
  }
  return finish_calibration(partial, target, build_id);
}

}  // namespace korvel_profile
