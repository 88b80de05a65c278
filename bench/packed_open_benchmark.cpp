// Opening a packed profile: the library's open (the file read into memory of
// its own, every checksum and count checked) against its two ways of getting
// at the bytes, each followed by the checksum pass every open makes over all
// of them: reading into fresh anonymous memory, and mapping the file. The
// difference between the two is what mapping would save; the rest of an open
// is the same either way. Page cache warm, as for a second look at a profile.
//
// KORVEL_BENCH_PACKED names the packed file (e.g. big.json packed); without
// it a 368 x 400 profile is generated and packed into a temporary file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "korvel/package.h"
#include "korvel/package/packed_profile.h"

namespace {

const std::string& packed_path() {
  static const std::string path = [] {
    if (const char* given = std::getenv("KORVEL_BENCH_PACKED"); given != nullptr && *given != '\0') {
      return std::string(given);
    }
    const std::string made = (std::filesystem::temp_directory_path() / "korvel-packed-open-benchmark.kvp").string();
    const auto columns =
        korvel_package::to_columns(korvel_package::generate_profile({.tile_count = 368, .superstep_count = 400}));
    if (!korvel_package::write_packed_profile(columns, made).ok()) std::abort();
    return made;
  }();
  return path;
}

std::uint64_t file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) std::abort();
  return static_cast<std::uint64_t>(st.st_size);
}

void per_byte(benchmark::State& state, std::uint64_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_OpenPackedProfile(benchmark::State& state) {
  std::uint64_t samples = 0;
  for (auto _ : state) {
    auto opened = korvel_package::read_profile_columns(packed_path());
    if (!opened.ok()) {
      state.SkipWithError(opened.error.c_str());
      return;
    }
    samples = korvel_package::sample_count(*opened.value);
    benchmark::DoNotOptimize(samples);
  }
  state.counters["samples"] = static_cast<double>(samples);
}
BENCHMARK(BM_OpenPackedProfile)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_ReadAndChecksum(benchmark::State& state) {
  const int fd = ::open(packed_path().c_str(), O_RDONLY | O_CLOEXEC);
  const std::uint64_t size = file_size(fd);
  for (auto _ : state) {
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) std::abort();
    if (size >= (std::uint64_t{4} << 20)) (void)::madvise(memory, size, MADV_HUGEPAGE);
    std::uint64_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, static_cast<char*>(memory) + got, size - got, static_cast<off_t>(got));
      if (n <= 0) std::abort();
      got += static_cast<std::uint64_t>(n);
    }
    benchmark::DoNotOptimize(XXH3_64bits(memory, size));
    ::munmap(memory, size);
  }
  ::close(fd);
  per_byte(state, size);
}
BENCHMARK(BM_ReadAndChecksum)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// range(0): 1 maps with MAP_POPULATE (the page tables filled at once).
void BM_MapAndChecksum(benchmark::State& state) {
  const int fd = ::open(packed_path().c_str(), O_RDONLY | O_CLOEXEC);
  const std::uint64_t size = file_size(fd);
  const int flags = MAP_PRIVATE | (state.range(0) == 1 ? MAP_POPULATE : 0);
  for (auto _ : state) {
    void* memory = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
    if (memory == MAP_FAILED) std::abort();
    benchmark::DoNotOptimize(XXH3_64bits(memory, size));
    ::munmap(memory, size);
  }
  ::close(fd);
  per_byte(state, size);
}
BENCHMARK(BM_MapAndChecksum)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
