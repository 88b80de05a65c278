// The viewer's window answers on the generated 1472-tile, 400-superstep
// profile, as the server gives them (index search, JSON text included):
// random windows that list up to 20,000 samples, and wide ones answered with
// per-tile bins. Reports the median and 95th percentile per answer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "korvel/package/synthetic_profile.h"
#include "serve/viewer_server.h"

namespace {

// Built once, on the first call, from the generator's default options; the columns are moved into
// the viewer profile, and every later call returns that same object.
const korvel_tool::ViewerProfile& big_profile() {
  static const std::unique_ptr<korvel_tool::ViewerProfile> profile = [] {
    korvel_package::ProfileColumns columns = korvel_package::to_columns(korvel_package::generate_profile({}));
    return std::make_unique<korvel_tool::ViewerProfile>(korvel_tool::make_viewer_profile("big", std::move(columns)));
  }();
  return *profile;
}

struct Window {
  std::uint64_t from;
  std::uint64_t to;
};

// Random windows, widths spread evenly on a log scale, kept when the answer
// lists samples (`listed`) or when it is binned.
std::vector<Window> random_windows(bool listed, std::size_t count) {
  const auto& profile = big_profile();
  // Each kind has its own fixed seed, so a run measures the same windows every time.
  std::mt19937_64 random(listed ? 24 : 42);
  const double span = static_cast<double>(profile.index.span);
  std::vector<Window> windows;
  while (windows.size() < count) {
    // Widths are log-uniform in the index's span units: from 100 to 200,000 for listed windows,
    // and from 300,000 to the whole span for binned ones.
    const double width = listed ? std::exp(std::uniform_real_distribution<double>(std::log(100.0), std::log(200000.0))(random))
                                : std::exp(std::uniform_real_distribution<double>(std::log(300000.0), std::log(span))(random));
    // The max with 1.0 keeps the start's range non-empty when a width reaches the whole span.
    const auto from = static_cast<std::uint64_t>(std::uniform_real_distribution<double>(0, std::max(1.0, span - width))(random));
    korvel_tool::WindowRequest request;
    request.from = from;
    request.to = from + static_cast<std::uint64_t>(width) + 1;
    request.limit = 20000;
    // Each candidate is answered once with the 20,000-sample limit, and a truncated answer counts
    // as binned. Only windows whose kind matches `listed` are kept, so the loop draws until
    // `count` of them match.
    const bool truncated = korvel_tool::answer_window(profile.columns, profile.index, request).truncated;
    if (truncated != listed) windows.push_back({request.from, request.to});
  }
  return windows;
}

void run_windows(benchmark::State& state, bool listed) {
  const auto& profile = big_profile();
  // The 200 windows are drawn before the timed loop.
  const std::vector<Window> windows = random_windows(listed, 200);
  std::mutex query_lock;
  std::vector<double> milliseconds;
  std::size_t next = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The windows are used in a cycle: 400 listed iterations visit each window twice.
    const Window& window = windows[next++ % windows.size()];
    korvel_tool::ViewerParameters parameters = {{"from", std::to_string(window.from)},
                                                {"to", std::to_string(window.to)},
                                                {"bins", "1200"}};
    // Only the answer_api call is timed; building the parameters is not.
    const auto start = std::chrono::steady_clock::now();
    const korvel_tool::ViewerResponse response = korvel_tool::answer_api(profile, "/api/window", parameters, query_lock);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(response.body.data());
    bytes += response.body.size();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  // The counters are indices into the sorted times. For 400 answers the median is element 199 and
  // p95 is element 399*95/100 = 379; for 100 answers p95 is element 94.
  state.counters["median_ms"] = milliseconds[(milliseconds.size() - 1) / 2];
  state.counters["p95_ms"] = milliseconds[(milliseconds.size() - 1) * 95 / 100];
  state.counters["max_ms"] = milliseconds.back();
  // The mean answer size in KiB, over every timed answer.
  state.counters["answer_kb"] = static_cast<double>(bytes) / static_cast<double>(milliseconds.size()) / 1024.0;
}

void BM_WindowListed(benchmark::State& state) { run_windows(state, true); }
void BM_WindowBinned(benchmark::State& state) { run_windows(state, false); }

// Building the index once at start, over the whole profile.
void BM_BuildWindowIndex(benchmark::State& state) {
  const auto& profile = big_profile();
  for (auto _ : state) {
    // Each iteration builds the whole index again from the held columns.
    korvel_tool::WindowIndex index = korvel_tool::build_window_index(profile.columns);
    benchmark::DoNotOptimize(index.span);
  }
}

// The fixed counts set how many timed answers each percentile rests on.
BENCHMARK(BM_WindowListed)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowBinned)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildWindowIndex)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
