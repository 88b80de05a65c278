// korvel-profile report: one self-contained HTML page about a profile.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "command.h"
#include "output/html_report.h"
#include "picture_options.h"

namespace korvel_tool {
namespace {

struct ReportOptions {
  std::string profile;
  std::string output;
};

std::optional<Failure> run_report(const ReportOptions& options) {
  korvel_package::ProfileColumns report;
  if (auto failure = load_profile(options.profile, report)) return failure;
  HtmlReportOptions html;
  html.profile_name = options.profile == "-" ? "<stdin>" : options.profile;
  if (auto failure = write_text_file(options.output, [&](TextOutput& out) { write_html_report(report, html, out); })) {
    return failure;
  }
  finish_with({});
}

}  // namespace

Subcommand add_report_command(CLI::App& app) {
  auto options = std::make_shared<ReportOptions>();
  CLI::App* command = app.add_subcommand(
      "report",
      "Write one self-contained HTML page that works offline: the profile's facts, a zoomable timeline of the "
      "tiles, the default query's groups, duration histograms per kernel and the calibration measurements.");
  command->add_option("PROFILE", options->profile, "Profile file (JSON); - reads standard input")->required();
  command->add_option("-o,--output", options->output, "HTML file; - writes standard output")->required();
  return {command, [options] { return run_report(*options); }};
}

}  // namespace korvel_tool
