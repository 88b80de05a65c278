// Text from a profile or the command line made safe and measured for a
// terminal: escaped so that it cannot drive the terminal or be mistaken for
// other text, and measured in display columns.
#ifndef KORVEL_OUTPUT_TERMINAL_TEXT_H_
#define KORVEL_OUTPUT_TERMINAL_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel_output {

// `text` with every character that could act on a terminal or hide other text
// written as an escape: C0 controls, DEL and bytes that are not UTF-8 as \xNN;
// C1 controls, bidirectional controls and the line and paragraph separators
// as \uNNNN; the backslash itself as \\, so that every escape reads one way.
//
//   printable("a\x1b")  // "a\\x1b"
//   printable("a\\x1b") // "a\\\\x1b"
std::string printable(std::string_view text);

// Columns that `text` (valid UTF-8, as printable gives) takes on a terminal:
// East Asian wide characters and emoji take two, combining marks none.
std::size_t display_width(std::string_view text);

// `text` cut to at most `width` display columns, ending in `mark` when cut
// (nothing at all when even the mark does not fit).
std::string cut_to_width(std::string_view text, std::size_t width, std::string_view mark = "\xe2\x80\xa6");

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_TERMINAL_TEXT_H_
