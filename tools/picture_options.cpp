#include "picture_options.h"

#include "korvel/profile/cycle_origin.h"
#include "options.h"
#include "output/terminal_text.h"

#include <fmt/format.h>

#include <cmath>


namespace korvel_tool {

std::optional<Failure> parse_tile_list(std::string_view text, std::set<std::uint32_t>& tiles) {
  const auto bad = [&] {
    return usage(fmt::format("--tiles: expected tile numbers and ranges such as 0-63,100, got \"{}\"", text));
  };
  if (text.empty()) return bad();
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const auto first = parse_number(item.substr(0, dash), 0xFFFF'FFFFull);
    const auto last = dash == std::string_view::npos ? first : parse_number(item.substr(dash + 1), 0xFFFF'FFFFull);
    if (!first || !last || *last < *first) return bad();
    // A range is at most 2^32 numbers; a set of them all would not fit, so ask for less.
    if (*last - *first >= (1u << 24)) return usage(fmt::format("--tiles: the range {} is too long", item));
    for (std::uint64_t tile = *first; tile <= *last; ++tile) tiles.insert(static_cast<std::uint32_t>(tile));
    at = comma + 1;
  }
  return std::nullopt;
}

std::optional<Failure> window_offsets(std::optional<double> from_ms, std::optional<double> to_ms,
                                      std::uint64_t clock_hz, std::uint64_t& from_offset,
                                      std::optional<std::uint64_t>& to_offset) {
  if ((from_ms || to_ms) && clock_hz == 0) {
    return usage("--from-ms and --to-ms need the profile's clock, which is 0 in this profile");
  }
  const auto cycles = [&](double ms) {
    return static_cast<std::uint64_t>(std::llround(ms * static_cast<double>(clock_hz) / 1000.0));
  };
  for (const auto& [name, value] : {std::pair{"--from-ms", from_ms}, std::pair{"--to-ms", to_ms}}) {
    if (value && !(*value >= 0.0 && *value <= kLargestMs)) {
      return usage(fmt::format("{}: expected a time from 0 to {} ms, got {}", name, kLargestMs, *value));
    }
  }
  if (from_ms && to_ms && *to_ms <= *from_ms) return usage("--to-ms must be later than --from-ms");
  from_offset = from_ms ? cycles(*from_ms) : 0;
  to_offset.reset();
  if (to_ms) to_offset = cycles(*to_ms);
  return std::nullopt;
}

std::optional<Failure> load_picture_source(const PictureSource& source, korvel_package::ProfileColumns& report,
                                           std::set<std::uint32_t>& tiles, std::uint64_t& from_offset,
                                           std::optional<std::uint64_t>& to_offset) {
  if (!source.tiles.empty()) {
    if (auto failure = parse_tile_list(source.tiles, tiles)) return failure;
  }
  if (auto failure = load_profile(source.profile, report)) return failure;
  if (auto failure = window_offsets(source.from_ms, source.to_ms, report.clock_hz, from_offset, to_offset)) {
    return failure;
  }
  // Settings that select nothing say so: no picture or trace of nothing.
  if (!tiles.empty()) {
    std::set<std::uint32_t> present;
    for (const std::uint32_t tile : report.physical_tile) present.insert(tile);
    std::size_t matched = 0;
    for (const std::uint32_t tile : present) matched += tiles.count(tile);
    if (matched == 0) {
      const std::string has = present.empty() ? std::string("no tiles")
                                              : fmt::format("tiles {} to {}", *present.begin(), *present.rbegin());
      return usage(fmt::format("--tiles {}: the profile has none of these tiles (it has {})", printable(source.tiles), has));
    }
    if (matched < tiles.size()) {
      std::string missing;
      std::size_t shown = 0;
      for (const std::uint32_t tile : tiles) {
        if (present.count(tile) != 0) continue;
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
  if (source.from_ms) {
    const std::uint64_t span = korvel_profile::profile_span(report, korvel_profile::cycle_origin(report));
    if (from_offset >= span) {
      return usage(fmt::format("--from-ms {}: the profile ends at {:.3f} ms, so the window holds nothing",
                               *source.from_ms, report.clock_hz == 0 ? 0.0 : static_cast<double>(span) * 1000.0 / static_cast<double>(report.clock_hz)));
    }
  }
  return std::nullopt;
}

std::optional<Failure> write_text_file(const std::string& path, const std::function<void(TextOutput&)>& write) {
  return write_output_file(path, [&](std::FILE* file) -> std::optional<Failure> {
    TextOutput out{file, {}};
    write(out);
    out.flush();
    return std::nullopt;
  });
}

}  // namespace korvel_tool
