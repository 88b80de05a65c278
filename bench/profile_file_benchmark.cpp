// Reading and writing a profile file of a generated 1472-tile x 400-superstep
// run (about 2.4 million samples, some 710 MB of JSON).
//
// Besides time, BM_PeakMemoryOfOneRead and BM_PeakMemoryOfOneColumnsRead
// report the peak resident memory of a fresh process that reads the file once
// (as records, or as columns), next to the file's size. The binary runs itself
// for that: `profile_file_benchmark --read-once=<file>` (or
// --read-columns-once=). BM_ReadFileBytes is the floor any load is compared
// with: the file's bytes read through a 4 MiB buffer, as dd does.
//
// KORVEL_BENCH_PROFILE=<file> measures that file instead of generating one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"
#include "package/internal/strict_json.h"

namespace {

constexpr const char* kReadOnceFlag = "--read-once=";
constexpr const char* kReadColumnsOnceFlag = "--read-columns-once=";

struct Fixture {
  korvel_package::ProfileReport report;
  std::string path;
  std::uint64_t file_bytes = 0;
  std::uint64_t samples = 0;

  bool owned = false;  // generated here, removed after

  Fixture() {
    if (const char* given = std::getenv("KORVEL_BENCH_PROFILE"); given != nullptr && *given != '\0') {
      path = given;
      auto loaded = korvel_package::read_profile_file(path);
      if (!loaded.ok()) {
        std::fprintf(stderr, "%s\n", loaded.error.c_str());
        std::exit(1);
      }
      report = std::move(*loaded.value);
    } else {
      report = korvel_package::generate_profile({.tile_count = 1472, .superstep_count = 400, .seed = 1});
      path = (std::filesystem::temp_directory_path() /
              ("korvel_profile_file_benchmark_" + std::to_string(::getpid()) + ".json"))
                 .string();
      owned = true;
      if (auto written = korvel_package::write_profile_file(report, path); !written.ok()) {
        std::fprintf(stderr, "%s\n", written.error.c_str());
        std::exit(1);
      }
    }
    for (const auto& tile : report.tiles) samples += tile.samples.size();
    file_bytes = std::filesystem::file_size(path);
  }
  ~Fixture() {
    std::error_code ignored;
    if (owned) std::filesystem::remove(path, ignored);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_rates(benchmark::State& state, std::uint64_t bytes, std::uint64_t samples) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["time_per_sample"] =
      benchmark::Counter(static_cast<double>(samples),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["samples"] = static_cast<double>(samples);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_ReadProfileFile(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto loaded = korvel_package::read_profile_file(f.path);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded.value->tiles.data());
    state.PauseTiming();  // freeing the report is not part of reading
    loaded = {};
    state.ResumeTiming();
  }
  report_rates(state, f.file_bytes, f.samples);
}
BENCHMARK(BM_ReadProfileFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file's bytes and nothing else, as `dd bs=4M` reads them.
void BM_ReadFileBytes(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<char> buffer(std::size_t{4} << 20);
  for (auto _ : state) {
    const int fd = ::open(f.path.c_str(), O_RDONLY);
    std::uint64_t total = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(got);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
  report_rates(state, f.file_bytes, f.samples);
}
BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file read into columns, the form every command works on.
void BM_ReadProfileColumns(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto loaded = korvel_package::read_profile_columns(f.path);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded.value->start_cycle.data());
    state.PauseTiming();
    loaded = {};
    state.ResumeTiming();
  }
  report_rates(state, f.file_bytes, f.samples);
}
BENCHMARK(BM_ReadProfileColumns)->Unit(benchmark::kMillisecond)->UseRealTime();

// The file read through windows of 1 to 64 MiB: small ones stay in cache
// between read() and parse, large ones refill less often.
void BM_ReadProfileFileWindow(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto window = static_cast<std::size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    bool streamed = false;
    auto loaded = korvel_package::internal::read_profile_file_windowed(f.path, window, &streamed);
    if (!loaded.ok() || !streamed) {
      state.SkipWithError(loaded.ok() ? "the file was read whole" : loaded.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(loaded.value->tiles.data());
    state.PauseTiming();
    loaded = {};
    state.ResumeTiming();
  }
  report_rates(state, f.file_bytes, f.samples);
}
BENCHMARK(BM_ReadProfileFileWindow)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

// Serialising into a stream that costs nothing: the writer's own speed.
void BM_WriteProfileFile(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto written = korvel_package::write_profile_file(f.report, "/dev/null");
    if (!written.ok()) {
      state.SkipWithError(written.error.c_str());
      break;
    }
  }
  report_rates(state, f.file_bytes, f.samples);
}
BENCHMARK(BM_WriteProfileFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of a fresh process that reads the file once. The
// child reports its own high-water mark: ru_maxrss would also count the
// parent's pages it shared before exec.
void peak_memory_of_one_read(benchmark::State& state, const char* read_flag) {
  const Fixture& f = fixture();
  const std::string flag = read_flag + f.path;
  double peak_mb = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe(out) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      ::execl("/proc/self/exe", "profile_file_benchmark", flag.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char text[64] = {};
    std::size_t got = 0;
    for (ssize_t n = 1; n > 0 && got + 1 < sizeof text; got += static_cast<std::size_t>(n)) {
      n = ::read(out[0], text + got, sizeof text - 1 - got);
      if (n <= 0) break;
    }
    ::close(out[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the reading process failed");
      break;
    }
    peak_mb = std::strtod(text, nullptr) / 1024.0;  // VmHWM is in KiB
  }
  state.counters["peak_rss_MB"] = peak_mb;
  state.counters["file_MB"] = static_cast<double>(f.file_bytes) / 1e6;
  state.counters["rss_per_file_byte"] = peak_mb * 1024 * 1024 / static_cast<double>(f.file_bytes);
}

void BM_PeakMemoryOfOneRead(benchmark::State& state) { peak_memory_of_one_read(state, kReadOnceFlag); }
BENCHMARK(BM_PeakMemoryOfOneRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_PeakMemoryOfOneColumnsRead(benchmark::State& state) { peak_memory_of_one_read(state, kReadColumnsOnceFlag); }
BENCHMARK(BM_PeakMemoryOfOneColumnsRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The child of peak_memory_of_one_read: reads `path` once and prints its own
// peak, in KiB.
int read_once(const char* path, bool columns) {
  std::string error;
  if (columns) {
    error = korvel_package::read_profile_columns(path).error;
  } else {
    error = korvel_package::read_profile_file(path).error;
  }
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) std::printf("%s\n", line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* flag : {kReadOnceFlag, kReadColumnsOnceFlag}) {
    if (argc == 2 && std::strncmp(argv[1], flag, std::strlen(flag)) == 0) {
      return read_once(argv[1] + std::strlen(flag), flag == kReadColumnsOnceFlag);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
