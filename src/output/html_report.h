// The HTML report: one self-contained page (no network, no external script)
// with the profile's facts, the timeline drawn in the page from binned data,
// the default query's groups, duration histograms per kernel and the
// calibration measurements. Binned and capped, so its size stays bounded
// whatever the profile's size.
#ifndef KORVEL_OUTPUT_HTML_REPORT_H_
#define KORVEL_OUTPUT_HTML_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel/package/profile_columns.h"
#include "output/text_output.h"

namespace korvel_output {

struct HtmlReportOptions {
  std::string profile_name;         // shown in the title
  std::uint32_t bins = 1200;        // timeline columns
  std::size_t max_rows = 2000;      // timeline rows; more tiles share rows
  std::uint32_t kernel_slots = 24;  // kernels the tooltip names; the rest are "other kernels"
  std::size_t table_rows = 500;     // rows of each table, at most
  std::size_t histogram_kernels = 40;
};

// Streams the page into `out`. Every text from the profile is escaped.
void write_html_report(const korvel_package::ProfileColumns& report, const HtmlReportOptions& options,
                       TextOutput& out);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_HTML_REPORT_H_
