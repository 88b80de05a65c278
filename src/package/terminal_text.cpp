// The characters that may not reach a terminal raw, and their escaping.
#include "korvel/package/terminal_text.h"

#include <cstddef>
#include <cstdint>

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
    std::size_t length = 1;
    char32_t code = c;
    if (c >= 0x80) {
      length = internal::utf8_sequence_length(p + i, n - i);
      if (length == 2) code = (c & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
      if (length == 3) code = (c & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      if (length == 4) code = 0x10000;  // nothing past the BMP acts on a terminal
    }
    if (length != 0 && c != '"' && c != '\\' && !acts_on_terminal(code)) {
      i += length;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (length == 0 ? 0x100u : code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x100u:
        out += "\xEF\xBF\xBD";  // not UTF-8: U+FFFD stands in
        length = 1;
        break;
      default: {
        const char escape[] = {'\\', 'u', kHex[code >> 12 & 0xF], kHex[code >> 8 & 0xF], kHex[code >> 4 & 0xF],
                               kHex[code & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    i += length;
    run = i;
  }
  out.append(text.data() + run, n - run);
}

}  // namespace korvel_package
