// The characters that may not reach a terminal raw, and their escaping.
#include "korvel/package/terminal_text.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "package/internal/strict_reader.h"

namespace korvel_package {

bool acts_on_terminal(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;               // C0, DEL, C1
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;           // bidirectional marks
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;  // embeddings, overrides, isolates
  return c == 0x2028 || c == 0x2029;                                    // line and paragraph separators
}

void append_message_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the pending run of bytes that pass through
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    const std::size_t length = c < 0x80 ? 1 : internal::utf8_sequence_length(p + i, n - i);
    const char32_t code = length == 0 ? c : internal::utf8_code_point(p + i, length);
    if (length != 0 && c != '"' && c != '\\' && !acts_on_terminal(code)) {
      i += length;
      continue;
    }
    out.append(text.data() + run, i - run);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // not UTF-8: U+FFFD stands in
    } else if (const std::string_view escape = internal::short_escape(code); !escape.empty()) {
      out += escape;
    } else {
      // Only characters of the first plane act on a terminal: four digits hold them.
      const char escape_sequence[] = {'\\', 'u', kHex[code >> 12 & 0xF], kHex[code >> 8 & 0xF], kHex[code >> 4 & 0xF],
                                      kHex[code & 0xF]};
      out.append(escape_sequence, sizeof escape_sequence);
    }
    i += length == 0 ? 1 : length;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

}  // namespace korvel_package
