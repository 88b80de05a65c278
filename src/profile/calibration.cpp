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

using korvel_package::MetadataIds;
using korvel_package::ProfileColumns;
using korvel_package::ProfileMetadata;
using korvel_package::ProfileReport;
using korvel_package::ProfileStep;
using korvel_package::ProfileStepKind;
using korvel_package::TextId;

constexpr std::string_view kInvocations = "invocations";
constexpr std::size_t kInsertionSortLimit = 16;

// The invocation-count rules: an optional '+' and decimal digits, leading
// zeros allowed, up to 2^32 - 1; anything else, and 0, counts as 1.
std::uint32_t parse_invocations(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint64_t value = 0;
  using korvel_package::internal::Decimal;
  if (korvel_package::internal::parse_decimal(text, 0xFFFF'FFFFull, value, true) != Decimal::ok) return 1;
  return value == 0 ? 1 : static_cast<std::uint32_t>(value);
}

// A key seen before, as dictionary ids: the kernel, then each dimension's
// name and value in name order (ids order as their texts do, so this is the
// key order within one profile), and the per-invocation cycles of its samples.
struct Group {
  std::uint64_t key_at = 0;   // into KeyTable::ids
  std::uint32_t key_size = 0;  // ids
  internal::ChunkedList<std::uint32_t> cycles;
};

// The names calibration treats apart, as ids of one profile's dictionary;
// `known` is false for a text the profile never uses.
struct SpecialNames {
  TextId reason = 0, value = 0, invocations = 0;
  bool has_reason = false, has_value = false, has_invocations = false;

  explicit SpecialNames(const ProfileColumns& columns) {
    has_reason = korvel_package::find_text(columns, "reason", reason);
    has_value = korvel_package::find_text(columns, "value", value);
    has_invocations = korvel_package::find_text(columns, kInvocations, invocations);
  }
};

// The groups of one profile and a hash index into them, so that a known key
// costs a hash and a comparison of a few ids, and only a new key allocates.
class KeyTable {
 public:
  // The index of the group of `key`, opened if new.
  std::uint32_t find_or_insert(std::span<const TextId> key) {
    const std::uint64_t hash = XXH3_64bits_withSeed(key.data(), key.size_bytes(), internal::hash_seed());
    std::uint32_t index = index_.find_if(hash, [&](std::uint32_t i) {
      const Group& group = groups_[i];
      return group.key_size == key.size() &&
             std::memcmp(ids_.data() + group.key_at, key.data(), key.size_bytes()) == 0;
    });
    if (index == internal::HashIndex::kAbsent) {
      index = static_cast<std::uint32_t>(groups_.size());
      groups_.push_back({ids_.size(), static_cast<std::uint32_t>(key.size()), {}});
      ids_.insert(ids_.end(), key.begin(), key.end());
      index_.insert({}, hash, index);
    }
    return index;
  }

  std::vector<Group>& groups() { return groups_; }
  std::span<const TextId> key(const Group& group) const { return {ids_.data() + group.key_at, group.key_size}; }

 private:
  internal::HashIndex index_;
  std::vector<Group> groups_;
  std::vector<TextId> ids_;
};

// The key of one sample in reused scratch space: the kernel, then its
// dimensions sorted by name with a repeated name's last value; returns the
// invocation count its first "invocations" entry declares.
class KeyBuilder {
 public:
  KeyBuilder(const ProfileColumns& columns, const SpecialNames& names) : columns_(columns), names_(names) {
    if (names.has_invocations) parsed_.assign(korvel_package::text_count(columns), 0);
  }

  std::uint32_t assign(std::uint64_t s) {
    const ProfileColumns& c = columns_;
    entries_.clear();
    TextId invocations_value = 0;
    bool has_invocations = false;
    const std::uint32_t last = c.metadata_offsets[s + 1];
    for (std::uint32_t m = c.metadata_offsets[s]; m < last; ++m) {
      const MetadataIds entry = c.metadata[m];
      if (names_.has_invocations && entry.name == names_.invocations) {
        if (!has_invocations) {
          has_invocations = true;
          invocations_value = entry.value;
        }
        continue;
      }
      if ((names_.has_reason && entry.name == names_.reason) || (names_.has_value && entry.name == names_.value)) {
        continue;
      }
      entries_.push_back(entry);
    }
    // Steps usually carry a handful of entries, where an insertion sort is the
    // fastest stable sort; a long list takes the n log n sort. Stability lets
    // the last entry of a repeated name win.
    if (entries_.size() <= kInsertionSortLimit) {
      for (std::size_t i = 1; i < entries_.size(); ++i) {
        const MetadataIds entry = entries_[i];
        std::size_t j = i;
        while (j > 0 && entry.name < entries_[j - 1].name) {
          entries_[j] = entries_[j - 1];
          --j;
        }
        entries_[j] = entry;
      }
    } else {
      std::stable_sort(entries_.begin(), entries_.end(),
                       [](const MetadataIds& a, const MetadataIds& b) { return a.name < b.name; });
    }
    key_.clear();
    key_.push_back(c.kernel[s]);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i + 1 < entries_.size() && entries_[i + 1].name == entries_[i].name) continue;
      key_.push_back(entries_[i].name);
      key_.push_back(entries_[i].value);
    }
    if (!has_invocations) return 1;
    std::uint32_t& parsed = parsed_[invocations_value];
    if (parsed == 0) parsed = parse_invocations(korvel_package::text(c, invocations_value));
    return parsed;
  }

  std::span<const TextId> key() const { return key_; }

 private:
  const ProfileColumns& columns_;
  const SpecialNames& names_;
  std::vector<MetadataIds> entries_;
  std::vector<TextId> key_;
  std::vector<std::uint32_t> parsed_;  // per value id: its invocation count, 0 until read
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

namespace {

// Steps of one kernel mostly repeat a few metadata lists verbatim, so the
// group and invocation count found for a list are remembered, keyed by its
// raw ids: a repeated list then costs a cheap hash and a comparison of the
// ids instead of building, sorting and hashing its key. The cache is
// direct-mapped and every hit is checked against the list itself, so
// colliding lists only evict each other; a crafted profile can make it miss,
// never answer wrong, and a miss costs the keyed lookup it would have made.
// A short list is copied into its slot, so a hit reads one cache line and
// not the columns at some earlier sample.
class ListCache {
 public:
  static constexpr std::uint32_t kInline = 5;  // entries a slot holds a copy of

  struct alignas(64) Slot {
    std::uint64_t sample = 0;     // a sample with this list
    TextId kernel = 0;
    std::uint32_t size = kEmpty;  // metadata entries; kEmpty for an unused slot
    std::uint32_t group = 0;
    std::uint32_t invocations = 1;
    MetadataIds ids[kInline];  // the first min(size, kInline) entries
  };

  explicit ListCache(const ProfileColumns& columns) : columns_(columns), slots_(kSlots) {}

  // The slot for sample `s`'s kernel and metadata list, and whether it holds that list.
  Slot& find(std::uint64_t s, bool& found) {
    const ProfileColumns& c = columns_;
    const TextId kernel = c.kernel[s];
    const std::uint32_t first = c.metadata_offsets[s];
    const std::uint32_t size = c.metadata_offsets[s + 1] - first;
    const MetadataIds* ids = c.metadata.data() + first;
    constexpr std::uint64_t kOdd = 0x9E37'79B9'7F4A'7C15ull;
    std::uint64_t h = (std::uint64_t{kernel} + size) * kOdd;
    for (std::uint32_t m = 0; m < size; ++m) {
      h = (h ^ ((std::uint64_t{ids[m].name} << 32) | ids[m].value)) * kOdd;
      h ^= h >> 31;
    }
    Slot& slot = slots_[static_cast<std::size_t>((h * kOdd) >> (64 - kSlotBits))];
    found = slot.size == size && slot.kernel == kernel && holds(slot, ids, size);
    return slot;
  }

  // Makes `slot` hold sample `s`'s list.
  void fill(Slot& slot, std::uint64_t s, std::uint32_t group, std::uint32_t invocations) {
    const ProfileColumns& c = columns_;
    const std::uint32_t first = c.metadata_offsets[s];
    slot.sample = s;
    slot.kernel = c.kernel[s];
    slot.size = c.metadata_offsets[s + 1] - first;
    slot.group = group;
    slot.invocations = invocations;
    std::copy_n(c.metadata.data() + first, std::min(slot.size, kInline), slot.ids);
  }

 private:
  static constexpr std::uint32_t kEmpty = ~std::uint32_t{0};
  static constexpr int kSlotBits = 12;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

  bool holds(const Slot& slot, const MetadataIds* ids, std::uint32_t size) const {
    const MetadataIds* kept = slot.ids;
    if (size > kInline) kept = columns_.metadata.data() + columns_.metadata_offsets[slot.sample];
    for (std::uint32_t m = 0; m < size; ++m) {
      if (kept[m] != ids[m]) return false;
    }
    return true;
  }

  const ProfileColumns& columns_;
  std::vector<Slot> slots_;
};

// The measurements of one profile, in key order, each key's cycles counted.
std::vector<PartialMeasurement> measure_profile(const ProfileColumns& columns) {
  const SpecialNames names(columns);
  KeyBuilder builder(columns, names);
  KeyTable table;
  ListCache cache(columns);
  std::vector<Group>& groups = table.groups();
  const std::size_t n = korvel_package::sample_count(columns);
  const ProfileStepKind* kind = columns.kind.data();
  const TextId* kernel = columns.kernel.data();
  for (std::size_t s = 0; s < n; ++s) {
    if (kind[s] != ProfileStepKind::Compute || kernel[s] == korvel_package::kEmptyText) continue;
    const std::uint32_t cycles = duration(columns, s);
    bool found = false;
    ListCache::Slot& known = cache.find(s, found);
    if (!found) {
      const std::uint32_t invocations = builder.assign(s);
      cache.fill(known, s, table.find_or_insert(builder.key()), invocations);
    }
    const std::uint32_t invocations = known.invocations;
    // Ceiling division that cannot overflow: (d + n - 1) / n would for d near 2^32.
    const std::uint32_t per_invocation =
        invocations == 1 ? cycles : cycles / invocations + (cycles % invocations != 0 ? 1 : 0);
    groups[known.group].cycles.push_back(per_invocation);
  }

  std::vector<std::uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto x = table.key(groups[a]);
    const auto y = table.key(groups[b]);
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
  });
  std::vector<PartialMeasurement> measured;
  measured.reserve(groups.size());
  CycleCounter counter;
  for (const std::uint32_t g : order) {
    Group& group = groups[g];
    PartialMeasurement m;
    counter.count(group.cycles, m.cycle_counts);
    group.cycles = {};
    const std::span<const TextId> key = table.key(group);
    m.key.kernel = korvel_package::text(columns, key[0]);
    for (std::size_t i = 1; i + 1 < key.size(); i += 2) {
      m.key.dimensions.emplace_hint(m.key.dimensions.end(), korvel_package::text(columns, key[i]),
                                    korvel_package::text(columns, key[i + 1]));
    }
    measured.push_back(std::move(m));
  }
  return measured;
}

// Adds `count` profiles, profile(i) giving the columns of the i-th, whose
// clocks `clock_of(i)` gives without building them: checks every clock
// first, measures each profile on its own (one dictionary at a time) and
// merges the lists pairwise, so k profiles cost log k merges of each key.
template <typename ClockOf, typename Profile>
korvel_package::Status add_many(PartialCalibration& partial, std::size_t count, ClockOf&& clock_of,
                                Profile&& profile) {
  if (count == 0) return korvel_package::Status::success();
  const std::uint64_t clock_hz = partial.profile_count > 0 ? partial.clock_hz : clock_of(0);
  for (std::size_t i = 0; i < count; ++i) {
    if (clock_of(i) != clock_hz) return korvel_package::Status::failure(std::string(kClockMismatchMessage));
  }
  if (count > UINT64_MAX - partial.profile_count) {
    return korvel_package::Status::failure(std::string(kCountOverflowMessage));
  }
  std::vector<std::vector<PartialMeasurement>> lists;
  lists.reserve(count);
  for (std::size_t i = 0; i < count; ++i) lists.push_back(measure_profile(profile(i)));
  for (std::size_t step = 1; step < lists.size(); step *= 2) {
    for (std::size_t i = 0; i + step < lists.size(); i += 2 * step) merge_measurements(lists[i], std::move(lists[i + step]));
  }
  std::vector<PartialMeasurement> added = std::move(lists.front());
  // Totals of one call fit: a call cannot hold 2^64 samples.
  if (!totals_fit(partial.measurements, added)) return korvel_package::Status::failure(std::string(kCountOverflowMessage));
  merge_measurements(partial.measurements, std::move(added));
  partial.clock_hz = clock_hz;
  partial.profile_count += count;
  return korvel_package::Status::success();
}

}  // namespace

korvel_package::Status add_profiles(PartialCalibration& partial, std::span<const ProfileColumns> profiles) {
  return add_many(
      partial, profiles.size(), [&](std::size_t i) { return profiles[i].clock_hz; },
      [&](std::size_t i) -> const ProfileColumns& { return profiles[i]; });
}

korvel_package::Status add_profiles(PartialCalibration& partial, std::span<const ProfileReport> reports) {
  // One report's columns at a time, freed before the next is built.
  return add_many(
      partial, reports.size(), [&](std::size_t i) { return reports[i].clock_hz; },
      [&](std::size_t i) { return korvel_package::to_columns(reports[i]); });
}

korvel_package::Status add_profile(PartialCalibration& partial, const ProfileReport& report) {
  return add_profiles(partial, std::span<const ProfileReport>(&report, 1));
}

korvel_package::Status add_profile(PartialCalibration& partial, const ProfileColumns& columns) {
  return add_profiles(partial, std::span<const ProfileColumns>(&columns, 1));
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

CalibrationResult calibrate_profiles(std::span<const ProfileColumns> profiles, std::string_view target,
                                     std::string_view build_id) {
  if (profiles.empty()) return CalibrationResult::failure(std::string(kNoProfilesMessage));
  PartialCalibration partial;
  if (auto added = add_profiles(partial, profiles); !added.ok()) {
    return CalibrationResult::failure(std::move(added.error));
  }
  return finish_calibration(partial, target, build_id);
}

}  // namespace korvel_profile
