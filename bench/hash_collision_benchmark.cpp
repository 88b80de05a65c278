// Crafted hash collisions against ordinary keys of the same count and size.
//
// The keys are built to collide under the unseeded mixers the query's and the
// calibration's tables used before they were keyed by a per-process seed
// (copied below as `unseeded_*`): every crafted kernel name has the same
// 64-bit unseeded hash, and every crafted (phase, epoch) pair the same low 20
// bits. Under the old mixers each crafted case costs time quadratic in the key
// count; with the seeded hash it should cost about what the ordinary case
// does. Figures are time per sample.
//
//   hash_collision_benchmark --write-profiles DIR
// writes DIR/crafted.json and DIR/ordinary.json instead, profiles of the same
// size for timing the command end to end (bench/hostile-input.sh), and the
// pairs names-* (kernel names that share one std::hash value) and
// operations-* (an operation per sample) for the command's writers.
//
//   hash_collision_benchmark --write-shapes DIR MB
// writes the other crafted inputs of bench/hostile-input.sh: calibration
// stores to merge and look up (merge-*, lookup-*), samples across the
// counter's range for the timeline (timeline-*), and profiles of odd but
// valid shapes of about MB megabytes each (shape-*), whose peak memory is
// compared with an ordinary profile's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package.h"
#include "korvel/profile.h"
#include "korvel/profile/calibration_store.h"

namespace {

// --- The mixers used before seeding, for building the collisions. ---

constexpr std::uint64_t unseeded_mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

constexpr std::uint64_t inverse_of_odd(std::uint64_t c) {
  std::uint64_t inverse = c;  // Newton's iteration doubles the correct bits
  for (int i = 0; i < 6; ++i) inverse *= 2 - c * inverse;
  return inverse;
}

constexpr std::uint64_t unseeded_mix64_inverse(std::uint64_t x) {
  x ^= x >> 33;
  x *= inverse_of_odd(0xc4ceb9fe1a85ec53ull);
  x ^= x >> 33;
  x *= inverse_of_odd(0xff51afd7ed558ccdull);
  x ^= x >> 33;
  return x;
}
static_assert(unseeded_mix64_inverse(unseeded_mix64(12345)) == 12345);

std::uint64_t load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// The old text hash for texts of 9 to 16 bytes: one mixed word, then the
// last word XORed in unmixed, which is what makes it easy to invert.
std::uint64_t unseeded_hash_text(std::string_view text) {
  const std::size_t n = text.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    h = (h ^ load64(text.data() + i)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
  }
  h ^= load64(text.data() + n - 8);
  return unseeded_mix64(h);
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// `count` distinct 16-byte printable texts with one unseeded hash: the first
// eight bytes count up, the last eight are solved for, and a prefix whose
// solution is not printable is skipped (about 3000 tries per text).
std::vector<std::string> colliding_texts(std::size_t count) {
  constexpr std::uint64_t kTarget = 0x2a2a2a2a2a2a2a2aull;  // the pre-mix state every text reaches
  std::vector<std::string> texts;
  std::uint64_t counter = 0;
  while (texts.size() < count) {
    char text[16];
    std::uint64_t c = counter++;
    for (int i = 0; i < 8; ++i, c /= 90) text[i] = static_cast<char>('!' + 2 + c % 90);  // '#' to '|'
    std::uint64_t h = (0x9e3779b97f4a7c15ull ^ 16) ^ load64(text);
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    const std::uint64_t last = h ^ kTarget;
    std::memcpy(text + 8, &last, 8);
    bool plain = true;
    for (int i = 8; i < 16 && plain; ++i) plain = plain_byte(static_cast<unsigned char>(text[i]));
    if (plain) texts.emplace_back(text, 16);
  }
  return texts;
}

// --- The standard library's string hash (libstdc++'s, 64-bit), which the
// tables outside the engine once used: seed 0xc70f6907, eight bytes at a time.

constexpr std::uint64_t kStdMul = 0xc6a4a7935bd1e995ull;
constexpr std::uint64_t kStdSeed = 0xc70f6907ull;

constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
// One word's contribution, and its inverse.
constexpr std::uint64_t std_word(std::uint64_t k) { return shift_mix(k * kStdMul) * kStdMul; }
constexpr std::uint64_t std_word_inverse(std::uint64_t x) {
  return shift_mix(x * inverse_of_odd(kStdMul)) * inverse_of_odd(kStdMul);
}
static_assert(std_word_inverse(std_word(12345)) == 12345);

// `count` distinct 24-byte printable texts that std::hash<std::string_view>
// maps to one value: the state after three words is fixed, the first word
// counts up, the second is tried until the third word solved for it is
// printable.
std::vector<std::string> std_hash_colliding_texts(std::size_t count) {
  constexpr std::size_t kLength = 24;
  const std::uint64_t target = 0x0123456789abcdefull;  // the state after the third word
  std::string plain;
  for (int c = 0x20; c < 0x7f; ++c) {
    if (plain_byte(static_cast<unsigned char>(c))) plain += static_cast<char>(c);
  }
  std::vector<std::string> texts;
  std::uint64_t tries = 0;
  for (std::size_t i = 0; texts.size() < count; ++i) {
    char first[9];
    std::snprintf(first, sizeof first, "k%07zu", i);
    std::uint64_t h = kStdSeed ^ (kLength * kStdMul);
    h = (h ^ std_word(load64(first))) * kStdMul;
    for (;;) {
      std::uint64_t second = 0;
      for (std::uint64_t b = 0, t = tries++; b < 8; ++b, t /= plain.size()) {
        second |= std::uint64_t{static_cast<unsigned char>(plain[t % plain.size()])} << (8 * b);
      }
      const std::uint64_t after_second = (h ^ std_word(second)) * kStdMul;
      const std::uint64_t third = std_word_inverse((target * inverse_of_odd(kStdMul)) ^ after_second);
      bool printable = true;
      for (int b = 0; b < 8 && printable; ++b) printable = plain_byte(static_cast<unsigned char>(third >> (8 * b)));
      if (!printable) continue;
      std::string text(kLength, ' ');
      std::memcpy(text.data(), first, 8);
      std::memcpy(text.data() + 8, &second, 8);
      std::memcpy(text.data() + 16, &third, 8);
      texts.push_back(std::move(text));
      break;
    }
  }
  return texts;
}

// `count` distinct printable texts of the same length that do not collide.
std::vector<std::string> ordinary_texts(std::size_t count) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = "kernel-" + std::to_string(i);
    text.resize(16, '-');
    texts.push_back(std::move(text));
  }
  return texts;
}

// One compute sample per text, back to back on one tile, in phase `phases[i]`.
korvel_package::ProfileReport report_of(const std::vector<std::string>& kernels,
                                        const std::vector<std::uint64_t>& phases) {
  korvel_package::ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
  report.tiles.push_back({.physical_tile = 0, .samples = {}});
  const std::size_t n = std::max(kernels.size(), phases.size());
  for (std::size_t i = 0; i < n; ++i) {
    korvel_package::CycleSample sample;
    sample.step.kind = korvel_package::ProfileStepKind::Compute;
    sample.step.kernel = kernels.empty() ? "k" : kernels[i];
    if (!phases.empty()) {
      sample.step.phase = static_cast<std::uint32_t>(phases[i] >> 32);
      sample.step.epoch = static_cast<std::uint32_t>(phases[i]);
    }
    sample.start_cycle = static_cast<std::uint32_t>(10 * i);
    sample.end_cycle = static_cast<std::uint32_t>(10 * i + 7);
    report.tiles[0].samples.push_back(std::move(sample));
  }
  return report;
}

// (phase << 32) | epoch values whose unseeded mix shares its low 20 bits.
std::vector<std::uint64_t> colliding_phases(std::size_t count) {
  std::vector<std::uint64_t> phases;
  for (std::uint64_t i = 1; phases.size() < count; ++i) phases.push_back(unseeded_mix64_inverse(i << 20));
  return phases;
}

// As many pairs, as long in digits, whose unseeded mixes differ in their low bits.
std::vector<std::uint64_t> ordinary_phases(std::size_t count) {
  std::vector<std::uint64_t> phases;
  for (std::uint64_t i = 1; phases.size() < count; ++i) phases.push_back(unseeded_mix64_inverse(i));
  return phases;
}

void per_sample(benchmark::State& state, std::size_t samples) {
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(samples), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run_query(benchmark::State& state, const korvel_package::ProfileReport& report, const korvel_profile::Query& q) {
  for (auto _ : state) {
    auto result = korvel_profile::query(report, q);
    benchmark::DoNotOptimize(result);
  }
  per_sample(state, report.tiles[0].samples.size());
}

// The default query, grouped by kernel: one group per kernel name.
void BM_QueryKernels(benchmark::State& state, bool crafted) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto texts = crafted ? colliding_texts(n) : ordinary_texts(n);
  if (crafted) {
    for (const auto& text : texts) {
      if (unseeded_hash_text(text) != unseeded_hash_text(texts[0])) state.SkipWithError("not a collision");
    }
  }
  run_query(state, report_of(texts, {}), korvel_profile::Query{});
}
BENCHMARK_CAPTURE(BM_QueryKernels, ordinary, false)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryKernels, crafted, true)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

// Grouped by phase: one group per (phase, epoch), a table of numbers.
void BM_QueryPhases(benchmark::State& state, bool crafted) {
  const auto n = static_cast<std::size_t>(state.range(0));
  korvel_profile::Query q;
  q.group_by = korvel_profile::GroupBy::Phase;
  run_query(state, report_of({}, crafted ? colliding_phases(n) : ordinary_phases(n)), q);
}
BENCHMARK_CAPTURE(BM_QueryPhases, ordinary, false)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryPhases, crafted, true)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

// Grouped by kernel, all samples in one group: the group's set of distinct
// phases is the table under attack.
void BM_QueryPhaseSet(benchmark::State& state, bool crafted) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run_query(state, report_of({}, crafted ? colliding_phases(n) : ordinary_phases(n)), korvel_profile::Query{});
}
BENCHMARK_CAPTURE(BM_QueryPhaseSet, ordinary, false)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QueryPhaseSet, crafted, true)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

// The calibration's keys: one per kernel name.
void BM_CalibrateKernels(benchmark::State& state, bool crafted) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<korvel_package::ProfileReport> reports{
      report_of(crafted ? colliding_texts(n) : ordinary_texts(n), {})};
  for (auto _ : state) {
    auto result = korvel_profile::calibrate_profiles(reports, "target", "build");
    benchmark::DoNotOptimize(result);
  }
  per_sample(state, n);
}
BENCHMARK_CAPTURE(BM_CalibrateKernels, ordinary, false)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CalibrateKernels, crafted, true)->Arg(4'000)->Arg(16'000)->Unit(benchmark::kMillisecond);

// Profiles for the command: kernel names that collide, each in a run of
// (phase, epoch) pairs that collide, against ordinary names and pairs.
bool write(const korvel_package::ProfileReport& report, const std::string& path) {
  const auto written = korvel_package::write_profile_file(report, path);
  if (!written.ok()) std::fprintf(stderr, "%s\n", written.error.c_str());
  return written.ok();
}

int write_profiles(const std::string& folder) {
  constexpr std::size_t kKernels = 20'000;
  constexpr std::size_t kSamples = 240'000;
  for (const bool crafted : {true, false}) {
    const auto kernels = crafted ? colliding_texts(kKernels) : ordinary_texts(kKernels);
    const auto phases = crafted ? colliding_phases(kSamples) : ordinary_phases(kSamples);
    std::vector<std::string> names(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) names[i] = kernels[i % kKernels];
    const std::string path = folder + (crafted ? "/crafted.json" : "/ordinary.json");
    if (!write(report_of(names, phases), path)) return 1;
  }
  // Kernel names that share one std::hash value, one sample each, against
  // ordinary names of the same length: for timeline --by kernel and report.
  constexpr std::size_t kNames = 40'000;
  if (!write(report_of(std_hash_colliding_texts(kNames), {}), folder + "/names-crafted.json")) return 1;
  auto ordinary_names = ordinary_texts(kNames);
  for (auto& name : ordinary_names) name.resize(24, '-');
  if (!write(report_of(ordinary_names, {}), folder + "/names-ordinary.json")) return 1;
  // Every sample in an operation of its own, against the same samples in 100
  // operations: for diff --group-by operation, whose output is then as large
  // as the profile's groups.
  constexpr std::size_t kOperations = 100'000;
  for (const bool crafted : {true, false}) {
    auto report = report_of({}, {});
    report.tiles[0].samples.clear();
    for (std::size_t i = 0; i < kOperations; ++i) {
      korvel_package::CycleSample sample;
      sample.step.kind = korvel_package::ProfileStepKind::Compute;
      sample.step.kernel = "k";
      sample.step.operation = "operation-" + std::to_string(1'000'000 + (crafted ? i : i % 100));
      sample.start_cycle = static_cast<std::uint32_t>(10 * i);
      sample.end_cycle = static_cast<std::uint32_t>(10 * i + 7);
      report.tiles[0].samples.push_back(std::move(sample));
    }
    if (!write(report, folder + (crafted ? "/operations-crafted.json" : "/operations-ordinary.json"))) return 1;
  }
  return 0;
}


// --- Inputs for the other hostile shapes (--write-shapes). ---

bool write_store(const korvel_profile::CalibrationStore& store, const std::string& path) {
  const auto written = korvel_profile::write_calibration_store(store, path);
  if (!written.ok()) std::fprintf(stderr, "%s\n", written.error.c_str());
  return written.ok();
}

// A store of one source (numbered `source`) holding `keys` measurements:
// kernel(i) with the dimension block=i, three cycle counts each.
korvel_profile::CalibrationStore store_of(std::size_t source, std::size_t first_key, std::size_t keys,
                                          const std::function<std::string(std::size_t)>& kernel) {
  char fingerprint[48];
  std::snprintf(fingerprint, sizeof fingerprint, "xxh3-128:%032zx", source + 1);
  korvel_profile::CalibrationStore store{"t", "b", {{"p" + std::to_string(source) + ".json", 1000, fingerprint}}, {}};
  store.partial.profile_count = 1;
  store.partial.clock_hz = 1'000'000'000;
  for (std::size_t i = first_key; i < first_key + keys; ++i) {
    korvel_profile::PartialMeasurement m;
    m.key.kernel = kernel(i);
    m.key.dimensions["block"] = std::to_string(1'000'000 + i);
    m.cycle_counts = {{100, 2}, {static_cast<std::uint32_t>(200 + i % 50), 1}, {900, 1}};
    store.partial.measurements.push_back(std::move(m));
  }
  std::sort(store.partial.measurements.begin(), store.partial.measurements.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  return store;
}

// Streams a profile of `tiles` tiles; tile(t, out) writes tile t's samples
// array contents and returns its physical tile.
bool write_json(const std::string& path, std::size_t tiles,
                const std::function<std::uint32_t(std::size_t, std::FILE*)>& tile) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    std::perror(path.c_str());
    return false;
  }
  std::fputs("{\"version\":1,\"clock_hz\":1000000000,\"tiles\":[\n", out);
  for (std::size_t t = 0; t < tiles; ++t) {
    // The physical tile is known once the samples are written: write them to memory first.
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* samples = open_memstream(&text, &size);
    const std::uint32_t physical = tile(t, samples);
    std::fclose(samples);
    std::fprintf(out, "%s{\"physical_tile\":%" PRIu32 ",\"samples\":[%s]}\n", t == 0 ? "" : ",", physical, text);
    std::free(text);
  }
  std::fputs("]}\n", out);
  return std::fclose(out) == 0;
}

int write_shapes(const std::string& folder, std::size_t megabytes) {
  // Merging: 200 stores of 1000 keys each against one store of the same keys.
  constexpr std::size_t kStores = 200;
  constexpr std::size_t kKeysPerStore = 1000;
  const auto kernel_of = [](std::size_t i) { return "kernel-" + std::to_string(i % 97); };
  for (std::size_t s = 0; s < kStores; ++s) {
    char name[64];
    std::snprintf(name, sizeof name, "/merge-crafted-%03zu.json", s);
    if (!write_store(store_of(s, s * kKeysPerStore, kKeysPerStore, kernel_of), folder + name)) return 1;
  }
  if (!write_store(store_of(0, 0, kStores * kKeysPerStore, kernel_of), folder + "/merge-ordinary.json")) return 1;
  // Pooled lookup: 8000 keys of one kernel, against 8000 kernels of one key.
  constexpr std::size_t kLookupKeys = 8000;
  if (!write_store(store_of(0, 0, kLookupKeys, [](std::size_t) { return std::string("k"); }),
                   folder + "/lookup-crafted.json")) {
    return 1;
  }
  if (!write_store(store_of(0, 0, kLookupKeys, [](std::size_t i) { return i == 0 ? std::string("k") : "k" + std::to_string(i); }),
                   folder + "/lookup-ordinary.json")) {
    return 1;
  }
  // The timeline: samples each across the counter's range, against samples
  // of 100 cycles one after another; 8 tiles.
  constexpr std::size_t kTimelineSamples = 500'000;
  for (const bool crafted : {true, false}) {
    const std::string path = folder + (crafted ? "/timeline-crafted.json" : "/timeline-ordinary.json");
    if (!write_json(path, 8, [&](std::size_t t, std::FILE* out) {
          for (std::size_t i = 0; i < kTimelineSamples / 8; ++i) {
            const auto start = static_cast<std::uint32_t>(100 * i);
            const std::uint32_t end = crafted ? start - 2 : start + 100;
            std::fprintf(out, "%s{\"start_cycle\":%" PRIu32 ",\"end_cycle\":%" PRIu32
                              ",\"step\":{\"kind\":\"compute\",\"kernel\":\"k%zu\"}}",
                         i == 0 ? "" : ",", start, end, i % 16);
          }
          return static_cast<std::uint32_t>(t);
        })) {
      return 1;
    }
  }
  // Odd but valid shapes of about `megabytes` each; their sample texts are
  // written small, so counts follow from the bytes each takes.
  const std::size_t bytes = megabytes << 20;
  // Empty tiles: about 32 bytes each.
  if (!write_json(folder + "/shape-empty-tiles.json", bytes / 32,
                  [](std::size_t t, std::FILE*) { return static_cast<std::uint32_t>(t); })) {
    return 1;
  }
  // Tiny tiles: one short sample each, about 110 bytes.
  if (!write_json(folder + "/shape-tiny-tiles.json", bytes / 110, [](std::size_t t, std::FILE* out) {
        std::fputs("{\"start_cycle\":10,\"end_cycle\":20,\"step\":{\"kind\":\"idle\"}}", out);
        return static_cast<std::uint32_t>(t);
      })) {
    return 1;
  }
  // Minimal samples: only the members every sample must have, 1472 tiles.
  constexpr std::size_t kTiles = 1472;
  const std::size_t minimal = bytes / kTiles / 60;
  if (!write_json(folder + "/shape-minimal-samples.json", kTiles, [&](std::size_t t, std::FILE* out) {
        for (std::size_t i = 0; i < minimal; ++i) {
          std::fprintf(out, "%s{\"start_cycle\":%zu,\"end_cycle\":%zu,\"step\":{\"kind\":\"idle\"}}",
                       i == 0 ? "" : ",", 10 * i, 10 * i + 9);
        }
        return static_cast<std::uint32_t>(t);
      })) {
    return 1;
  }
  // Many metadata entries: 100 short ones a sample, about 2.3 kB a sample.
  const std::size_t with_metadata = bytes / kTiles / 2300 + 1;
  if (!write_json(folder + "/shape-many-metadata.json", kTiles, [&](std::size_t t, std::FILE* out) {
        for (std::size_t i = 0; i < with_metadata; ++i) {
          std::fprintf(out, "%s{\"start_cycle\":%zu,\"end_cycle\":%zu,\"step\":{\"kind\":\"compute\",\"kernel\":\"k\","
                            "\"metadata\":[", i == 0 ? "" : ",", 10 * i, 10 * i + 9);
          for (std::size_t m = 0; m < 100; ++m) {
            std::fprintf(out, "%s{\"name\":\"n%zu\",\"value\":\"%zu\"}", m == 0 ? "" : ",", m, (i + m) % 7);
          }
          std::fputs("]}}", out);
        }
        return static_cast<std::uint32_t>(t);
      })) {
    return 1;
  }
  // Every tile warns every way it can: the same physical tile, a sample
  // before the one listed before it, a run past half the counter. About
  // 150 bytes a tile.
  if (!write_json(folder + "/shape-every-warning.json", bytes / 150, [](std::size_t, std::FILE* out) {
        std::fputs("{\"start_cycle\":100,\"end_cycle\":200,\"step\":{\"kind\":\"idle\"}},"
                   "{\"start_cycle\":50,\"end_cycle\":3000000000,\"step\":{\"kind\":\"idle\"}}", out);
        return 0u;
      })) {
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-profiles") == 0) return write_profiles(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "--write-shapes") == 0) {
    return write_shapes(argv[2], static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
