/*
 * Gives the picture and export subcommands their shared options: tiles, step kind, kernel and a
 * time window in ms or in cycles. The options fill a PictureSource while the command line is
 * parsed. load_picture_source then reads the tiles, which can fail before the profile is opened.
 * It loads the profile and turns the window into cycle offsets through window_offsets, which needs
 * the profile's clock. It refuses a tile list or window start that selects nothing, and warns
 * about tiles given that the profile lacks. write_text_file sends the text the command produces
 * through write_output_file, with progress on request.
 */
#include "picture_options.h"

#include <CLI/CLI.hpp>

#include "korvel/package/words.h"
#include "korvel/profile/cycle_origin.h"
#include "options.h"
#include "output/terminal_text.h"

#include <fmt/format.h>

#include <cmath>


namespace korvel_tool {

std::optional<Failure> parse_tile_list(std::string_view text, std::set<std::uint32_t>& tiles) {
  // The option name goes into every message read_number_list makes, so errors read "--tiles: ...".
  return read_number_list("--tiles", text, tiles);
}

void add_sample_choice_options(CLI::App& command, PictureSource& source) {
  command
      .add_option("--tiles", source.tiles,
                  "Only these physical tiles: numbers and ranges such as 0-63,100; repeat to add more (default: all)")
      ->type_name("LIST")
      ->allow_extra_args(false);
  command.add_option("--kind", source.kind, "Only samples of this kind: exchange, compute, synchronization or idle (default: every kind)")
      ->type_name("WORD");
  // A function option sets the optional only when --kernel is given. An explicit "" then still
  // means "steps without a kernel" rather than "any kernel".
  command
      .add_option_function<std::string>(
          "--kernel", [&source](const std::string& name) { source.kernel = name; },
          "Only samples of this kernel, exactly (\"\" for steps without one; default: any kernel)")
      ->type_name("TEXT");
}

std::optional<Failure> read_kind(const PictureSource& source, std::optional<korvel_package::ProfileStepKind>& kind) {
  // Cleared first, so an empty --kind always leaves "every kind" even if the caller passed a
  // filled value.
  kind.reset();
  if (source.kind.empty()) return std::nullopt;
  kind = korvel_package::parse_step_kind(source.kind);
  if (kind) return std::nullopt;
  return usage(fmt::format("--kind: expected one of exchange, compute, synchronization or idle, got \"{}\"",
                           printable(source.kind)));
}

void add_window_options(CLI::App& command, TimeWindow& window, bool with_offsets) {
  add_decimal_option(command, "--from-ms", "MS", kLargestMs, [&window](double ms) { window.from_ms = ms; },
                     "Only what runs at or after this time, in ms from the common origin (default 0)");
  add_decimal_option(command, "--to-ms", "MS", kLargestMs, [&window](double ms) { window.to_ms = ms; },
                     "Only what runs before this time, in ms from the common origin (default: the profile's end)");
  // Only the ms options are declared when the caller declares the cycle options itself.
  if (!with_offsets) return;
  add_whole_option(command, "--from-offset", 0, kMax64, [&window](std::uint64_t n) { window.from_offset = n; },
                   "The same as --from-ms, in cycles after the common origin (default 0)");
  add_whole_option(command, "--to-offset", 0, kMax64, [&window](std::uint64_t n) { window.to_offset = n; },
                   "The same as --to-ms, in cycles after the common origin (default: the profile's end)");
}

std::optional<Failure> window_offsets(const TimeWindow& window, std::uint64_t clock_hz,
                                      std::optional<std::uint64_t>& from_offset,
                                      std::optional<std::uint64_t>& to_offset) {
  if (window.from_ms && window.from_offset) return usage("--from-ms and --from-offset cannot be given together");
  if (window.to_ms && window.to_offset) return usage("--to-ms and --to-offset cannot be given together");
  // Without a clock, ms cannot be turned into cycles. Cycle bounds alone still work.
  if ((window.from_ms || window.to_ms) && clock_hz == 0) {
    return usage("--from-ms and --to-ms need the profile's clock, which is 0 in this profile; give --from-offset "
                 "and --to-offset in cycles");
  }
  // ms to cycles, rounded: 2.5 ms at clock_hz 1,000,000,000 gives 2.5 × 1e9 / 1000 = 2,500,000
  // cycles.
  const auto cycles = [&](double ms) {
    return static_cast<std::uint64_t>(std::llround(ms * static_cast<double>(clock_hz) / 1000.0));
  };
  // Cycle bounds are taken as given; a bound given in ms then overwrites its side. Both forms on
  // one side were already refused.
  from_offset = window.from_offset;
  to_offset = window.to_offset;
  if (window.from_ms) from_offset = cycles(*window.from_ms);
  if (window.to_ms) to_offset = cycles(*window.to_ms);
  // Equal bounds are refused as well, since an end-exclusive window from N to N holds nothing. The
  // message names each side in the form the user gave it.
  if (from_offset && to_offset && *to_offset <= *from_offset) {
    return usage(fmt::format("{} must be later than {}", window.to_ms ? "--to-ms" : "--to-offset",
                             window.from_ms ? "--from-ms" : "--from-offset"));
  }
  return std::nullopt;
}

std::optional<Failure> check_window_start(const TimeWindow& window, std::uint64_t from_offset,
                                          const korvel_package::ProfileColumns& profile) {
  // The profile's length in cycles after its common origin; a start offset at or past it selects
  // no sample.
  const std::uint64_t span = korvel_profile::profile_span(profile, korvel_profile::cycle_origin(profile));
  if (from_offset < span) return std::nullopt;
  if (window.from_ms) {
    // The profile's end is shown in the unit the user gave. For example, a span of 3,000,000
    // cycles at 1 GHz shows as 3.000 ms. Through load_picture_source, a zero clock with --from-ms
    // has already been refused.
    return usage(fmt::format("--from-ms {}: the profile ends at {:.3f} ms, so the window holds nothing", *window.from_ms,
                             static_cast<double>(span) * 1000.0 / static_cast<double>(profile.clock_hz)));
  }
  return usage(fmt::format("--from-offset {}: the profile ends at cycle {}, so the window holds nothing", from_offset, span));
}

std::optional<Failure> load_picture_source(const PictureSource& source, korvel_package::ProfileColumns& report,
                                           std::set<std::uint32_t>& tiles, std::uint64_t& from_offset,
                                           std::optional<std::uint64_t>& to_offset) {
  // Each --tiles is parsed before the profile is loaded, so a bad list fails without reading a
  // large file.
  std::string tiles_given;  // every --tiles, as one list for messages
  for (const std::string& list : source.tiles) {
    if (auto failure = parse_tile_list(list, tiles)) return failure;
    tiles_given += (tiles_given.empty() ? "" : ",") + list;
  }
  if (auto failure = load_profile(source.profile, report)) return failure;
  std::optional<std::uint64_t> from;
  if (auto failure = window_offsets(source.window, report.clock_hz, from, to_offset)) return failure;
  // A window with no start begins at offset 0.
  from_offset = from.value_or(0);
  // Settings that select nothing say so: no picture or trace of nothing.
  if (!tiles.empty()) {
    std::set<std::uint32_t> present;
    // A set, so each tile in the profile counts once however many samples it has.
    for (const std::uint32_t tile : report.physical_tile) present.insert(tile);
    std::size_t matched = 0;
    // matched counts the tiles requested that the profile has; set::count is 0 or 1.
    for (const std::uint32_t tile : present) matched += tiles.count(tile);
    // No requested tile exists in the profile: this is a usage failure, showing the profile's
    // lowest and highest tile.
    if (matched == 0) {
      const std::string has = present.empty() ? std::string("no tiles")
                                              : fmt::format("tiles {} to {}", *present.begin(), *present.rbegin());
      return usage(fmt::format("--tiles {}: the profile has none of these tiles (it has {})", printable(tiles_given), has));
    }
    if (matched < tiles.size()) {
      std::string missing;
      std::size_t shown = 0;
      for (const std::uint32_t tile : tiles) {
        if (present.count(tile) != 0) continue;
        // At most three missing tiles are named. For missing 5, 6, 7 and 8 the text is "5, 6, 7,
        // ...".
        if (shown++ == 3) {
          missing += ", ...";
          break;
        }
        missing += (missing.empty() ? "" : ", ") + std::to_string(tile);
      }
      warn(fmt::format("--tiles: {} of the tiles given {} not in the profile ({})", tiles.size() - matched,
                       tiles.size() - matched == 1 ? "is" : "are", missing));
    }
  }
  // Only an explicit start is checked against the profile's end; the default start of 0 is not.
  if (from) {
    if (auto failure = check_window_start(source.window, *from, report)) return failure;
  }
  return std::nullopt;
}

std::optional<Failure> write_text_file(const std::string& path, const std::function<void(TextOutput&)>& write,
                                       const std::string& progress) {
  const auto write_to = [&](std::FILE* file) -> std::optional<Failure> {
    TextOutput out{file, {}};
    write(out);
    // Flushed inside the callback, so buffered text reaches the stream before write_output_file
    // finishes with it.
    out.flush();
    return std::nullopt;
  };
  return write_output_file(path, [&](std::FILE* file) -> std::optional<Failure> {
    // Without a progress label the text is written directly, with no progress display.
    if (progress.empty()) return write_to(file);
    return write_with_progress(file, progress, write_to);
  });
}

}  // namespace korvel_tool
