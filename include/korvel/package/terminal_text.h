// korvel/package/terminal_text.h
//
// Which characters of a text from a file may not reach a terminal as they
// are, and the escaping korvel's messages use for them. Names and texts in a
// profile, a query file or a calibration store are outside input: printed
// raw, a control character can drive the terminal (U+009B opens a control
// sequence, like ESC [), and a bidirectional override, an isolate or a line
// separator can make a message show other text than it holds.
//
// Example (a test compiles and runs it):
//
//   std::string shown;
//   korvel_package::append_message_text(shown, "a\u202Eb");  // shown == "a\\u202eb"
#ifndef KORVEL_PACKAGE_TERMINAL_TEXT_H_
#define KORVEL_PACKAGE_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace korvel_package {

// Whether the code point `c` may act on a terminal or change how the text
// around it shows: the C0 controls, DEL and the C1 controls (U+0080 to
// U+009F, U+0085 and U+009B among them), the bidirectional marks (U+061C,
// U+200E, U+200F), embeddings and overrides (U+202A to U+202E) and isolates
// (U+2066 to U+2069), and the line and paragraph separators (U+2028, U+2029).
bool acts_on_terminal(char32_t c) noexcept;

// Appends `text` as the body of a JSON string that is safe to print: quotes
// and backslashes escaped, \b \f \n \r \t as such, every other character for
// which acts_on_terminal holds as \uNNNN (lowercase hex), and each byte that
// is not part of valid UTF-8 as U+FFFD. Everything else passes unchanged, so
// the result reads back as `text` where `text` is valid UTF-8.
void append_message_text(std::string& out, std::string_view text);

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_TERMINAL_TEXT_H_
