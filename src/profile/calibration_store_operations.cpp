// Merge, lookup and diff of calibration stores.
#include <algorithm>
#include <cmath>
#include <map>
#include <queue>
#include <utility>

#include "korvel/profile/calibration_store.h"
#include "package/internal/strict_reader.h"

namespace korvel_profile {
namespace {

using korvel_package::Result;

// Quotes and escapes a text for error messages, with the escaping the store writer uses.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  korvel_package::internal::append_escaped(out, text);
  out += '"';
  return out;
}

// True when every wanted name is present with an equal value; an empty wanted map matches any
// dimensions.
bool includes(const std::map<std::string, std::string>& dimensions, const std::map<std::string, std::string>& wanted) {
  for (const auto& [name, value] : wanted) {
    const auto found = dimensions.find(name);
    if (found == dimensions.end() || found->second != value) return false;
  }
  return true;
}

// The multiset union of several ascending cycle-count lists in one pass: a
// heap of the lists' next pairs, so the work is the pairs times log of the
// lists, however many there are. False when a count passes 2^64 - 1.
// (cycles, list): the smallest cycles first, then the earlier list.
using NextPair = std::pair<std::uint32_t, std::size_t>;

// What merge_many needs besides its output, kept from one key to the next.
struct MergeScratch {
  // The next unmerged pair of each non-empty list; position holds each list's index of that pair,
  // and both keep their capacity across keys.
  std::vector<NextPair> heap;
  std::vector<std::size_t> position;
};

// Clears out first; when it returns false, out holds only the pairs merged before the overflow.
bool merge_many(std::span<const std::span<const CalibrationCycleCount>> lists,
                std::vector<CalibrationCycleCount>& out, MergeScratch& scratch) {
  out.clear();
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  out.reserve(total);
  std::uint64_t samples = 0;
  // Equal cycles from different lists arrive next to each other and fold into the last output
  // pair: lists [(10,2),(20,1)] and [(10,3),(30,1)] give [(10,5),(20,1),(30,1)].
  const auto append = [&](CalibrationCycleCount pair) {
    if (pair.count > UINT64_MAX - samples) return false;
    samples += pair.count;
    if (!out.empty() && out.back().cycles == pair.cycles) {
      out.back().count += pair.count;
    } else {
      out.push_back(pair);
    }
    return true;
  };
  // A single list needs no heap; its pairs are copied through append for the same overflow check.
  if (lists.size() == 1) {
    for (const auto& pair : lists[0]) {
      if (!append(pair)) return false;
    }
    return true;
  }
  auto& heap = scratch.heap;
  auto& position = scratch.position;
  heap.clear();
  position.assign(lists.size(), 0);
  // std::greater turns the standard max-heap into a min-heap on (cycles, list).
  const auto after = std::greater<>();
  for (std::size_t l = 0; l < lists.size(); ++l) {
    // Empty lists never enter the heap.
    if (!lists[l].empty()) heap.emplace_back(lists[l][0].cycles, l);
  }
  std::make_heap(heap.begin(), heap.end(), after);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), after);
    const std::size_t l = heap.back().second;
    heap.pop_back();
    if (!append(lists[l][position[l]])) return false;
    if (++position[l] < lists[l].size()) {
      heap.emplace_back(lists[l][position[l]].cycles, l);
      std::push_heap(heap.begin(), heap.end(), after);
    }
  }
  return true;
}

}  // namespace

// All inputs must share target, build id and clock and hold no fingerprint twice between them;
// their profile counts add, and a key present in several inputs gets their cycle counts pooled. No
// inputs give an empty store.
Result<CalibrationStore> merge_stores(std::span<const NamedStore> inputs) {
  using R = Result<CalibrationStore>;
  CalibrationStore merged;
  if (inputs.empty()) return R::success(std::move(merged));
  const NamedStore& first = inputs.front();
  merged.target = first.store.target;
  merged.build_id = first.store.build_id;
  merged.partial.clock_hz = first.store.partial.clock_hz;
  // Fingerprint -> (input, source) of where it was first seen. Fingerprints
  // are checked hex digits: an ordered map is safe from crafted collisions.
  std::map<std::string_view, std::pair<std::size_t, std::size_t>> seen;
  std::size_t largest = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const NamedStore& input = inputs[i];
    // The first input is also compared with itself, so its checks always pass while its sources
    // are still recorded.
    const std::string both = first.file + " and " + input.file;
    if (input.store.target != first.store.target) {
      return R::failure(both + " have different targets (" + quoted_text(first.store.target) + " and " +
                        quoted_text(input.store.target) + ")");
    }
    if (input.store.build_id != first.store.build_id) {
      return R::failure(both + " have different build ids (" + quoted_text(first.store.build_id) + " and " +
                        quoted_text(input.store.build_id) + ")");
    }
    if (input.store.partial.clock_hz != first.store.partial.clock_hz) {
      return R::failure(both + " have different clocks (" + std::to_string(first.store.partial.clock_hz) +
                        " Hz and " + std::to_string(input.store.partial.clock_hz) + " Hz)");
    }
    for (std::size_t s = 0; s < input.store.sources.size(); ++s) {
      const CalibrationSource& source = input.store.sources[s];
      // The views point into the inputs' sources, which outlive this call.
      const auto [at, inserted] = seen.emplace(source.fingerprint, std::make_pair(i, s));
      if (!inserted) {
        const NamedStore& other = inputs[at->second.first];
        const CalibrationSource& earlier = other.store.sources[at->second.second];
        return R::failure(other.file + " and " + input.file + " both hold the profile with fingerprint " +
                          source.fingerprint + " (as " + quoted_text(earlier.file) + " and " + quoted_text(source.file) +
                          "); merging would count it twice");
      }
      merged.sources.push_back(source);
    }
    if (input.store.partial.profile_count > UINT64_MAX - merged.partial.profile_count) {
      return R::failure(input.file + ": " + std::string(kCountOverflowMessage));
    }
    merged.partial.profile_count += input.store.partial.profile_count;
    // Shared keys make the total far more than the merged keys: the largest input is the sure part.
    largest = std::max(largest, input.store.partial.measurements.size());
  }

  // One pass over every input's keys at once: a heap holds each input's next
  // key, and the inputs that share the smallest key merge their pairs together.
  const auto key_of = [&](std::size_t input, std::size_t at) -> const CalibrationKey& {
    return inputs[input].store.partial.measurements[at].key;
  };
  std::vector<std::size_t> position(inputs.size(), 0);
  // Orders inputs so the heap's top has the smallest next key, the lower index on ties; it reads
  // position, so an input's position may change only while it is out of the heap, as the loop
  // below keeps.
  const auto later = [&](std::size_t a, std::size_t b) {
    const auto order = key_of(a, position[a]) <=> key_of(b, position[b]);
    return order != 0 ? order > 0 : a > b;
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!inputs[i].store.partial.measurements.empty()) heap.push(i);
  }
  merged.partial.measurements.reserve(largest);
  std::vector<std::size_t> sharing;
  std::vector<std::span<const CalibrationCycleCount>> lists;
  MergeScratch scratch;
  while (!heap.empty()) {
    sharing.clear();
    lists.clear();
    sharing.push_back(heap.top());
    heap.pop();
    const CalibrationKey& key = key_of(sharing[0], position[sharing[0]]);
    // Every input whose next key equals the smallest leaves the heap together; since each input's
    // keys rise strictly, each input appears at most once.
    while (!heap.empty() && key_of(heap.top(), position[heap.top()]) == key) {
      sharing.push_back(heap.top());
      heap.pop();
    }
    // Keys leave the heap in ascending order, so the merged measurements are ascending and unique.
    PartialMeasurement& m = merged.partial.measurements.emplace_back();
    m.key = key;
    for (const std::size_t input : sharing) lists.push_back(inputs[input].store.partial.measurements[position[input]].cycle_counts);
    if (!merge_many(lists, m.cycle_counts, scratch)) {
      // The failure names the last of the inputs that share the key.
      return R::failure(inputs[sharing.back()].file + ": " + std::string(kCountOverflowMessage));
    }
    // Positions advance only after all pops, and an input returns to the heap only while it has
    // keys left.
    for (const std::size_t input : sharing) {
      if (++position[input] < inputs[input].store.partial.measurements.size()) heap.push(input);
    }
  }
  return R::success(std::move(merged));
}

std::optional<LookupResult> lookup_calibration(const CalibrationStore& store, std::string_view kernel,
                                               const std::map<std::string, std::string>& dimensions,
                                               LookupMiss* miss) {
  const auto& measurements = store.partial.measurements;
  // Keys of one kernel are adjacent, in ascending order.
  const auto begin = std::lower_bound(measurements.begin(), measurements.end(), kernel,
                                      [](const PartialMeasurement& m, std::string_view k) { return m.key.kernel < k; });
  // end scans past this kernel's keys; the lower_bound above relies on measurements being ordered
  // by kernel first.
  auto end = begin;
  while (end != measurements.end() && end->key.kernel == kernel) ++end;
  if (begin == end) {
    if (miss != nullptr) *miss = LookupMiss::NoKernel;
    return std::nullopt;
  }

  LookupResult result;
  for (auto it = begin; it != end; ++it) {
    // An exact match returns that key alone, even if other keys would also include the requested
    // dimensions.
    if (it->key.dimensions == dimensions) {
      result.exact = true;
      result.pooled_keys = {it->key};
      result.measurement = measure_partial(*it);
      return result;
    }
  }
  std::vector<std::span<const CalibrationCycleCount>> lists;
  for (auto it = begin; it != end; ++it) {
    // Otherwise every key holding all requested dimensions is pooled: asking for {dtype: f32}
    // pools {dtype: f32, n: 64} and {dtype: f32, n: 128}.
    if (!includes(it->key.dimensions, dimensions)) continue;
    lists.push_back(it->cycle_counts);
    result.pooled_keys.push_back(it->key);
  }
  if (result.pooled_keys.empty()) {
    if (miss != nullptr) *miss = LookupMiss::NoDimensions;
    return std::nullopt;
  }
  PartialMeasurement pooled;
  // The pooled measurement carries the requested dimensions, not those of any stored key.
  pooled.key = {std::string(kernel), dimensions};
  // A store's counts of one kernel sum within 2^64 - 1 (the reader checks each
  // key, merging checks the sums); a crafted store past that saturates.
  MergeScratch scratch;
  if (!merge_many(lists, pooled.cycle_counts, scratch)) {
    pooled.cycle_counts.clear();
    for (const auto& list : lists) pooled.cycle_counts = merge_cycle_counts(pooled.cycle_counts, list);
  }
  result.measurement = measure_partial(pooled);
  return result;
}

// Change in percent from base to next: 200 to 250 gives 25.0; from a base of 0 it is 0 when next
// is also 0, and otherwise unbounded, given as nullopt.
std::optional<double> percent_change(std::uint32_t base, std::uint32_t next) {
  if (base == 0) return next == 0 ? std::optional<double>(0.0) : std::nullopt;
  return (static_cast<double>(next) - static_cast<double>(base)) / static_cast<double>(base) * 100.0;
}

// Walks both ascending key lists at once like a merge, giving one row per key with a summary for
// each side that has it.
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
  while (i < a.size() || j < b.size()) {
    DiffRow row;
    // A key only in base, also taken once next is used up.
    if (j == b.size() || (i < a.size() && a[i].key < b[j].key)) {
      row.key = a[i].key;
      row.presence = DiffPresence::OnlyBase;
      row.base = measure_partial(a[i++]);
    } else if (i == a.size() || b[j].key < a[i].key) {
      row.key = b[j].key;
      row.presence = DiffPresence::OnlyNew;
      row.next = measure_partial(b[j++]);
    } else {
      // The same key on both sides; row.presence is left as DiffRow constructs it.
      row.key = a[i].key;
      row.base = measure_partial(a[i++]);
      row.next = measure_partial(b[j++]);
    }
    // A row is dropped when any side it has falls below min_samples.
    if ((row.base && row.base->samples < min_samples) || (row.next && row.next->samples < min_samples)) continue;
    (row.presence == DiffPresence::Both ? both : one_sided).push_back(std::move(row));
  }
  // Unbounded changes first, then by magnitude; ties keep key order.
  std::vector<std::pair<double, std::size_t>> order;
  order.reserve(both.size());
  for (std::size_t k = 0; k < both.size(); ++k) {
    const auto change = percent_change(both[k].base->median_cycles, both[k].next->median_cycles);
    // Unbounded changes rank as HUGE_VAL so they sort first; magnitudes are compared, so -30%
    // ranks before +10%.
    order.emplace_back(change ? std::fabs(*change) : HUGE_VAL, k);
  }
  std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  for (const auto& [magnitude, k] : order) diff.rows.push_back(std::move(both[k]));
  // Rows with one side come after all two-sided rows, in key order.
  for (DiffRow& row : one_sided) diff.rows.push_back(std::move(row));
  return diff;
}

// True for a two-sided row whose median rose by more than percent, or by an unbounded amount: 200
// to 300 against 50 gives 50.0, which is not above 50, so false.
bool median_grew_above(const DiffRow& row, double percent) {
  if (row.presence != DiffPresence::Both) return false;
  const auto change = percent_change(row.base->median_cycles, row.next->median_cycles);
  return !change || *change > percent;
}

}  // namespace korvel_profile
