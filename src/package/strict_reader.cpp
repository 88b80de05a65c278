// Strict JSON reading: messages, paths, members, numbers and texts.
#include "package/internal/strict_reader.h"

#include <cstdio>
#include <cstring>

#include "korvel/package/terminal_text.h"
#include "package/internal/decimal.h"

namespace korvel_package::internal {
namespace {

// Tokens longer than this many bytes are cut at a character boundary and shown with a trailing
// "...".
constexpr std::size_t kMaxShownToken = 40;

// Member names print bare when they look like identifiers, else as ["..."].
void append_member(std::string& out, std::string_view name) {
  // An empty name is never plain, so it prints in brackets. A name such as size after deps renders
  // as deps.size, while a-b renders as deps["a-b"], with no dot before the bracket.
  bool plain = !name.empty();
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    plain = plain && word;
  }
  if (plain) {
    if (!out.empty()) out += '.';
    out += name;
  } else {
    out += "[\"";
    append_message_text(out, name);
    out += "\"]";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) {
  // Returns the byte count of one well-formed UTF-8 sequence at p, or 0 when the lead byte or a
  // continuation is bad or the sequence runs past available; callers pass available of at least 1.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < available && p[i] >= low && p[i] <= high;
  };
  // Leads C0 and C1 could only encode ASCII overlong, so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // After E0 the second byte must be at least A0 to reject overlong forms, and after ED at most
    // 9F to reject UTF-16 surrogates; ED A0 80 therefore gives 0.
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // F0 needs a second byte of at least 90 to reject overlong forms, and F4 at most 8F so nothing
    // passes U+10FFFF; leads F5 and above reach the final return 0.
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Printable ASCII other than quote and backslash, and well-formed UTF-8, are copied in runs; every
// other byte is escaped or replaced.
void append_escaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // When the whole text is valid UTF-8, each high byte is stepped over singly and no per-sequence
  // check is needed.
  const bool valid = simdjson::validate_utf8(text.data(), n);
  std::size_t run = 0;  // start of the pending run of bytes that pass through
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = valid ? 1 : utf8_sequence_length(p + i, n - i);
      if (length != 0) {
        i += length;
        continue;
      }
    }
    // Flush the bytes passed since run before writing the replacement for byte i.
    out.append(text.data() + run, i - run);
    if (const std::string_view escape = short_escape(c); !escape.empty()) {
      out += escape;
    } else if (c < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape_sequence[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape_sequence, sizeof escape_sequence);
    } else {
      out += "\xEF\xBF\xBD";  // JSON text cannot hold invalid UTF-8: U+FFFD stands in
    }
    // The pending run restarts just after the byte that was escaped.
    run = ++i;
  }
  out.append(text.data() + run, n - run);
}

std::string show_token(std::string_view token) {
  if (token.empty()) return "nothing";
  if (token.front() == '{') return "an object";
  if (token.front() == '[') return "an array";
  bool cut = false;
  if (token.size() > kMaxShownToken) {
    std::size_t end = kMaxShownToken;
    // Never split a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) --end;
    token = token.substr(0, end);
    cut = true;
  }
  std::string shown;
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  for (std::size_t i = 0; i < token.size();) {
    const unsigned char c = p[i];
    // A length of 0 marks a bad byte; that branch is tested first, so the raw byte stored in code
    // is not used then.
    std::size_t length = c < 0x80 ? 1 : utf8_sequence_length(p + i, token.size() - i);
    const char32_t code = length == 0 ? c : utf8_code_point(p + i, length);
    if (length == 0) {
      shown += "\xEF\xBF\xBD";  // not UTF-8: U+FFFD stands in
      length = 1;
    } else if (acts_on_terminal(code)) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(code));
      shown += hex;
    } else {
      shown.append(token.data() + i, length);
    }
    i += length;
  }
  if (cut) shown += "...";
  return shown;
}

// Returns nothing when the head is all whitespace or its first non-whitespace byte is printable
// ASCII.
std::optional<std::string> describe_non_json_start(std::string_view head) {
  // The byte-order mark and the gzip magic bytes are tested before whitespace is skipped, since
  // they count only at byte 0.
  if (head.starts_with("\xEF\xBB\xBF")) {
    return "starts with a byte-order mark (bytes EF BB BF), which a JSON text may not have; remove it";
  }
  if (head.starts_with("\x1F\x8B")) return "is gzip-compressed, not a JSON text";
  const std::size_t first = head.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  const auto byte = static_cast<unsigned char>(head[first]);
  if (byte >= 0x20 && byte < 0x7F) return std::nullopt;
  char text[96];
  // The offset is counted within head: "\n\x01" reports byte 0x01 at byte 1.
  std::snprintf(text, sizeof text, "is not a JSON text: it starts with byte 0x%02X (at byte %zu)", byte, first);
  return std::string(text);
}

// The position of the quote that opens the string left open at the end of
// [p, p + n), or n when every string is closed.
std::size_t StrictReader::unclosed_quote(const char* p, std::size_t n) {
  // open == n means outside a string. Inside one, a backslash skips the next byte, so \" does not
  // close it. For {"a":"b\" with n = 9, the quotes at 1 and 3 pair up, the quote at 5 opens a
  // string, and the quote at 8 is escaped, so 5 is returned.
  std::size_t open = n;
  bool after_backslash = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (open == n) {
      if (p[i] == '"') open = i;
    } else if (after_backslash) {
      after_backslash = false;
    } else if (p[i] == '\\') {
      after_backslash = true;
    } else if (p[i] == '"') {
      open = n;
    }
  }
  return open;
}

// Codes without a case fall back to the library's own text after "invalid JSON: ".
std::string describe_error(simdjson::error_code code) {
  switch (code) {
    case simdjson::TAPE_ERROR:
      return "invalid JSON: missing or misplaced comma, colon, bracket, brace or value";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "invalid JSON: an object or array is not closed";
    case simdjson::STRING_ERROR:
      return "invalid escape sequence in string";
    case simdjson::UNCLOSED_STRING:
      return "invalid JSON: a string is not closed";
    case simdjson::UNESCAPED_CHARS:
      return "unescaped control character in string";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::DEPTH_ERROR:
      return "invalid JSON: nested too deeply";
    case simdjson::CAPACITY:
      return "the document is too large (at most 4294967295 bytes)";
    case simdjson::MEMALLOC:
      return "out of memory";
    case simdjson::EMPTY:
      return "empty document, expected a JSON object";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    case simdjson::NUMBER_ERROR:
      return "invalid JSON value";
    default:
      return std::string("invalid JSON: ") + simdjson::error_message(code);
  }
}

// Words a and b with count 2 give one of "a", "b"; a count of 0 gives just "one of".
std::string one_of(const std::string_view* words, std::size_t count) {
  std::string text = "one of";
  for (std::size_t i = 0; i < count; ++i) {
    text += i == 0 ? " \"" : ", \"";
    text += words[i];
    text += '"';
  }
  return text;
}

// ---------------------------------------------------------------------------
// JSON path

std::string JsonPath::render(std::string_view extra_member) const {
  // Index segments render as [n] and names through append_member, giving forms like deps[2].name;
  // an empty result renders as "$".
  std::string out;
  for (std::size_t i = 0; i < size_; ++i) {
    const Segment& s = segments_[i];
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      append_member(out, s.name);
    }
  }
  // extra_member is appended after the stored segments without changing the path itself.
  if (!extra_member.empty()) append_member(out, extra_member);
  return out.empty() ? std::string("$") : out;
}

// ---------------------------------------------------------------------------
// Reader

Status StrictReader::fail(std::string_view message, std::string_view extra_member) {
  // Messages take the form source: path: message.
  std::string error(source_);
  error += ": ";
  error += path_.render(extra_member);
  error += ": ";
  error += message;
  return Status::failure(std::move(error));
}

Status StrictReader::fail_json(simdjson::error_code code) {
  // location stays null when no document has been set yet or simdjson cannot report a position.
  const char* location = nullptr;
  if (doc_ != nullptr) {
    if (doc_->current_location().get(location) != simdjson::SUCCESS) location = nullptr;
  }
  std::string message = describe_error(code);
  if (location != nullptr) {
    const std::size_t offset = place_.offset_of(location);
    // A syntax error at or after a replaced byte: that byte is the real fault.
    if (poison_.present && offset >= poison_.offset) return fail(poison_.message);
    // The byte offset is added only when the location lies in place_, from its start up to one
    // past its end.
    if (location >= place_.begin && location <= place_.begin + place_.size) message += " (at byte " + std::to_string(offset) + ")";
  }
  return fail(message);
}

Status StrictReader::iterate(od::parser& parser, char* begin, std::size_t size, std::size_t capacity,
                             od::document& doc) {
  // capacity is the writable length of the buffer; simdjson requires it to exceed size by the
  // library's padding.
  const simdjson::padded_string_view view(begin, size, capacity);
  simdjson::error_code error = parser.iterate(view).get(doc);
  // Stage 1 reports these two errors without a position. The buffer is repaired in place and the
  // same view is parsed again, so a later error can be tied to a JSON path.
  if (error == simdjson::UTF8_ERROR || error == simdjson::UNESCAPED_CHARS) {
    if (Status repaired = find_and_repair_stage1_fault(begin, size, error); !repaired.ok()) return repaired;
    error = parser.iterate(view).get(doc);
  }
  if (error) {
    path_.clear();  // the document as a whole is at fault
    std::string message = describe_error(error);
    if (error == simdjson::UNCLOSED_STRING) {
      // When no string is left open, unclosed_quote returns size, and the offset then points at
      // the end of the input.
      message += " (it opens at byte " + std::to_string(place_.offset_of(begin + unclosed_quote(begin, size))) + ")";
    }
    return fail(message);
  }
  // fail_json reads error locations through doc_, so doc_ is set only after a parse succeeds.
  doc_ = &doc;
  return Status::success();
}

// The document does not end with the closing brace of its object: either the
// object is cut short or something follows it. Tell which by matching brackets.
std::string StrictReader::describe_unclosed_root() const {
  // Strings are skipped as in unclosed_quote, and depth counts open brackets; the first closing
  // bracket that brings depth back to 0 decides the message.
  std::size_t depth = 0;
  bool in_string = false;
  bool after_backslash = false;
  for (std::size_t i = 0; i < place_.size; ++i) {
    const char c = place_.begin[i];
    if (in_string) {
      if (after_backslash) {
        after_backslash = false;
      } else if (c == '\\') {
        after_backslash = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      const std::size_t at = place_.offset_of(place_.begin + i);
      // Depth 0 reached on ']' means the outer object was closed by a bracket. On '}' the object
      // is complete, so at + 1 is the first extra byte: {"a":1} x closes at byte 6 and reports
      // byte 7.
      if (c == ']') return "invalid JSON: mismatched bracket (at byte " + std::to_string(at) + ")";
      return "unexpected content after the top-level object (at byte " + std::to_string(at + 1) + ")";
    }
  }
  // Reached when depth never returns to 0, as in {"a":[1, whose closing brace would only bring
  // depth back to 1.
  return "invalid JSON: the top-level object is not closed (the document is cut short)";
}

Status StrictReader::read_unsigned(od::value& value, std::uint64_t max, std::string_view expected,
                                   std::uint64_t& out) {
  const std::string_view token = token_of(value);
  // JSON integers without sign, fraction or exponent; no leading zeros.
  std::uint64_t number = 0;
  // A malformed token gets a type error; an out-of-range one names the limit max in the message.
  const Decimal read = parse_decimal(token, max, number);
  if (read == Decimal::malformed) return fail_type(expected, token);
  if (read == Decimal::out_of_range) {
    return fail("out of range: expected " + std::string(expected) + " (at most " + std::to_string(max) + "), got " +
                show_token(token));
  }
  out = number;
  return Status::success();
}

Status StrictReader::read_u32(od::value& value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  Status read = read_unsigned(value, UINT32_MAX, "an unsigned 32-bit integer", wide);
  // On failure wide stays 0, so out becomes 0. On success wide is at most UINT32_MAX, so the cast
  // loses nothing.
  out = static_cast<std::uint32_t>(wide);
  return read;
}

Status StrictReader::read_text(od::value& value, std::string_view& out) {
  const std::string_view token = token_of(value);
  // The raw token includes its quotes, so a token shorter than 2 bytes or one without a leading
  // quote is not a string.
  if (token.size() < 2 || token.front() != '"') return fail_type("a string", token);
  if (poisoned(token)) return fail(poison_.message);
  const std::string_view body = token.substr(1, token.size() - 2);
  // Without a backslash the raw body equals the decoded text, so out points into the input and no
  // unescaping is done.
  if (body.find('\\') == std::string_view::npos) {
    out = body;
    return Status::success();
  }
  if (auto error = value.get_string().get(out)) return fail_json(error);
  return Status::success();
}

Status StrictReader::member_name(od::field& field, std::string_view& name) {
  // The raw name is in the input; its closing quote is the first unescaped one.
  const char* raw = field.key().raw();
  const char* end = raw;
  bool escaped = false;
  // The loop steps over the byte after each backslash, so an escaped quote does not end the name;
  // it stops only at a closing quote.
  while (*end != '"') {
    if (*end == '\\') {
      escaped = true;
      ++end;
    }
    ++end;
  }
  name = std::string_view(raw, static_cast<std::size_t>(end - raw));
  // raw - 1 is the opening quote, so the span checked covers the quoted name, as read_text checks
  // its token.
  if (poisoned(std::string_view(raw - 1, name.size() + 2))) return fail(poison_.message);
  if (escaped) {
    // Only escaped names are decoded through simdjson; otherwise name keeps pointing into the
    // input.
    if (auto error = field.unescaped_key().get(name)) return fail_json(error);
  }
  return Status::success();
}

// The whole-document pass rejects invalid UTF-8 and raw control characters in
// strings without saying where. Find the first such byte, replace every bad
// byte with a harmless one and remember the first, so that the parse can name
// its JSON path.
Status StrictReader::find_and_repair_stage1_fault(char* begin, std::size_t size, simdjson::error_code code) {
  auto* bytes = reinterpret_cast<unsigned char*>(begin);
  bool in_string = false;
  bool after_backslash = false;
  // Strings are tracked by quotes and backslashes, so a control byte is judged a fault only inside
  // a string.
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    // High bytes are checked both inside and outside strings. A multi-byte sequence after a
    // backslash counts as the escaped character, which clears after_backslash.
    if (c >= 0x80) {
      after_backslash = false;
      const std::size_t length = utf8_sequence_length(bytes + i, size - i);
      if (length != 0) {
        i += length;
        continue;
      }
      // Only the first fault is recorded, but every later bad byte is still replaced so that the
      // second parse cannot stop on it.
      if (!poison_.present) {
        char text[96];
        std::snprintf(text, sizeof text, "invalid UTF-8%s (byte 0x%02X at byte %zu)", in_string ? " in string" : "",
                      static_cast<unsigned>(c), place_.offset_of(begin + i));
        poison_ = {true, place_.offset_of(begin + i), text};
      }
      bytes[i++] = '?';
      continue;
    }
    if (in_string) {
      if (c < 0x20) {
        if (!poison_.present) {
          char text[96];
          std::snprintf(text, sizeof text, "unescaped control character U+%04X in string (at byte %zu)",
                        static_cast<unsigned>(c), place_.offset_of(begin + i));
          poison_ = {true, place_.offset_of(begin + i), text};
        }
        // A space replaces the control byte and ends any pending escape.
        bytes[i] = ' ';
        after_backslash = false;
      } else if (after_backslash) {
        after_backslash = false;
      } else if (c == '\\') {
        after_backslash = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    }
    ++i;
  }
  // If no bad byte turned up, stage 1's error stays unexplained and is reported against the whole
  // document.
  if (!poison_.present) {
    path_.clear();
    return fail(describe_error(code));
  }
  return Status::success();
}

}  // namespace korvel_package::internal

