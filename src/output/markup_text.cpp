#include "output/markup_text.h"

#include <utf8proc.h>

namespace korvel_output {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// XML has no way to carry these, not even as character references: the
// controls below U+0020 but tab, line feed and carriage return, and U+FFFE
// and U+FFFF. (Surrogates never decode from valid UTF-8.)
bool xml_can_carry(utf8proc_int32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    if (byte < 0x80) {
      switch (byte) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          if (xml_can_carry(byte)) {
            out += static_cast<char>(byte);
          } else {
            out += kReplacement;
          }
      }
      text.remove_prefix(1);
      continue;
    }
    utf8proc_int32_t c = 0;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                         static_cast<utf8proc_ssize_t>(text.size()), &c);
    if (length <= 0) {  // not UTF-8: one replacement per byte
      out += kReplacement;
      text.remove_prefix(1);
      continue;
    }
    if (xml_can_carry(c)) {
      out.append(text.substr(0, static_cast<std::size_t>(length)));
    } else {
      out += kReplacement;
    }
    text.remove_prefix(static_cast<std::size_t>(length));
  }
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  append_xml_escaped(out, text);
  return out;
}

}  // namespace korvel_output
