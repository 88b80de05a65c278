// The HTML report's page apart from the browser: bounded size for large
// profiles, and the odd profiles (empty, clock 0) still give a whole page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "output/html_report.h"
#include "korvel/profile.h"
#include "query_fixtures.h"

namespace {

namespace fs = std::filesystem;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_test::make_sample;

std::string page_of(const ProfileReport& report, const std::string& name) {
  const fs::path dir = fs::path(KORVEL_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(dir);
  const fs::path path = dir / name;
  korvel_output::TextOutput out;
  korvel_output::write_html_report(korvel_package::to_columns(report), {.profile_name = name}, out);
  // Kept for a person to open.
  std::ofstream(path, std::ios::binary) << out.text;
  return out.text;
}

TEST(HtmlReport, SizeStaysBoundedForManyTilesAndKernels) {
  // 6000 tiles, each running a kernel of its own: 6000 groups, 6000
  // measurements, 6000 rows of timeline.
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  for (std::uint32_t t = 0; t < 6000; ++t) {
    report.tiles.push_back({t, {make_sample(ProfileStepKind::Compute, 0, 1000 + t, "kernel-" + std::to_string(t)),
                                make_sample(ProfileStepKind::Synchronization, 1000 + t, 9000)}});
  }
  const std::string page = page_of(report, "report-many.html");
  const korvel_output::HtmlReportOptions defaults;
  // The timeline's rows and bins at a byte and a third per cell, the capped
  // tables at a few hundred bytes a row.
  const std::size_t bound = defaults.max_rows * (defaults.bins * 4 / 3 + 40) + 2 * defaults.table_rows * 400 + 200'000;
  EXPECT_LT(page.size(), bound);
  EXPECT_NE(page.find("5501 more groups not shown"), std::string::npos);  // 6000 kernels + (no kernel) - 500
  EXPECT_NE(page.find("5500 more measurements not shown"), std::string::npos);
  EXPECT_NE(page.find("\"label\":\"0-2\""), std::string::npos);  // three tiles to a row
}

TEST(HtmlReport, OddProfilesGiveWholePages) {
  ProfileReport clock_zero;
  clock_zero.tiles.push_back({3, {make_sample(ProfileStepKind::Idle, 10, 20)}});
  for (const auto& [name, report] : {std::pair{"report-empty.html", ProfileReport{}},
                                     std::pair{"report-clock-zero.html", clock_zero}}) {
    SCOPED_TRACE(name);
    const std::string page = page_of(report, name);
    EXPECT_NE(page.find("No sample names a kernel."), std::string::npos);
    EXPECT_NE(page.find("No compute step names a kernel."), std::string::npos);
    EXPECT_EQ(page.substr(page.size() - 16), "</body>\n</html>\n");
  }
}

}  // namespace
