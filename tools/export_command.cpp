// korvel-profile export: the profile as a trace for standard trace viewers.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "output/chrome_trace.h"
#include "command.h"
#include "options.h"
#include "picture_options.h"

namespace korvel_tool {
namespace {

struct ExportOptions {
  PictureSource source;
  std::string output = "-";
  bool output_given = false;
  std::string format;
};

std::optional<Failure> run_export(const ExportOptions& options) {
  // A trace is megabytes to gigabytes of JSON: not for a terminal unless asked.
  if (!options.output_given && isatty(STDOUT_FILENO) == 1) {
    return usage("not writing a trace to a terminal; give -o FILE, or -o - for standard output");
  }
  TraceWindow window;
  korvel_package::ProfileColumns report;
  if (auto failure = load_picture_source(options.source, report, window.tiles, window.from_offset, window.to_offset)) {
    return failure;
  }
  if (auto failure =
          write_text_file(options.output, [&](TextOutput& out) { write_chrome_trace(report, window, out); })) {
    return failure;
  }
  finish_with({});
}

}  // namespace

Subcommand add_export_command(CLI::App& app) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* command = app.add_subcommand(
      "export",
      "Write the profile as a trace for trace viewers: a thread \"tile N\" per tile, a complete event per "
      "sample (microseconds from the common origin), exchange activities nested in their step. Viewers "
      "struggle above a few hundred MB of trace (a full 1472-tile profile is far more): cut the trace with "
      "--from-ms/--to-ms and --tiles.");
  command->add_option("PROFILE", options->source.profile, "Profile file (JSON); - reads standard input")->required();
  command->add_option("--format", options->format, "chrome-trace: the trace event JSON format")
      ->required()
      ->check(CLI::IsMember({"chrome-trace"}));
  command->add_option("-o,--output", options->output,
                      "Trace file; - writes standard output (the default when it is not a terminal)")
      ->each([options](const std::string&) { options->output_given = true; });
  add_decimal_option(*command, "--from-ms", "MS", kLargestMs, [options](double ms) { options->source.from_ms = ms; },
                     "Only samples running after this time, ms from the common origin (default 0)");
  add_decimal_option(*command, "--to-ms", "MS", kLargestMs, [options](double ms) { options->source.to_ms = ms; },
                     "Only samples starting before this time (default: the profile's end)");
  command->add_option("--tiles", options->source.tiles, "Only these physical tiles, e.g. 0-63,100");
  return {command, [options] { return run_export(*options); }};
}

}  // namespace korvel_tool
