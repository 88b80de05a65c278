// Small, awkward profile reports and queries built from a stream of choices:
// the property test draws the choices from a seeded generator, the engine
// fuzzer from its input bytes.
//
// The reports are kept small but hostile: few tiles (some empty, some sharing
// a physical tile number), few distinct kernel, operation and metadata texts
// so that groups collide, counters near the wrap, samples of 0 cycles and of
// nearly 2^32, clocks of 0. Now and then one tile holds hundreds of samples,
// enough for the engine's large-group and listing paths.
//
// A source is any type with
//   std::uint64_t below(std::uint64_t n);   // 0 to n - 1, n >= 1
//   std::uint64_t bits64();                 // any value
//   std::string bytes(std::size_t max);     // up to max arbitrary bytes
//
// Example:
//
//   korvel_test::RandomSource source(seed);
//   korvel_test::EngineCase c = korvel_test::make_engine_case(source);
//   std::string problem = korvel_test::engine_violation(c.reports, c.query, c.shuffle_seed);
#ifndef KORVEL_TESTS_SUPPORT_RANDOM_CASE_H_
#define KORVEL_TESTS_SUPPORT_RANDOM_CASE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_report.h"
#include "korvel/profile/query.h"

namespace korvel_test {

struct EngineCase {
  std::vector<korvel_package::ProfileReport> reports;  // the query runs over the first (or an empty one)
  korvel_profile::Query query;
  std::uint64_t shuffle_seed = 0;
};

// Choices drawn from a seeded std::mt19937_64.
class RandomSource {
 public:
  explicit RandomSource(std::uint64_t seed) : random_(seed) {}

  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_); }
  std::uint64_t bits64() { return random_(); }
  std::string bytes(std::size_t max) {
    // Mostly printable, with the bytes that trouble text handling mixed in.
    static constexpr char kBytes[] = "\0\x01\"\\\x7f\xc3\xa9\xff\xe2\x82\xac";
    static constexpr std::string_view kAwkward(kBytes, sizeof kBytes - 1);
    std::string text(static_cast<std::size_t>(below(max + 1)), 'a');
    for (char& c : text) {
      c = below(3) == 0 ? kAwkward[static_cast<std::size_t>(below(kAwkward.size()))]
                        : static_cast<char>('0' + below(75));
    }
    return text;
  }

 private:
  std::mt19937_64 random_;
};

namespace random_case_detail {

inline constexpr std::string_view kKernels[] = {"", "gemm", "add", "Gemm", "(no kernel)", "gemm-f16", "\xc3\xa9t\xc3\xa9"};
inline constexpr std::string_view kOperations[] = {"", "matmul/gemm", "layer0/add", "Add", "(missing)", "add"};
inline constexpr std::string_view kOperationParts[] = {"", "gemm", "add", "A", "/", "layer0/add", "x"};
inline constexpr std::string_view kNames[] = {"block", "invocations", "reason", "value", "kernelSpec", "", "Block"};
inline constexpr std::string_view kValues[] = {"0",  "1",  "2",          "",           "+2", "abc",       "4294967296",
                                               "10", "9", "4294967295", " 2", "-2", "(missing)"};
inline constexpr std::uint32_t kCounters[] = {0, 1, 100, 0x7fff'ffffu, 0x8000'0000u, 0xffff'fff6u, 0xffff'ffffu};
inline constexpr std::uint32_t kTiles[] = {0, 1, 2, 3, 7, 0xffff'ffffu};
inline constexpr std::uint32_t kPhases[] = {0, 1, 2, 3, 0xffff'ffffu};
inline constexpr std::uint64_t kClocks[] = {0, 1, 1'000'000'000, 1'500'000'000, 1'850'000'000,
                                            std::numeric_limits<std::uint64_t>::max()};

template <typename Source, typename T, std::size_t N>
T pick(Source& s, const T (&pool)[N]) {
  return pool[static_cast<std::size_t>(s.below(N))];
}

// Mostly one of the few texts of `pool`, so that groups collide; now and then
// arbitrary bytes.
template <typename Source, std::size_t N>
std::string text(Source& s, const std::string_view (&pool)[N]) {
  if (s.below(16) == 0) return s.bytes(8);
  return std::string(pick(s, pool));
}

template <typename Source>
std::uint32_t bits32(Source& s) {
  return static_cast<std::uint32_t>(s.bits64());
}

template <typename Source>
std::uint32_t cycles(Source& s) {
  switch (s.below(8)) {
    case 0:
    case 1: return 0;
    case 2: return static_cast<std::uint32_t>(1 + s.below(16));
    case 3: return static_cast<std::uint32_t>(1 + s.below(1000));
    case 4: return 0x8000'0000u;
    case 5: return 0xffff'ffffu;
    case 6: return bits32(s);
    default: return static_cast<std::uint32_t>(s.below(64));
  }
}

template <typename Source>
korvel_package::ProfileStep step(Source& s) {
  korvel_package::ProfileStep step;
  step.kind = static_cast<korvel_package::ProfileStepKind>(s.below(4));
  step.kernel = text(s, kKernels);
  step.operation = text(s, kOperations);
  step.phase = s.below(4) == 0 ? pick(s, kPhases) : static_cast<std::uint32_t>(s.below(3));
  step.epoch = static_cast<std::uint32_t>(s.below(3));
  if (s.below(4) == 0) step.local_index = bits32(s);
  for (std::uint64_t n = s.below(4); n > 0; --n) step.metadata.push_back({text(s, kNames), text(s, kValues)});
  if (s.below(8) == 0) {
    step.exchange_activities.push_back(
        {static_cast<korvel_package::ProfileExchangeActivityKind>(s.below(2)), bits32(s), bits32(s)});
    step.exchange_event_cycles = bits32(s);
  }
  return step;
}

// Hundreds of samples from a handful of choices: starts one after another or
// scattered over a window, durations of a chosen width.
template <typename Source>
std::vector<korvel_package::CycleSample> bulk_samples(Source& s, std::uint32_t first) {
  const std::size_t n = static_cast<std::size_t>(64 + s.below(700));
  const bool scattered = s.below(2) == 0;
  const int window_bits = static_cast<int>(8 + s.below(25));
  const int duration_bits = static_cast<int>(s.below(33));
  const std::size_t kernel_count = static_cast<std::size_t>(1 + s.below(3));
  std::uint64_t state = s.bits64();
  auto next = [&state] {  // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  };
  std::vector<korvel_package::CycleSample> samples(n);
  std::uint32_t at = first;
  for (auto& sample : samples) {
    const auto length = static_cast<std::uint32_t>(duration_bits == 0 ? 0 : next() >> (64 - duration_bits));
    const auto start = scattered ? first + static_cast<std::uint32_t>(next() >> (64 - window_bits)) : at;
    sample.start_cycle = start;
    sample.end_cycle = start + length;
    at = sample.end_cycle + static_cast<std::uint32_t>(next() % 4);
    const std::uint64_t r = next();
    sample.step.kind = static_cast<korvel_package::ProfileStepKind>(r % 4);
    sample.step.kernel = std::string(kKernels[(r >> 8) % kernel_count]);
    sample.step.phase = static_cast<std::uint32_t>((r >> 16) % 3);
    if ((r >> 24) % 2 == 0) sample.step.metadata.push_back({"block", std::string(kValues[(r >> 32) % 3])});
  }
  return samples;
}

template <typename Source>
korvel_package::ProfileReport report(Source& s, std::uint64_t clock_hz) {
  korvel_package::ProfileReport report;
  report.clock_hz = clock_hz;
  const std::uint32_t base = s.below(2) == 0 ? pick(s, kCounters) : bits32(s);
  for (std::uint64_t t = s.below(6); t > 0; --t) {
    korvel_package::TileProfile tile;
    tile.physical_tile = s.below(4) == 0 ? bits32(s) : pick(s, kTiles);
    if (s.below(12) == 0) {
      tile.samples = bulk_samples(s, base + static_cast<std::uint32_t>(s.below(64)));
      report.tiles.push_back(std::move(tile));
      continue;
    }
    std::uint32_t previous_start = base;
    std::uint32_t previous_end = base;
    for (std::uint64_t n = s.below(9); n > 0; --n) {
      korvel_package::CycleSample sample;
      switch (s.below(8)) {
        case 0: sample.start_cycle = previous_start; break;
        case 1: sample.start_cycle = base + static_cast<std::uint32_t>(s.below(64)); break;
        case 2: sample.start_cycle = pick(s, kCounters); break;
        case 3: sample.start_cycle = bits32(s); break;
        default: sample.start_cycle = previous_end + static_cast<std::uint32_t>(s.below(4)); break;
      }
      sample.end_cycle = sample.start_cycle + cycles(s);
      sample.step = step(s);
      previous_start = sample.start_cycle;
      previous_end = sample.end_cycle;
      tile.samples.push_back(std::move(sample));
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

template <typename Source>
korvel_profile::Query query(Source& s, const korvel_package::ProfileReport& report) {
  using korvel_profile::MetadataFilter;
  korvel_profile::Query q;
  q.group_by = static_cast<korvel_profile::GroupBy>(s.below(6));
  q.sort_by = static_cast<korvel_profile::SortBy>(s.below(8));
  if (s.below(4) == 0) q.kind = static_cast<korvel_profile::StepKind>(s.below(4));
  if (s.below(6) == 0) {
    for (std::uint64_t kind = 0; kind < 4; ++kind) {
      if (s.below(2) == 0) q.kinds.insert(static_cast<korvel_profile::StepKind>(kind));
    }
  }
  if (s.below(5) == 0) q.kernel = text(s, kKernels);
  if (s.below(5) == 0) q.operation_contains = text(s, kOperationParts);
  if (s.below(4) == 0) {
    for (std::uint64_t n = 1 + s.below(3); n > 0; --n) {
      if (!report.tiles.empty() && s.below(4) != 0) {
        q.tiles.insert(report.tiles[static_cast<std::size_t>(s.below(report.tiles.size()))].physical_tile);
      } else {
        q.tiles.insert(pick(s, kTiles));
      }
    }
  }
  if (s.below(5) == 0) {
    for (std::uint64_t n = 1 + s.below(2); n > 0; --n) q.phases.insert(pick(s, kPhases));
  }
  if (s.below(4) == 0) {
    for (std::uint64_t n = 1 + s.below(2); n > 0; --n) {
      MetadataFilter filter{text(s, kNames), std::nullopt};
      if (s.below(3) != 0) filter.value = text(s, kValues);
      q.metadata.push_back(std::move(filter));
    }
  }
  if (s.below(3) != 0) q.metadata_key = text(s, kNames);
  if (s.below(4) == 0) {
    switch (s.below(6)) {
      case 0: q.at_offset = 0; break;
      case 1: q.at_offset = s.below(2000); break;
      case 2: q.at_offset = 0xffff'ffffu - s.below(16); break;
      case 3: q.at_offset = 0x1'0000'0000u + s.below(16); break;
      case 4: q.at_offset = std::numeric_limits<std::uint64_t>::max(); break;
      default: q.at_offset = s.below(64); break;
    }
  }
  if (s.below(3) == 0) q.limit = s.below(5) == 0 ? std::numeric_limits<std::uint64_t>::max() : s.below(4);
  switch (s.below(6)) {
    case 0: q.sample_limit = 1 + s.below(6); break;
    case 1: q.sample_limit = 1 + s.below(100); break;
    case 2: q.sample_limit = std::numeric_limits<std::uint64_t>::max(); break;
    default: q.sample_limit = 0; break;
  }
  // A time range, drawn last so the draws above stay as they were: either end
  // may be open, and some ranges are empty or backwards.
  if (s.below(4) == 0) {
    const auto end = [&s]() -> std::uint64_t {
      switch (s.below(5)) {
        case 0: return 0;
        case 1: return 0xffff'ffffu - s.below(16);
        case 2: return 0x1'0000'0000u + s.below(16);
        default: return s.below(2000);
      }
    };
    if (s.below(4) != 0) q.from_offset = end();
    if (s.below(4) != 0) q.to_offset = end();
  }
  return q;
}

}  // namespace random_case_detail

// One case: up to three reports (usually one; further ones usually share the
// first's clock), a query fitted to the first report and a shuffle seed.
template <typename Source>
EngineCase make_engine_case(Source& s) {
  using namespace random_case_detail;
  EngineCase c;
  static constexpr std::size_t kReportCounts[] = {1, 1, 1, 1, 2, 2, 3, 0};
  const std::size_t count = kReportCounts[static_cast<std::size_t>(s.below(8))];
  const std::uint64_t clock_hz = s.below(4) == 0 ? s.bits64() : pick(s, kClocks);
  for (std::size_t i = 0; i < count; ++i) {
    const bool other_clock = i > 0 && s.below(6) == 0;
    c.reports.push_back(report(s, other_clock ? clock_hz + 1 : clock_hz));
  }
  c.query = query(s, c.reports.empty() ? korvel_package::ProfileReport{} : c.reports.front());
  c.shuffle_seed = s.bits64();
  return c;
}

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_RANDOM_CASE_H_
