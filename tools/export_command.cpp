// korvel-profile export: the profile as a trace for standard trace viewers.
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "output/chrome_trace.h"
#include "command.h"
#include "help_text.h"
#include "options.h"
#include "picture_options.h"
#include "output/terminal_text.h"

namespace korvel_tool {
namespace {

// Filled by CLI11 through the shared pointer; output "-" means standard output.
struct ExportOptions {
  PictureSource source;
  std::string output = "-";
  // Set by the -o callback, so an explicit "-o -" differs from the default "-" when refusing a
  // terminal.
  bool output_given = false;
  std::string format = "chrome-trace";
};

// The kind is read into the window before the profile is loaded. Loading fills the report columns
// and the window's tiles and offsets, which write_chrome_trace then uses together.
std::optional<Failure> run_export(const ExportOptions& options) {
  // A trace is megabytes to gigabytes of JSON: not for a terminal unless asked.
  if (!options.output_given && isatty(STDOUT_FILENO) == 1) {
    return usage("not writing a trace to a terminal; give -o FILE, or -o - for standard output");
  }
  TraceWindow window;
  if (auto failure = read_kind(options.source, window.kind)) return failure;
  window.kernel = options.source.kernel;
  korvel_package::ProfileColumns report;
  if (auto failure = load_picture_source(options.source, report, window.tiles, window.from_offset, window.to_offset)) {
    return failure;
  }
  // The name used in progress and error messages.
  const std::string shown = options.output == "-" ? std::string("standard output") : printable(options.output);
  if (auto failure = write_text_file(
          options.output, [&](TextOutput& out) { write_chrome_trace(report, window, out); }, "writing the trace to " + shown)) {
    return failure;
  }
  finish_with({});
}

}  // namespace

// The shared options outlive this call through the lambdas that hold them, which CLI11 callbacks
// and the returned runner both need.
Subcommand add_export_command(CLI::App& app) {
  auto options = std::make_shared<ExportOptions>();
  CLI::App* command = app.add_subcommand(
      "export",
      "Write the profile as a trace for trace viewers: a thread \"tile N\" per tile, a complete event per "
      "sample (microseconds from the common origin), exchange activities nested in their step. Viewers "
      "struggle above a few hundred MB of trace (a full 1472-tile profile is far more): cut the trace with "
      "--from-ms/--to-ms and --tiles.");
  command->add_option("PROFILE", options->source.profile, "Profile file (JSON); - reads standard input")->required();
  // IsMember accepts only "chrome-trace", so any other format fails at parsing.
  command->add_option("--format", options->format, "chrome-trace (the default and only one): the trace event JSON format")
      ->check(CLI::IsMember({"chrome-trace"}));
  add_output_option(*command, options->output,
                    "Write the trace to FILE instead of standard output (refused on a terminal unless -o -)")
      ->each([options](const std::string&) { options->output_given = true; });
  add_sample_choice_options(*command, options->source);
  add_window_options(*command, options->source.window, true);
  set_help(*command, {{{"korvel-profile export examples/profile.json -o trace.json", "The whole example as a trace."},
                       {"korvel-profile export big.json --from-ms 2 --to-ms 3 --tiles 0-63 -o window.json",
                        "One millisecond of 64 tiles, small enough for a viewer."},
                       {"korvel-profile export big.json --kind compute --kernel gemm-f16 -o gemm.json",
                        "Only the steps of one kernel."}},
                      {exit_success(), exit_usage()}});
  return {command, [options] { return run_export(*options); }};
}

}  // namespace korvel_tool
