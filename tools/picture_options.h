// What the picture and export subcommands share: the time window and tile
// options, loading what they show and writing their file.
#ifndef KORVEL_TOOLS_PICTURE_OPTIONS_H_
#define KORVEL_TOOLS_PICTURE_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "korvel/package/profile_report.h"
#include "output/text_output.h"

namespace CLI {
class App;
}

namespace korvel_tool {

// Parses "0-63,100,200-203" into tile numbers; ranges are inclusive.
std::optional<Failure> parse_tile_list(std::string_view text, std::set<std::uint32_t>& tiles);

// A time window as the options give it: in ms from the common origin, or in
// cycles after it (--from-offset, --to-offset); either side may be left open.
struct TimeWindow {
  std::optional<double> from_ms, to_ms;
  std::optional<std::uint64_t> from_offset, to_offset;
};

// Declares --from-ms, --to-ms, --from-offset and --to-offset on `command`.
// `with_offsets` false leaves the cycle options to the caller (the query's
// table declares them).
void add_window_options(CLI::App& command, TimeWindow& window, bool with_offsets);

// The offsets (cycles after the common origin) of `window` for a profile of
// `clock_hz`: ms rounded to the nearest cycle. Refuses a bound given both in
// ms and in cycles, reversed bounds, and ms when the clock is 0, since they
// cannot be placed then.
std::optional<Failure> window_offsets(const TimeWindow& window, std::uint64_t clock_hz,
                                      std::optional<std::uint64_t>& from_offset,
                                      std::optional<std::uint64_t>& to_offset);

// A window that starts at or after the profile's end holds nothing: a usage
// failure that says where the profile ends.
std::optional<Failure> check_window_start(const TimeWindow& window, std::uint64_t from_offset,
                                          const korvel_package::ProfileColumns& profile);

// What the picture and export subcommands show: a profile, optionally cut to
// a time window (ms from the common origin) and a list of tiles.
struct PictureSource {
  std::string profile;
  TimeWindow window;
  std::vector<std::string> tiles;  // as each --tiles gives them; none for every tile
  std::string kind;   // as --kind gives it; empty for every kind
  std::optional<std::string> kernel;
};

// Declares --tiles, --kind and --kernel, which choose the samples shown, on `command`.
void add_sample_choice_options(CLI::App& command, PictureSource& source);

// The step kind `source.kind` names, nothing for every kind; a usage failure
// for another word.
std::optional<Failure> read_kind(const PictureSource& source, std::optional<korvel_package::ProfileStepKind>& kind);

// Reads the tiles, loads the profile and places the window in cycles; a bad
// tile list fails before the profile is read.
std::optional<Failure> load_picture_source(const PictureSource& source, korvel_package::ProfileColumns& profile,
                                           std::set<std::uint32_t>& tiles, std::uint64_t& from_offset,
                                           std::optional<std::uint64_t>& to_offset);

// Writes `path` ("-" for standard output) through `write` as write_output_file
// writes every file, in blocks as the text is made; with `progress`, a long
// write shows "<progress>: N MB written" on a terminal.
std::optional<Failure> write_text_file(const std::string& path, const std::function<void(TextOutput&)>& write,
                                       const std::string& progress = {});

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_PICTURE_OPTIONS_H_
