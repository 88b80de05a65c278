// korvel-profile report: one self-contained HTML page about a profile.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include <unistd.h>

#include "command.h"
#include "help_text.h"
#include "options.h"
#include "output/html_report.h"
#include "picture_options.h"

namespace korvel_tool {
namespace {

// Shared by the -o callback and the run closure through a shared_ptr.
struct ReportOptions {
  std::string profile;
  std::string output = "-";
  // Separates an explicit "-o -" from the default "-"; only the terminal check needs the
  // difference.
  bool output_given = false;
};

std::optional<Failure> run_report(const ReportOptions& options) {
  // A page of megabytes is for a browser, not a terminal, unless asked for.
  if (!options.output_given && isatty(STDOUT_FILENO) == 1) {
    return usage("not writing an HTML page to a terminal; give -o FILE.html, or -o - for standard output");
  }
  korvel_package::ProfileColumns report;
  if (auto failure = load_profile(options.profile, report)) return failure;
  HtmlReportOptions html;
  // A profile read from standard input is named "<stdin>" in the page.
  html.profile_name = options.profile == "-" ? "<stdin>" : options.profile;
  if (auto failure = write_text_file(options.output, [&](TextOutput& out) { write_html_report(report, html, out); })) {
    return failure;
  }
  finish_with({});
}

}  // namespace

Subcommand add_report_command(CLI::App& app) {
  // Held by shared_ptr so the bound fields and both closures stay valid after this function
  // returns, when CLI11 fills them.
  auto options = std::make_shared<ReportOptions>();
  CLI::App* command = app.add_subcommand(
      "report",
      "Write one self-contained HTML page that works offline: the profile's facts, a zoomable timeline of the "
      "tiles, the default query's groups, duration histograms per kernel and the calibration measurements.");
  command->add_option("PROFILE", options->profile, "Profile file (JSON); - reads standard input")->required();
  add_output_option(*command, options->output,
                    "Write the page to FILE instead of standard output (refused on a terminal unless -o -)")
      ->each([options](const std::string&) { options->output_given = true; });
  set_help(*command, {{{"korvel-profile report examples/profile.json -o report.html", "The page of the example profile."},
                       {"korvel-profile report - -o report.html < run.json", "The page of a profile on standard input."}},
                      {exit_success(), exit_usage()}});
  return {command, [options] { return run_report(*options); }};
}

}  // namespace korvel_tool
