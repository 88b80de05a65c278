// korvel-profile timeline: a picture of what every tile did over time.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "command.h"
#include "help_text.h"
#include "options.h"
#include "picture_options.h"
#include "output/terminal_text.h"
#include "output/timeline_picture.h"

namespace korvel_tool {
namespace {

// An output of "-" means standard output; an empty format means the format comes from the output's
// extension.
struct TimelineOptions {
  PictureSource source;
  std::string output = "-";
  std::string format;
  std::string by = "kind";
  std::uint32_t width = 1200;
  std::uint32_t kernels = 8;
};

// Pixel rows of a picture; more tiles than this share rows.
constexpr std::size_t kMaxPictureRows = 2000;

std::optional<Failure> run_timeline(const TimelineOptions& options) {
  std::string format = options.format;
  // The format follows the file name: -o run.svg gives svg. Standard output has no name, so it
  // needs --format, and any other extension is a usage error.
  if (format.empty()) {
    const auto ends_with = [&](std::string_view suffix) {
      return options.output.size() >= suffix.size() &&
             options.output.compare(options.output.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends_with(".png")) format = "png";
    else if (ends_with(".svg")) format = "svg";
    else if (options.output == "-") return usage("give --format png or svg for standard output, or -o FILE.png or FILE.svg");
    else return usage(fmt::format("cannot tell the format from \"{}\"; name it .png or .svg, or give --format", printable(options.output)));
  }
  // A PNG is binary, so it is refused only when standard output is a terminal; a pipe or a file
  // redirect is allowed.
  if (format == "png" && options.output == "-" && isatty(STDOUT_FILENO) == 1) {
    return usage("not writing a PNG picture to a terminal; give -o FILE.png, or send standard output elsewhere");
  }
  korvel_profile::TimelineRequest request;
  if (auto failure = read_kind(options.source, request.kind)) return failure;
  request.kernel = options.source.kernel;
  korvel_package::ProfileColumns report;
  // Loads the profile and fills in the tile selection and the time window that the request draws
  // from.
  if (auto failure =
          load_picture_source(options.source, report, request.tiles, request.from_offset, request.to_offset)) {
    return failure;
  }
  const PictureStyle style{options.by == "kernel", options.width};
  // There is one time bin per pixel column; --width 1200 splits the window into 1200 slices.
  request.bin_count = style.width;
  // kernel_count is set only with --by kernel, so a --top-kernels value is ignored for a picture
  // coloured by kind.
  if (style.by_kernel) request.kernel_count = options.kernels;
  // The raster is built once and then handed to whichever writer the format picks.
  const TimelineRaster raster = make_timeline_raster(report, request, kMaxPictureRows, /*with_shares=*/true);
  // A PNG is written through a FILE*, and its encoder's error text is reported as a usage failure
  // that names the output. An SVG goes through the text writer instead.
  auto failure = format == "png"
                     ? write_output_file(options.output, [&](std::FILE* file) -> std::optional<Failure> {
                         if (auto error = write_timeline_png(raster, style, file)) {
                           return usage(fmt::format("{}: {}", printable(options.output), *error));
                         }
                         return std::nullopt;
                       })
                     : write_text_file(options.output, [&](TextOutput& out) { write_timeline_svg(raster, style, out); });
  if (failure) return failure;
  finish_with({});
}

}  // namespace

Subcommand add_timeline_command(CLI::App& app) {
  auto options = std::make_shared<TimelineOptions>();
  CLI::App* command = app.add_subcommand(
      "timeline",
      "Draw the tiles over time as a PNG or SVG picture: a row per tile, time across in ms from the "
      "common origin; each pixel column of a row stacks the shares of its slice of time by kind (or kernel), "
      "the rest of the row being nothing (no sample).");
  command->add_option("PROFILE", options->source.profile, "Profile file (JSON); - reads standard input")->required();
  add_output_option(*command, options->output,
                    "Write the picture to FILE (.png or .svg) instead of standard output");
  command->add_option("--format", options->format, "png or svg (default: from the output's name)")
      ->check(CLI::IsMember({"png", "svg"}));
  command->add_option("--by", options->by, "kind (default), or kernel: compute coloured by its busiest kernels")
      ->check(CLI::IsMember({"kind", "kernel"}));
  // The setter captures the shared options so the parsed count lands where run_timeline reads it;
  // add_whole_option is given the range 1 to 10.
  add_whole_option(*command, "--top-kernels", 1, 10, [options](std::uint64_t n) { options->kernels = static_cast<std::uint32_t>(n); },
                   "With --by kernel: how many kernels, those with the most compute cycles in view, get their "
                   "own colour, the rest sharing one (default 8)");
  add_window_options(*command, options->source.window, true);
  add_sample_choice_options(*command, options->source);
  // The width range 16 to 16384 also bounds the bin count, since request.bin_count is taken from
  // this value.
  add_whole_option(*command, "--width", 16, 16384, [options](std::uint64_t n) { options->width = static_cast<std::uint32_t>(n); },
                   "Width of the plot in pixels (default 1200)");
  set_help(*command,
           {{{"korvel-profile timeline examples/profile.json -o timeline.png", "The whole run as a PNG picture."},
             {"korvel-profile timeline big.json -o window.svg --from-ms 2 --to-ms 3 --tiles 0-63 --by kernel",
              "One millisecond of 64 tiles as an SVG, compute coloured by kernel."},
             {"korvel-profile timeline big.json --kind exchange --format png > exchange.png",
              "Only the exchange steps, on standard output."}},
            {exit_success(), exit_usage()}});
  return {command, [options] { return run_timeline(*options); }};
}

}  // namespace korvel_tool
