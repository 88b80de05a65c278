/*
 * Makes text safe and measurable for a terminal by walking it one UTF-8 code point at a time with
 * utf8proc. printable rewrites ASCII controls, DEL, the backslash, undecodable bytes and the
 * characters that acts_on_terminal flags as escapes. display_width adds up utf8proc's column
 * widths. cut_to_width uses the same widths to keep the longest prefix that leaves room for the
 * mark.
 */
#include "output/terminal_text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

#include "korvel/package/terminal_text.h"

namespace korvel_output {
namespace {

// Decodes the code point at the front of `text`; its length, or -1 for a byte
// that starts no valid UTF-8 sequence.
utf8proc_ssize_t next_code_point(std::string_view text, utf8proc_int32_t& c) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                          static_cast<utf8proc_ssize_t>(text.size()), &c);
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        // ESC, byte 0x1b, becomes the four characters \x1b.
        out += fmt::format("\\x{:02x}", byte);
      } else if (byte == '\\') {
        out += "\\\\";
      } else {
        out += static_cast<char>(byte);
      }
      text.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t c = 0;
    const auto length = next_code_point(text, c);
    if (length <= 0) {
      // A byte that starts no valid sequence is escaped on its own, and the walk resumes at the
      // next byte, so one bad byte never swallows the valid text after it.
      out += fmt::format("\\x{:02x}", byte);
      text.remove_prefix(1);
      continue;
    }
    if (korvel_package::acts_on_terminal(static_cast<char32_t>(c))) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.append(text.substr(0, static_cast<std::size_t>(length)));
    }
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  while (!text.empty()) {
    utf8proc_int32_t c = 0;
    const auto length = next_code_point(text, c);
    if (length <= 0) {
      ++width;
      text.remove_prefix(1);
      continue;
    }
    const int columns = utf8proc_charwidth(c);
    // Negative widths add nothing, while an undecodable byte counts as one column.
    if (columns > 0) width += static_cast<std::size_t>(columns);
    text.remove_prefix(static_cast<std::size_t>(length));
  }
  return width;
}

std::string cut_to_width(std::string_view text, std::size_t width, std::string_view mark) {
  if (display_width(text) <= width) return std::string(text);
  const std::size_t mark_width = display_width(mark);
  if (width < mark_width) return {};
  std::size_t used = 0;
  std::size_t keep = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    utf8proc_int32_t c = 0;
    auto length = next_code_point(rest, c);
    const int columns = length <= 0 ? 1 : std::max(utf8proc_charwidth(c), 0);
    if (length <= 0) length = 1;
    // The mark's columns are reserved. With width 10 and a one-column mark, at most 9 columns of
    // text are kept, and a two-column character that would cross that limit is dropped whole
    // rather than split.
    if (used + static_cast<std::size_t>(columns) > width - mark_width) break;
    used += static_cast<std::size_t>(columns);
    keep += static_cast<std::size_t>(length);
    rest.remove_prefix(static_cast<std::size_t>(length));
  }
  std::string out(text.substr(0, keep));
  out += mark;
  return out;
}

}  // namespace korvel_output
