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

#include "command.h"
#include "korvel/package/profile_report.h"
#include "output/text_output.h"

namespace korvel_tool {

// Parses "0-63,100,200-203" into tile numbers; ranges are inclusive.
std::optional<Failure> parse_tile_list(std::string_view text, std::set<std::uint32_t>& tiles);

// The offsets (cycles after the common origin) of a window given in ms: each
// bound rounded to the nearest cycle. Refuses negative or reversed bounds, and
// any bound at all when the clock is 0, since ms cannot be placed then.
std::optional<Failure> window_offsets(std::optional<double> from_ms, std::optional<double> to_ms,
                                      std::uint64_t clock_hz, std::uint64_t& from_offset,
                                      std::optional<std::uint64_t>& to_offset);

// What the picture and export subcommands show: a profile, optionally cut to
// a time window (ms from the common origin) and a list of tiles.
struct PictureSource {
  std::string profile;
  std::optional<double> from_ms, to_ms;
  std::string tiles;  // as --tiles gives them; empty for every tile
};

// Reads the tiles, loads the profile and places the window in cycles; a bad
// tile list fails before the profile is read.
std::optional<Failure> load_picture_source(const PictureSource& source, korvel_package::ProfileColumns& profile,
                                           std::set<std::uint32_t>& tiles, std::uint64_t& from_offset,
                                           std::optional<std::uint64_t>& to_offset);

// Writes `path` ("-" for standard output) through `write` as write_output_file
// writes every file, in blocks as the text is made.
std::optional<Failure> write_text_file(const std::string& path, const std::function<void(TextOutput&)>& write);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_PICTURE_OPTIONS_H_
