// Names from a profile that collide under the standard library's string hash
// cost the output layer what ordinary names do: the timeline's kernel ranking
// and the HTML report key their tables by the engine's seeded hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/profile.h"
#include "output/html_report.h"
#include "output/timeline_picture.h"

namespace {

using korvel_package::ProfileReport;

// libstdc++'s string hash (64-bit): seed 0xc70f6907, eight bytes at a time,
// each word mixed by an invertible step.
constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ull;
constexpr std::uint64_t kSeed = 0xc70f6907ull;

constexpr std::uint64_t inverse_of_odd(std::uint64_t c) {
  std::uint64_t inverse = c;  // Newton's iteration doubles the correct bits
  for (int i = 0; i < 6; ++i) inverse *= 2 - c * inverse;
  return inverse;
}
constexpr std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }
constexpr std::uint64_t word(std::uint64_t k) { return shift_mix(k * kMul) * kMul; }
constexpr std::uint64_t word_inverse(std::uint64_t x) {
  return shift_mix(x * inverse_of_odd(kMul)) * inverse_of_odd(kMul);
}

// `count` distinct 24-byte names whose hash state after their three words is
// one fixed value: the first word counts, the third is solved for.
std::vector<std::string> colliding_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t first = 0x2d6c656e72656bull ^ (i << 56 | i >> 8);  // distinct first words
    const std::uint64_t second = 0x3030303030303030ull;
    std::uint64_t h = kSeed ^ (24 * kMul);
    h = (h ^ word(first)) * kMul;
    h = (h ^ word(second)) * kMul;
    const std::uint64_t third = word_inverse((0x0123456789abcdefull * inverse_of_odd(kMul)) ^ h);
    std::string name(24, ' ');
    std::memcpy(name.data(), &first, 8);
    std::memcpy(name.data() + 8, &second, 8);
    std::memcpy(name.data() + 16, &third, 8);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> ordinary_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "kernel-" + std::to_string(i);
    name.resize(24, '-');
    names.push_back(std::move(name));
  }
  return names;
}

// One compute sample per name, back to back on one tile.
ProfileReport report_of(const std::vector<std::string>& kernels) {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back({0, {}});
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    korvel_package::CycleSample sample;
    sample.step.kind = korvel_package::ProfileStepKind::Compute;
    sample.step.kernel = kernels[i];
    sample.start_cycle = static_cast<std::uint32_t>(10 * i);
    sample.end_cycle = static_cast<std::uint32_t>(10 * i + 7);
    report.tiles[0].samples.push_back(std::move(sample));
  }
  return report;
}

double cpu_seconds(const std::function<void()>& work) {
  const std::clock_t start = std::clock();
  work();
  return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

TEST(HostileNames, KernelsSharingOneStdHashCostWhatOrdinaryOnesDo) {
  constexpr std::size_t kNames = 20'000;
  const auto crafted_names = colliding_names(kNames);
  // The names are what they claim: distinct, and one value under std::hash.
  const std::hash<std::string_view> std_hash;
  for (const auto& name : crafted_names) ASSERT_EQ(std_hash(name), std_hash(crafted_names[0]));
  auto sorted = crafted_names;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());

  const ProfileReport crafted = report_of(crafted_names);
  const ProfileReport ordinary = report_of(ordinary_names(kNames));
  struct Case {
    const char* name;
    std::function<void(const ProfileReport&)> work;
  };
  const Case cases[] = {
      {"timeline by kernel",
       [](const ProfileReport& report) {
         korvel_profile::TimelineRequest request;
         request.bin_count = 1200;
         request.kernel_count = 8;
         const auto raster = korvel_output::make_timeline_raster(korvel_package::to_columns(report), request, 2000);
         EXPECT_EQ(raster.layout.kernels.size(), 8u);
       }},
      {"HTML report",
       [](const ProfileReport& report) {
         korvel_output::TextOutput out;
         korvel_output::write_html_report(korvel_package::to_columns(report), {}, out);
         EXPECT_FALSE(out.text.empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fastest of three runs of each, in one process, so that what else
    // runs on the machine weighs on both alike.
    double crafted_seconds = 1e9, ordinary_seconds = 1e9;
    for (int run = 0; run < 3; ++run) {
      crafted_seconds = std::min(crafted_seconds, cpu_seconds([&] { c.work(crafted); }));
      ordinary_seconds = std::min(ordinary_seconds, cpu_seconds([&] { c.work(ordinary); }));
    }
    // A table bucketed by std::hash makes the crafted case quadratic: tens of
    // times the ordinary one at this size.
    EXPECT_LT(crafted_seconds, 4 * ordinary_seconds) << crafted_seconds << " s against " << ordinary_seconds << " s";
  }
}

}  // namespace
