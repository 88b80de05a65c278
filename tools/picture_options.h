// What the picture and export subcommands share: the time window and tile
// options, and an output file written through a buffer as it is produced.
#ifndef KORVEL_TOOLS_PICTURE_OPTIONS_H_
#define KORVEL_TOOLS_PICTURE_OPTIONS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "command.h"

namespace korvel_tool {

// Parses "0-63,100,200-203" into tile numbers; ranges are inclusive.
std::optional<Failure> parse_tile_list(std::string_view text, std::set<std::uint32_t>& tiles);

// The offsets (cycles after the common origin) of a window given in ms: each
// bound rounded to the nearest cycle. Refuses negative or reversed bounds, and
// any bound at all when the clock is 0, since ms cannot be placed then.
std::optional<Failure> window_offsets(std::optional<double> from_ms, std::optional<double> to_ms,
                                      std::uint64_t clock_hz, std::uint64_t& from_offset,
                                      std::optional<std::uint64_t>& to_offset);

// A file ("-" for standard output) written through a 1 MiB buffer.
struct OutputFile {
  std::FILE* file = nullptr;
  std::string path;
  std::string buffer;
  bool owned = false;
  bool failed = false;

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  void write(std::string_view text) {
    buffer.append(text);
    if (buffer.size() >= (1u << 20)) flush();
  }
  void flush();
};

// Opens `path` for writing; a failure names the file.
std::optional<Failure> open_output(const std::string& path, OutputFile& out);

// Flushes and closes; a failure names the file and the system's reason.
std::optional<Failure> close_output(OutputFile& out);

// Writes `path` through `write` the way the command writes every file: into a
// temporary file beside it that replaces it only once complete ("-" writes
// standard output).
std::optional<Failure> write_output(const std::string& path,
                                    const std::function<std::optional<Failure>(OutputFile&)>& write);

// `text` with &, <, >, " and ' written as character references, for HTML and
// SVG; bytes that are not valid UTF-8 become U+FFFD so the document stays valid.
void append_xml_escaped(std::string& out, std::string_view text);
std::string xml_escaped(std::string_view text);

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_PICTURE_OPTIONS_H_
