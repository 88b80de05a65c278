// package/internal/strict_json.h
//
// Internal to korvel (target korvel_internal, not installed). The machinery shared by korvel's
// strict JSON readers (profile files, query files): the JSON path of the value
// being read, failure messages of the form "<source>: <path>: <what>", member
// and element iteration that rejects unknown, repeated and missing members,
// raw-token integer and text checks, repair of invalid UTF-8 and raw control
// characters so that their message still names a path, and file loading into
// a padded buffer.
#ifndef KORVEL_PACKAGE_INTERNAL_STRICT_JSON_H_
#define KORVEL_PACKAGE_INTERNAL_STRICT_JSON_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "korvel/package/profile_file.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"

namespace korvel_package::internal {

namespace od = simdjson::ondemand;

// ---------------------------------------------------------------------------
// Text helpers

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available);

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
// Input

// Bytes owned by a reader: the document followed by SIMDJSON_PADDING zeros.
// Large documents live in their own mapping backed by huge pages where the
// system allows, which saves most of the page faults of filling it.
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  PaddedBuffer(const PaddedBuffer&) = delete;
  PaddedBuffer& operator=(const PaddedBuffer&) = delete;
  ~PaddedBuffer();

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }  // at least size + SIMDJSON_PADDING once filled
  std::size_t size = 0;

  bool reserve(std::size_t bytes);
  void zero_padding();
  // Hands the memory of bytes [0, end) back to the system, in whole huge
  // pages, when the buffer is a mapping of its own; they read as zeros after.
  // For input that has been read and is not needed again.
  void release_front(std::size_t end);

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t released_ = 0;
};

// Copies `json` into `buffer` and pads it; false when memory runs out.
bool copy_to_buffer(std::string_view json, PaddedBuffer& buffer);

// The name of `path` in messages: "<stdin>" for "-".
std::string source_of(const std::string& path);

// Reads the whole file at `path` ("-" reads standard input) into `buffer`.
// Fails with "<source>: <what>"; `noun` says
// what the file should hold: "is a directory, expected a <noun> file", "the
// file is empty, expected a JSON <noun>".
Status read_input(const std::string& path, std::string_view noun, PaddedBuffer& buffer);

// An input opened by open_input; closed with it unless it is standard input.
struct InputFile {
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int fd = -1;
  bool owned = false;
  bool regular = false;  // a regular file: seekable, and `size` is known
  std::size_t size = 0;
};

// The two halves of read_input: opening (failing for a directory), then
// reading from the current position to the end.
Status open_input(const std::string& path, std::string_view noun, InputFile& file);
Status read_input(const InputFile& file, const std::string& path, std::string_view noun, PaddedBuffer& buffer);

// ---------------------------------------------------------------------------
// Splitting a large document

// Where the elements of one array member of a top-level object lie.
struct ArrayMemberExtents {
  std::size_t open = 0;   // offset of the array's '['
  std::size_t close = 0;  // offset of its ']'
  std::vector<std::pair<std::size_t, std::size_t>> elements;  // each object element's '{' and one past its '}'
  std::size_t largest = 0;                                    // bytes of the largest element
};

// Finds the elements of the array member `name` of the object `json` with a
// quick scan that minds strings and escapes but checks little else. `json`
// must be followed by SIMDJSON_PADDING readable bytes. Succeeds only for the
// plain shape: one object with member names without escapes, `name` once,
// its value an array of objects, brackets balanced and matched, nothing but
// whitespace after the object. Returns false for anything else, leaving it
// to a whole-document parse to report.
bool find_array_member(std::string_view json, std::string_view name, ArrayMemberExtents& out);

// The same scan over a document that arrives in pieces: each call sees the
// bytes held so far (padded like the whole) and says whether it found what it
// looks for, needs bytes past the end to decide, or met a shape that
// find_array_member would refuse.
enum class Scan { found, needs_more, odd };

// The offset of the '[' of the array member `name`, the first member so named.
Scan find_array_member_open(std::string_view json, std::string_view name, std::size_t& open);

// Steps through the elements of an array of objects. Start it just after the
// '['; each found element is {its '{', one past its '}'}, until `closed` with
// element.first at the ']'. `at` moves past what was found.
class ArrayElementScan {
 public:
  Scan next(std::string_view json, std::size_t& at, std::pair<std::size_t, std::size_t>& element, bool& closed);

 private:
  bool after_element_ = false;
};

// ---------------------------------------------------------------------------
// Reader

// The common part of korvel's strict readers. A reader derives from it, sets
// the input with set_input, starts documents with iterate and reads values
// with the read_ functions; every failure records its message and returns
// false, so that callers can `return fail(...)`.
class StrictReader {
 public:
  explicit StrictReader(std::string_view source) : source_(source) {}

  std::string take_error() { return std::move(error_); }

  // The whole input, for byte offsets in messages.
  void set_input(const char* base, std::size_t total) {
    base_ = base;
    total_ = total;
  }

  // The document being read is a copy of parts of the input: its bytes from
  // `cut` on stand `shift` bytes further on in the input. Byte offsets in
  // messages about it are mapped back to the input.
  void set_copy(const char* begin, std::size_t size, std::size_t cut, std::size_t shift) {
    copy_begin_ = begin;
    copy_size_ = size;
    copy_cut_ = cut;
    copy_shift_ = shift;
  }

  // Starts the document at [begin, begin + size), which lies inside the input
  // and is followed by at least SIMDJSON_PADDING readable bytes (`capacity`
  // counts them). Invalid UTF-8 and raw control characters are repaired in
  // place and remembered, so that the read can still name their path.
  bool iterate(od::parser& parser, char* begin, std::size_t size, std::size_t capacity, od::document& doc);

  // Reads the document's top-level object: calls read_object(object), then
  // rejects anything after it.
  template <typename ReadObject>
  bool read_root_object(od::document& doc, ReadObject&& read_object);

  // After a successful read: fails if a repaired byte went unnoticed.
  bool finish() {
    if (poison_ == nullptr) return true;
    path_.clear();
    return fail(poison_message_);
  }

  bool fail(std::string_view message, std::string_view extra_member = {});
  bool fail_json(simdjson::error_code code);
  bool fail_type(std::string_view expected, std::string_view token) {
    if (poisoned(token)) return fail(poison_message_);
    return fail("expected " + std::string(expected) + ", got " + show_token(token));
  }

  static std::string_view token_of(od::value& value) { return trim_right(value.raw_json_token()); }
  static bool is_null(od::value& value) { return token_of(value) == "null"; }

  // A JSON integer without sign, fraction or exponent and without leading
  // zeros, at most `max`; `expected` names it in messages.
  bool read_unsigned(od::value& value, std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool read_u32(od::value& value, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_unsigned(value, UINT32_MAX, "an unsigned 32-bit integer", wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }
  bool read_u64(od::value& value, std::uint64_t& out) {
    return read_unsigned(value, UINT64_MAX, "an unsigned 64-bit integer", out);
  }
  // A string; `out` views the input unless the string has escapes.
  bool read_text(od::value& value, std::string_view& out);
  bool read_string(od::value& value, std::string& out) {
    std::string_view text;
    if (!read_text(value, text)) return false;
    out.assign(text);
    return true;
  }

  bool open_object(od::value& value, od::object& object) {
    const std::string_view token = token_of(value);
    if (token.empty() || token.front() != '{') return fail_type("an object", token);
    if (auto error = value.get_object().get(object)) return fail_json(error);
    return true;
  }

  // Calls on_member(index, value) for every member in document order, with the
  // member's name pushed on the path; rejects unknown, repeated and missing
  // (`required` bits) ones.
  template <std::size_t N, typename OnMember>
  bool read_members(od::object& object, const MemberNames<N>& names, std::uint32_t required, OnMember&& on_member);

  // Calls on_element(value) for every element, with its index on the path.
  template <typename OnElement>
  bool read_elements(od::value& value, OnElement&& on_element);

 protected:
  bool poisoned(std::string_view token) const {
    const auto at = reinterpret_cast<std::uintptr_t>(poison_);
    const auto begin = reinterpret_cast<std::uintptr_t>(token.data());
    return poison_ != nullptr && at >= begin && at < begin + token.size();
  }
  // The input offset of p, a position in the document being read.
  std::size_t offset_of(const char* p) const {
    if (copy_begin_ != nullptr && p >= copy_begin_ && p <= copy_begin_ + copy_size_) {
      const auto offset = static_cast<std::size_t>(p - copy_begin_);
      return offset >= copy_cut_ ? offset + copy_shift_ : offset;
    }
    return static_cast<std::size_t>(p - base_);
  }

  // Reads a member name, unescaping it if needed; false with a failure set.
  bool member_name(od::field& field, std::string_view& name);
  std::string describe_unclosed_root() const;
  static std::size_t unclosed_quote(const char* p, std::size_t n);
  bool find_and_repair_stage1_fault(char* begin, std::size_t size, simdjson::error_code code);

  std::string_view source_;
  JsonPath path_;
  std::string error_;
  od::document* doc_ = nullptr;  // the document being read
  const char* base_ = nullptr;   // the input, for byte offsets
  std::size_t total_ = 0;
  // First byte that broke the whole-document checks (invalid UTF-8 or an
  // unescaped control character); it was replaced so that parsing can go on
  // to find the JSON path holding it.
  const char* poison_ = nullptr;
  std::size_t poison_offset_ = 0;
  std::string poison_message_;
  const char* copy_begin_ = nullptr;  // see set_copy
  std::size_t copy_size_ = 0;
  std::size_t copy_cut_ = 0;
  std::size_t copy_shift_ = 0;
};

template <typename ReadObject>
bool StrictReader::read_root_object(od::document& doc, ReadObject&& read_object) {
  doc_ = &doc;
  const std::string_view root = trim_right(doc.raw_json_token());
  if (root.empty() || root.front() != '{') return fail_type("an object", root);
  od::object object;
  if (auto error = doc.get_object().get(object)) {
    if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) return fail(describe_unclosed_root());
    return fail_json(error);
  }
  if (!read_object(object)) return false;
  const char* trailing = nullptr;
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) {
    return fail("unexpected content after the top-level object (at byte " + std::to_string(offset_of(trailing)) +
                ")");
  }
  return true;
}

template <std::size_t N, typename OnMember>
bool StrictReader::read_members(od::object& object, const MemberNames<N>& names, std::uint32_t required,
                                OnMember&& on_member) {
  static_assert(N <= 32, "member sets are 32-bit masks");
  std::uint32_t seen = 0;
  for (auto member : object) {
    od::field field;
    if (auto error = std::move(member).get(field)) return fail_json(error);
    std::string_view name;
    if (!member_name(field, name)) return false;
    std::size_t index = 0;
    while (index < N && names[index] != name) ++index;
    if (index == N) return fail("unknown member, " + describe_members(names), name);
    if ((seen & bit(index)) != 0) return fail("repeated member", name);
    seen |= bit(index);
    path_.push_member(names[index]);
    if (!on_member(index, field.value())) return false;
    path_.pop();
  }
  const std::uint32_t missing = required & ~seen;
  if (missing != 0) {
    std::size_t index = 0;
    while ((missing & bit(index)) == 0) ++index;
    return fail("required member is missing", names[index]);
  }
  return true;
}

template <typename OnElement>
bool StrictReader::read_elements(od::value& value, OnElement&& on_element) {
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
    if (!on_element(item)) return false;
    ++index;
  }
  path_.pop();
  return true;
}

// ---------------------------------------------------------------------------
// Profile files

// parse_profile without splitting the document into tiles: the reference that
// the tile-by-tile read must agree with, messages included.
Result<ProfileReport> parse_profile_whole_document(std::string_view json, std::string_view source_name);

// read_profile_file reading a regular file through a window of `window_bytes`
// (grown for a tile that needs more). `streamed`, if given, tells whether the
// file was read as it arrived rather than whole.
Result<ProfileReport> read_profile_file_windowed(const std::string& path, std::size_t window_bytes,
                                                 bool* streamed = nullptr, const ReadProgress& progress = {});

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_STRICT_JSON_H_
