// package/internal/strict_reader.h
//
// Internal to korvel (target korvel_internal, not installed). The strict JSON
// reading shared by korvel's readers (profile files, query files): the JSON
// path of the value being read, failures as Status values of the form
// "<source>: <path>: <what>", member and element iteration that rejects
// unknown, repeated and missing members, raw-token integer and text checks,
// and repair of invalid UTF-8 and raw control characters so that their
// message still names a path.
#ifndef KORVEL_PACKAGE_INTERNAL_STRICT_READER_H_
#define KORVEL_PACKAGE_INTERNAL_STRICT_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "korvel/package/result.h"

namespace korvel_package::internal {

namespace od = simdjson::ondemand;
// ---------------------------------------------------------------------------
// Text helpers

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available);

// The code point of the well-formed sequence at p, of `length` bytes as
// utf8_sequence_length gave it.
inline char32_t utf8_code_point(const unsigned char* p, std::size_t length) {
  switch (length) {
    case 1:
      return p[0];
    case 2:
      return (p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu);
    case 3:
      return (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
    default:
      return (p[0] & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
  }
}

// The two-character JSON escape of `c` (\" \\ \b \f \n \r \t), or
// nothing for a character that has none.
inline std::string_view short_escape(char32_t c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return {};
  }
}

// Appends `text` escaped for a JSON string; invalid UTF-8 becomes U+FFFD.
void append_escaped(std::string& out, std::string_view text);

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline std::string_view trim_right(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
  return token;
}

// A short, printable rendering of a token for messages: "an object", "an
// array", or the token cut to 40 bytes with control characters as \uXXXX.
std::string show_token(std::string_view token);

// The message for a simdjson error code.
std::string describe_error(simdjson::error_code code);

// What the first bytes of a document show when they cannot start a JSON text
// at all (a byte-order mark, gzip, binary data); nothing when they may.
std::optional<std::string> describe_non_json_start(std::string_view head);

template <std::size_t N>
using MemberNames = std::array<std::string_view, N>;

// `one of "a", "b", "c"`.
std::string one_of(const std::string_view* words, std::size_t count);

template <std::size_t N>
std::string describe_members(const MemberNames<N>& names) {
  return "expected " + one_of(names.data(), N);
}

constexpr std::uint32_t bit(std::size_t index) { return std::uint32_t{1} << index; }

// A member of an object as a reader names it: its enumerator and its name.
template <typename Member>
struct NamedMember {
  Member member;
  std::string_view name;
};

// The names of an object's members, listed with the enumerators 0, 1, ... of
// the reader's enum `Member`, which its switch goes by. A list out of the
// enum's order does not compile, so a member inserted in one place cannot
// shift the others silently.
template <typename Member, std::size_t N>
consteval MemberNames<N> member_names(const NamedMember<Member> (&members)[N]) {
  MemberNames<N> names{};
  for (std::size_t i = 0; i < N; ++i) {
    if (static_cast<std::size_t>(members[i].member) != i) throw "the members are not listed in their enum's order";
    names[i] = members[i].name;
  }
  return names;
}

// The set of `members`, as read_members takes the required ones.
template <typename... Member>
constexpr std::uint32_t member_bits(Member... members) {
  return (std::uint32_t{0} | ... | bit(static_cast<std::size_t>(members)));
}

// ---------------------------------------------------------------------------
// JSON path

// The JSON path of the value being read, rendered only when a read fails.
class JsonPath {
 public:
  void push_member(std::string_view name) { segments_[size_++] = {name, 0, false}; }
  void push_index(std::size_t index) { segments_[size_++] = {{}, index, true}; }
  void set_index(std::size_t index) { segments_[size_ - 1].index = index; }
  void pop() { --size_; }
  void clear() { size_ = 0; }

  // "$" for the document itself, otherwise e.g. tiles[0].samples[3].step.kind;
  // unusual member names as ["a.b"].
  std::string render(std::string_view extra_member = {}) const;

 private:
  struct Segment {
    std::string_view name;
    std::size_t index;
    bool is_index;
  };
  // The formats nest six levels deep at most (tiles[].samples[].step.metadata[].name).
  std::array<Segment, 8> segments_{};
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Reader

// Where the bytes of the document being read stand in the input, for byte
// offsets in messages: p stands at input offset (p - begin) + offset, plus
// `shift` from `cut` on (a document copied from parts of the input).
struct InputPlace {
  const char* begin = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;
  std::size_t cut = static_cast<std::size_t>(-1);
  std::size_t shift = 0;

  std::size_t offset_of(const char* p) const {
    const auto at = static_cast<std::size_t>(p - begin);
    return offset + (at >= cut ? at + shift : at);
  }
};

// The first byte that broke the whole-document checks (invalid UTF-8 or an
// unescaped control character). It is replaced so that parsing can go on to
// find the JSON path holding it; a syntax error at or after it, or a read of
// the token holding it, reports it instead.
struct Poison {
  bool present = false;
  std::size_t offset = 0;  // in the input
  std::string message;
};

// korvel's strict readers read values through one StrictReader: set the input
// with set_input, start a document with iterate and read values with the
// read_ functions. Every failure is a Status carrying the whole message.
class StrictReader {
 public:
  explicit StrictReader(std::string_view source) : source_(source) {}

  void set_input(const InputPlace& place) { place_ = place; }
  // The input offset of `at`, a byte of the document being read.
  std::size_t input_offset(const char* at) const { return place_.offset_of(at); }

  // Starts the document at [begin, begin + size), which lies inside the input
  // and is followed by at least SIMDJSON_PADDING readable bytes (`capacity`
  // counts them). Invalid UTF-8 and raw control characters are repaired in
  // place and remembered, so that the read can still name their path.
  Status iterate(od::parser& parser, char* begin, std::size_t size, std::size_t capacity, od::document& doc);

  // Reads a whole document at [begin, begin + size), followed by padding up
  // to `capacity`: iterate, read_document(doc), finish. Running out of memory
  // is a failure like any other.
  template <typename ReadDocument>
  Status read_document(char* begin, std::size_t size, std::size_t capacity, ReadDocument&& read_document) {
    set_input({begin, size, 0});
    od::parser parser;
    od::document doc;
    try {
      Status read = iterate(parser, begin, size, capacity, doc);
      if (read.ok()) read = read_document(doc);
      if (read.ok()) read = finish();
      return read;
    } catch (const std::bad_alloc&) {
      path_.clear();
      return fail("out of memory");
    }
  }

  // Reads the document's top-level object: calls read_object(object), then
  // rejects anything after it.
  template <typename ReadObject>
  Status read_root_object(od::document& doc, ReadObject&& read_object);

  // After a successful read: fails if a repaired byte went unnoticed.
  Status finish() {
    if (!poison_.present) return Status::success();
    path_.clear();
    return fail(poison_.message);
  }

  Status fail(std::string_view message, std::string_view extra_member = {});
  Status fail_json(simdjson::error_code code);
  Status fail_type(std::string_view expected, std::string_view token) {
    if (poisoned(token)) return fail(poison_.message);
    return fail("expected " + std::string(expected) + ", got " + show_token(token));
  }

  static std::string_view token_of(od::value& value) { return trim_right(value.raw_json_token()); }
  static bool is_null(od::value& value) { return token_of(value) == "null"; }

  // A JSON integer without sign, fraction or exponent and without leading
  // zeros, at most `max`; `expected` names it in messages.
  Status read_unsigned(od::value& value, std::uint64_t max, std::string_view expected, std::uint64_t& out);
  Status read_u32(od::value& value, std::uint32_t& out);
  Status read_u64(od::value& value, std::uint64_t& out) {
    return read_unsigned(value, UINT64_MAX, "an unsigned 64-bit integer", out);
  }
  // A string; `out` views the input unless the string has escapes.
  Status read_text(od::value& value, std::string_view& out);
  Status read_string(od::value& value, std::string& out) {
    std::string_view text;
    Status read = read_text(value, text);
    if (read.ok()) out.assign(text);
    return read;
  }

  Status open_object(od::value& value, od::object& object) {
    const std::string_view token = token_of(value);
    if (token.empty() || token.front() != '{') return fail_type("an object", token);
    if (auto error = value.get_object().get(object)) return fail_json(error);
    return Status::success();
  }

  // Calls on_member(index, value) for every member in document order, with the
  // member's name pushed on the path; rejects unknown, repeated and missing
  // (`required` bits) ones.
  template <std::size_t N, typename OnMember>
  Status read_members(od::object& object, const MemberNames<N>& names, std::uint32_t required, OnMember&& on_member);

  // Calls on_element(value) for every element, with its index on the path.
  template <typename OnElement>
  Status read_elements(od::value& value, OnElement&& on_element);

  // Reads a member name, unescaping it if needed.
  Status member_name(od::field& field, std::string_view& name);

  std::string_view source() const { return source_; }
  JsonPath& path() { return path_; }
  // The document the next failure's location comes from.
  void set_document(od::document* doc) { doc_ = doc; }
  const Poison& poison() const { return poison_; }
  // Carries on from a read of the input that came before.
  void inherit_poison(const Poison& earlier) { poison_ = earlier; }

 private:
  bool poisoned(std::string_view token) const {
    if (!poison_.present) return false;
    const std::size_t at = place_.offset_of(token.data());
    return poison_.offset >= at && poison_.offset < at + token.size();
  }
  std::string describe_unclosed_root() const;
  static std::size_t unclosed_quote(const char* p, std::size_t n);
  Status find_and_repair_stage1_fault(char* begin, std::size_t size, simdjson::error_code code);

  std::string_view source_;
  JsonPath path_;
  od::document* doc_ = nullptr;  // the document being read
  InputPlace place_;
  Poison poison_;
};

template <typename ReadObject>
Status StrictReader::read_root_object(od::document& doc, ReadObject&& read_object) {
  doc_ = &doc;
  const std::string_view root = trim_right(doc.raw_json_token());
  if (root.empty() || root.front() != '{') return fail_type("an object", root);
  od::object object;
  if (auto error = doc.get_object().get(object)) {
    if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) return fail(describe_unclosed_root());
    return fail_json(error);
  }
  if (Status read = read_object(object); !read.ok()) return read;
  const char* trailing = nullptr;
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) {
    return fail("unexpected content after the top-level object (at byte " +
                std::to_string(place_.offset_of(trailing)) + ")");
  }
  return Status::success();
}

template <std::size_t N, typename OnMember>
Status StrictReader::read_members(od::object& object, const MemberNames<N>& names, std::uint32_t required,
                                  OnMember&& on_member) {
  static_assert(N <= 32, "member sets are 32-bit masks");
  std::uint32_t seen = 0;
  std::size_t expected = 0;  // members usually come in the same order: try the next one first
  for (auto member : object) {
    od::field field;
    if (auto error = std::move(member).get(field)) return fail_json(error);
    std::string_view name;
    if (Status read = member_name(field, name); !read.ok()) return read;
    std::size_t index = expected;
    if (index >= N || names[index] != name) {
      index = 0;
      while (index < N && names[index] != name) ++index;
    }
    if (index == N) return fail("unknown member, " + describe_members(names), name);
    if ((seen & bit(index)) != 0) return fail("repeated member", name);
    seen |= bit(index);
    expected = index + 1;
    path_.push_member(names[index]);
    if (Status read = on_member(index, field.value()); !read.ok()) return read;
    path_.pop();
  }
  const std::uint32_t missing = required & ~seen;
  if (missing != 0) {
    std::size_t index = 0;
    while ((missing & bit(index)) == 0) ++index;
    return fail("required member is missing", names[index]);
  }
  return Status::success();
}

template <typename OnElement>
Status StrictReader::read_elements(od::value& value, OnElement&& on_element) {
  const std::string_view token = token_of(value);
  if (token.empty() || token.front() != '[') return fail_type("an array", token);
  od::array array;
  if (auto error = value.get_array().get(array)) return fail_json(error);
  std::size_t index = 0;
  path_.push_index(0);
  for (auto element : array) {
    path_.set_index(index);
    od::value item;
    if (auto error = std::move(element).get(item)) return fail_json(error);
    if (Status read = on_element(item); !read.ok()) return read;
    ++index;
  }
  path_.pop();
  return Status::success();
}

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_STRICT_READER_H_
