// Profile files: a strict on-demand reader and a streaming writer.
#include "korvel/package/profile_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

namespace korvel_package {
namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kProgressStride = std::size_t{64} << 20;
constexpr std::size_t kMaxShownToken = 40;

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the bytes
// there are not one (overlong forms, surrogates and values past U+10FFFF
// included).
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < available && p[i] >= low && p[i] <= high;
  };
  if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// JSON text helpers shared by the reader's messages and the writer

void append_escaped(std::string& out, std::string_view text);

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_right(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
  return token;
}

// A short, printable rendering of a scalar token for messages.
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
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      shown += hex;
    } else {
      shown += c;
    }
  }
  if (cut) shown += "...";
  return shown;
}

// Member names print bare when they look like identifiers, else as ["..."].
void append_member(std::string& out, std::string_view name) {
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
    append_escaped(out, name);
    out += "\"]";
  }
}

// ---------------------------------------------------------------------------
// Reader

// The JSON path of the value being read, rendered only when a read fails.
class JsonPath {
 public:
  void push_member(std::string_view name) { segments_[size_++] = {name, 0, false}; }
  void push_index(std::size_t index) { segments_[size_++] = {{}, index, true}; }
  void set_index(std::size_t index) { segments_[size_ - 1].index = index; }
  void pop() { --size_; }

  // "$" for the document itself, otherwise e.g. tiles[0].samples[3].step.kind.
  std::string render(std::string_view extra_member = {}) const {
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
    if (!extra_member.empty()) append_member(out, extra_member);
    return out.empty() ? std::string("$") : out;
  }

 private:
  struct Segment {
    std::string_view name;
    std::size_t index;
    bool is_index;
  };
  // The format nests six levels deep at most (tiles[].samples[].step.metadata[].name).
  std::array<Segment, 8> segments_{};
  std::size_t size_ = 0;
};

// Bytes owned by the reader: the document followed by SIMDJSON_PADDING zeros.
// Large documents live in their own mapping backed by huge pages where the
// system allows, which saves most of the page faults of filling it.
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  PaddedBuffer(const PaddedBuffer&) = delete;
  PaddedBuffer& operator=(const PaddedBuffer&) = delete;
  ~PaddedBuffer() { release(data_, capacity_); }

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }  // at least size + SIMDJSON_PADDING once filled
  std::size_t size = 0;

  bool reserve(std::size_t bytes) {
    if (bytes <= capacity_) return true;
    char* grown = allocate(bytes);
    if (grown == nullptr) return false;
    if (size != 0) std::memcpy(grown, data_, size);
    release(data_, capacity_);
    data_ = grown;
    capacity_ = bytes;
    return true;
  }
  void zero_padding() { std::memset(data_ + size, 0, capacity_ - size); }

 private:
  static constexpr std::size_t kMappedBytes = std::size_t{32} << 20;

  static char* allocate(std::size_t bytes) {
    if (bytes < kMappedBytes) return static_cast<char*>(std::malloc(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    return static_cast<char*>(p);
  }
  static void release(char* p, std::size_t bytes) {
    if (p == nullptr) return;
    if (bytes < kMappedBytes) {
      std::free(p);
    } else {
      ::munmap(p, bytes);
    }
  }

  char* data_ = nullptr;
  std::size_t capacity_ = 0;
};

template <std::size_t N>
using MemberNames = std::array<std::string_view, N>;

constexpr MemberNames<3> kReportMembers{"version", "clock_hz", "tiles"};
constexpr MemberNames<2> kTileMembers{"physical_tile", "samples"};
constexpr MemberNames<3> kSampleMembers{"start_cycle", "end_cycle", "step"};
constexpr MemberNames<9> kStepMembers{"kind",          "local_index", "phase",
                                      "epoch",         "operation",   "kernel",
                                      "metadata",      "exchange_activities",
                                      "exchange_event_cycles"};
constexpr MemberNames<2> kMetadataMembers{"name", "value"};
constexpr MemberNames<3> kActivityMembers{"kind", "start_cycle", "end_cycle"};

template <std::size_t N>
std::string describe_members(const MemberNames<N>& names) {
  std::string text = "expected one of";
  for (std::size_t i = 0; i < N; ++i) {
    text += i == 0 ? " \"" : ", \"";
    text += names[i];
    text += '"';
  }
  return text;
}

constexpr std::uint32_t bit(std::size_t index) { return std::uint32_t{1} << index; }

class Reader {
 public:
  Reader(std::string_view source, const ReadProgress& progress)
      : source_(source), progress_(progress ? &progress : nullptr) {}

  Result<ProfileReport> run(PaddedBuffer& buffer);

 private:
  // Failures: each sets error_ and returns false so that callers can `return fail(...)`.
  bool fail(std::string_view message, std::string_view extra_member = {}) {
    error_.assign(source_);
    error_ += ": ";
    error_ += path_.render(extra_member);
    error_ += ": ";
    error_ += message;
    return false;
  }
  bool fail_json(simdjson::error_code code);
  bool fail_type(std::string_view expected, std::string_view token) {
    if (poisoned(token)) return fail(poison_message_);
    return fail("expected " + std::string(expected) + ", got " + show_token(token));
  }
  bool poisoned(std::string_view token) const {
    return poison_ != nullptr && poison_ >= token.data() && poison_ < token.data() + token.size();
  }

  static std::string_view token_of(od::value& value) { return trim_right(value.raw_json_token()); }

  bool read_report(od::document& doc, ProfileReport& report);
  bool read_tile(od::value& value, TileProfile& tile);
  bool read_sample(od::value& value, CycleSample& sample);
  bool read_step(od::value& value, ProfileStep& step);
  bool read_metadata(od::value& value, ProfileMetadata& entry);
  bool read_activity(od::value& value, ProfileExchangeActivity& activity);

  bool read_unsigned(od::value& value, std::uint64_t max, std::string_view expected, std::uint64_t& out);
  bool read_u32(od::value& value, std::uint32_t& out) {
    std::uint64_t wide = 0;
    if (!read_unsigned(value, UINT32_MAX, "an unsigned 32-bit integer", wide)) return false;
    out = static_cast<std::uint32_t>(wide);
    return true;
  }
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
  // member's name pushed on the path; rejects unknown, repeated and missing ones.
  template <std::size_t N, typename OnMember>
  bool read_members(od::object& object, const MemberNames<N>& names, std::uint32_t required, OnMember&& on_member);

  // Calls on_element(value) for every element, with its index on the path.
  template <typename OnElement>
  bool read_elements(od::value& value, OnElement&& on_element);

  // Reads a list through a reused scratch vector so that the owned list gets
  // one allocation of exactly the right size.
  template <typename T, typename ReadOne>
  bool read_list(od::value& value, std::vector<T>& scratch, std::vector<T>& out, ReadOne&& read_one) {
    scratch.clear();
    const bool ok = read_elements(value, [&](od::value& element) {
      scratch.emplace_back();
      return (this->*read_one)(element, scratch.back());
    });
    if (!ok) return false;
    out.reserve(scratch.size());
    out.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
    return true;
  }

  void report_progress(const char* position) {
    const auto done = static_cast<std::size_t>(position - base_);
    if (done >= next_progress_) {
      (*progress_)(done, total_);
      next_progress_ = done + kProgressStride;
    }
  }

  std::string describe_unclosed_root() const;
  bool find_and_repair_stage1_fault(PaddedBuffer& buffer, simdjson::error_code code);

  std::string_view source_;
  const ReadProgress* progress_;
  JsonPath path_;
  std::string error_;
  od::document* doc_ = nullptr;
  const char* base_ = nullptr;
  std::size_t total_ = 0;
  std::size_t next_progress_ = kProgressStride;
  // First byte that broke the whole-document checks (invalid UTF-8 or an
  // unescaped control character); it was replaced so that parsing can go on
  // to find the JSON path holding it.
  const char* poison_ = nullptr;
  std::string poison_message_;

  std::vector<CycleSample> sample_scratch_;
  std::vector<ProfileMetadata> metadata_scratch_;
  std::vector<ProfileExchangeActivity> activity_scratch_;
};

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

bool Reader::fail_json(simdjson::error_code code) {
  const char* location = nullptr;
  if (doc_ != nullptr) {
    if (doc_->current_location().get(location) != simdjson::SUCCESS) location = nullptr;
  }
  // A syntax error at or after a replaced byte: that byte is the real fault.
  if (poison_ != nullptr && location != nullptr && location >= poison_) return fail(poison_message_);
  std::string message = describe_error(code);
  if (location != nullptr && location >= base_ && location <= base_ + total_) {
    message += " (at byte " + std::to_string(location - base_) + ")";
  }
  return fail(message);
}

// The document does not end with the closing brace of its object: either the
// object is cut short or something follows it. Tell which by matching brackets.
std::string Reader::describe_unclosed_root() const {
  std::size_t depth = 0;
  bool in_string = false;
  bool after_backslash = false;
  for (std::size_t i = 0; i < total_; ++i) {
    const char c = base_[i];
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
      if (c == ']') return "invalid JSON: mismatched bracket (at byte " + std::to_string(i) + ")";
      return "unexpected content after the top-level object (at byte " + std::to_string(i + 1) + ")";
    }
  }
  return "invalid JSON: the top-level object is not closed (the document is cut short)";
}

bool Reader::read_unsigned(od::value& value, std::uint64_t max, std::string_view expected, std::uint64_t& out) {
  const std::string_view token = token_of(value);
  // JSON integers without sign, fraction or exponent; no leading zeros.
  bool digits = !token.empty() && (token.size() == 1 || token.front() != '0');
  std::uint64_t number = 0;
  bool overflow = false;
  for (char c : token) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) overflow = true;
    number = number * 10 + digit;
  }
  if (!digits) return fail_type(expected, token);
  if (overflow || number > max) {
    return fail("out of range: expected " + std::string(expected) + " (at most " + std::to_string(max) + "), got " +
                show_token(token));
  }
  out = number;
  return true;
}

bool Reader::read_text(od::value& value, std::string_view& out) {
  const std::string_view token = token_of(value);
  if (token.size() < 2 || token.front() != '"') return fail_type("a string", token);
  if (poisoned(token)) return fail(poison_message_);
  const std::string_view body = token.substr(1, token.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    out = body;
    return true;
  }
  if (auto error = value.get_string().get(out)) return fail_json(error);
  return true;
}

template <std::size_t N, typename OnMember>
bool Reader::read_members(od::object& object, const MemberNames<N>& names, std::uint32_t required,
                          OnMember&& on_member) {
  std::uint32_t seen = 0;
  for (auto member : object) {
    od::field field;
    if (auto error = std::move(member).get(field)) return fail_json(error);
    // The raw name is in the input; its closing quote is the first unescaped one.
    const char* raw = field.key().raw();
    const char* end = raw;
    bool escaped = false;
    while (*end != '"') {
      if (*end == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    std::string_view name(raw, static_cast<std::size_t>(end - raw));
    if (poisoned(std::string_view(raw - 1, name.size() + 2))) return fail(poison_message_);
    if (escaped) {
      if (auto error = field.unescaped_key().get(name)) return fail_json(error);
    }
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
bool Reader::read_elements(od::value& value, OnElement&& on_element) {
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

bool Reader::read_report(od::document& doc, ProfileReport& report) {
  const std::string_view root = trim_right(doc.raw_json_token());
  if (root.empty() || root.front() != '{') return fail_type("an object", root);
  od::object object;
  if (auto error = doc.get_object().get(object)) {
    if (error == simdjson::INCOMPLETE_ARRAY_OR_OBJECT) return fail(describe_unclosed_root());
    return fail_json(error);
  }
  constexpr std::uint32_t required = bit(1) | bit(2);
  const bool ok = read_members(object, kReportMembers, required, [&](std::size_t member, od::value& value) {
    switch (member) {
      case 0: {
        const std::string_view token = token_of(value);
        if (token == "1") return true;
        std::uint64_t version = 0;
        if (!read_unsigned(value, UINT64_MAX, "the integer 1", version)) return false;
        return fail("unsupported version " + std::to_string(version) + ", expected 1");
      }
      case 1:
        return read_unsigned(value, UINT64_MAX, "an unsigned 64-bit integer", report.clock_hz);
      default:
        return read_elements(value, [&](od::value& element) {
          report.tiles.emplace_back();
          return read_tile(element, report.tiles.back());
        });
    }
  });
  if (!ok) return false;
  const char* trailing = nullptr;
  if (doc.current_location().get(trailing) == simdjson::SUCCESS) {
    return fail("unexpected content after the top-level object (at byte " + std::to_string(trailing - base_) + ")");
  }
  return true;
}

bool Reader::read_tile(od::value& value, TileProfile& tile) {
  od::object object;
  if (!open_object(value, object)) return false;
  return read_members(object, kTileMembers, bit(0) | bit(1), [&](std::size_t member, od::value& field) {
    if (member == 0) return read_u32(field, tile.physical_tile);
    return read_list(field, sample_scratch_, tile.samples, &Reader::read_sample);
  });
}

bool Reader::read_sample(od::value& value, CycleSample& sample) {
  if (progress_ != nullptr) report_progress(value.raw_json_token().data());
  od::object object;
  if (!open_object(value, object)) return false;
  return read_members(object, kSampleMembers, bit(0) | bit(1) | bit(2), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0:
        return read_u32(field, sample.start_cycle);
      case 1:
        return read_u32(field, sample.end_cycle);
      default:
        return read_step(field, sample.step);
    }
  });
}

bool Reader::read_step(od::value& value, ProfileStep& step) {
  od::object object;
  if (!open_object(value, object)) return false;
  return read_members(object, kStepMembers, bit(0), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0: {
        std::string_view kind;
        if (!read_text(field, kind)) return false;
        if (kind == "exchange") {
          step.kind = ProfileStepKind::Exchange;
        } else if (kind == "compute") {
          step.kind = ProfileStepKind::Compute;
        } else if (kind == "synchronization") {
          step.kind = ProfileStepKind::Synchronization;
        } else if (kind == "idle") {
          step.kind = ProfileStepKind::Idle;
        } else {
          return fail_type(R"(one of "exchange", "compute", "synchronization", "idle")", token_of(field));
        }
        return true;
      }
      case 1:
        return read_u32(field, step.local_index);
      case 2:
        return read_u32(field, step.phase);
      case 3:
        return read_u32(field, step.epoch);
      case 4:
        return read_string(field, step.operation);
      case 5:
        return read_string(field, step.kernel);
      case 6:
        return read_list(field, metadata_scratch_, step.metadata, &Reader::read_metadata);
      case 7:
        return read_list(field, activity_scratch_, step.exchange_activities, &Reader::read_activity);
      default:
        return read_u32(field, step.exchange_event_cycles);
    }
  });
}

bool Reader::read_metadata(od::value& value, ProfileMetadata& entry) {
  od::object object;
  if (!open_object(value, object)) return false;
  return read_members(object, kMetadataMembers, bit(0) | bit(1), [&](std::size_t member, od::value& field) {
    return read_string(field, member == 0 ? entry.name : entry.value);
  });
}

bool Reader::read_activity(od::value& value, ProfileExchangeActivity& activity) {
  od::object object;
  if (!open_object(value, object)) return false;
  return read_members(object, kActivityMembers, bit(0) | bit(1) | bit(2), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0: {
        std::string_view kind;
        if (!read_text(field, kind)) return false;
        if (kind == "send") {
          activity.kind = ProfileExchangeActivityKind::Send;
        } else if (kind == "receive") {
          activity.kind = ProfileExchangeActivityKind::Receive;
        } else {
          return fail_type(R"("send" or "receive")", token_of(field));
        }
        return true;
      }
      case 1:
        return read_u32(field, activity.start_cycle);
      default:
        return read_u32(field, activity.end_cycle);
    }
  });
}

// The whole-document pass rejects invalid UTF-8 and raw control characters in
// strings without saying where. Find the first such byte, replace every bad
// byte with a harmless one and remember the first, so that the parse can name
// its JSON path.
bool Reader::find_and_repair_stage1_fault(PaddedBuffer& buffer, simdjson::error_code code) {
  auto* bytes = reinterpret_cast<unsigned char*>(buffer.data());
  const std::size_t size = buffer.size;
  bool in_string = false;
  bool after_backslash = false;
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      after_backslash = false;
      const std::size_t length = utf8_sequence_length(bytes + i, size - i);
      if (length != 0) {
        i += length;
        continue;
      }
      if (poison_ == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "invalid UTF-8%s (byte 0x%02X at byte %zu)", in_string ? " in string" : "",
                      static_cast<unsigned>(c), i);
        poison_ = buffer.data() + i;
        poison_message_ = text;
      }
      bytes[i++] = '?';
      continue;
    }
    if (in_string) {
      if (c < 0x20) {
        if (poison_ == nullptr) {
          char text[96];
          std::snprintf(text, sizeof text, "unescaped control character U+%04X in string (at byte %zu)",
                        static_cast<unsigned>(c), i);
          poison_ = buffer.data() + i;
          poison_message_ = text;
        }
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
  if (poison_ == nullptr) return fail(describe_error(code));
  return true;
}

Result<ProfileReport> Reader::run(PaddedBuffer& buffer) {
  base_ = buffer.data();
  total_ = buffer.size;
  od::parser parser;
  od::document doc;
  const simdjson::padded_string_view view(buffer.data(), buffer.size, buffer.capacity());
  simdjson::error_code error = parser.iterate(view).get(doc);
  if (error == simdjson::UTF8_ERROR || error == simdjson::UNESCAPED_CHARS) {
    if (!find_and_repair_stage1_fault(buffer, error)) return Result<ProfileReport>::failure(std::move(error_));
    error = parser.iterate(view).get(doc);
  }
  if (error) {
    (void)fail(describe_error(error));
    return Result<ProfileReport>::failure(std::move(error_));
  }
  doc_ = &doc;
  ProfileReport report;
  try {
    if (!read_report(doc, report)) return Result<ProfileReport>::failure(std::move(error_));
  } catch (const std::bad_alloc&) {
    path_ = JsonPath{};
    (void)fail("out of memory");
    return Result<ProfileReport>::failure(std::move(error_));
  }
  if (poison_ != nullptr) {
    // Every byte is inside some token that the reader checks, so this is a
    // safety net only.
    path_ = JsonPath{};
    (void)fail(poison_message_);
    return Result<ProfileReport>::failure(std::move(error_));
  }
  if (progress_ != nullptr) (*progress_)(total_, total_);
  return Result<ProfileReport>::success(std::move(report));
}

// ---------------------------------------------------------------------------
// File input

std::string errno_text(int error) { return std::strerror(error); }

// Reads everything from `fd`; `size_hint` is the expected size (0 if unknown).
std::string read_all(int fd, std::size_t size_hint, PaddedBuffer& buffer) {
  std::size_t want = size_hint + 1;  // one more byte, to see the end without a second pass
  if (want < (std::size_t{1} << 16)) want = std::size_t{1} << 16;
  if (!buffer.reserve(want + simdjson::SIMDJSON_PADDING)) return "not enough memory to read the file";
  for (;;) {
    if (buffer.size + simdjson::SIMDJSON_PADDING == buffer.capacity()) {
      const std::size_t grown = buffer.capacity() * 2;
      if (!buffer.reserve(grown)) return "not enough memory to read the file";
    }
    const std::size_t room = buffer.capacity() - simdjson::SIMDJSON_PADDING - buffer.size;
    const ssize_t got = ::read(fd, buffer.data() + buffer.size, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return "cannot read: " + errno_text(errno);
    }
    if (got == 0) break;
    buffer.size += static_cast<std::size_t>(got);
  }
  buffer.zero_padding();
  return {};
}

}  // namespace

Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name, const ReadProgress& progress) {
  PaddedBuffer buffer;
  if (!buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING)) {
    return Result<ProfileReport>::failure(std::string(source_name) + ": not enough memory to read the document");
  }
  if (!json.empty()) std::memcpy(buffer.data(), json.data(), json.size());
  buffer.size = json.size();
  buffer.zero_padding();
  return Reader(source_name, progress).run(buffer);
}

Result<ProfileReport> read_profile_file(const std::string& path, const ReadProgress& progress) {
  const bool from_stdin = path == "-";
  const std::string source = from_stdin ? std::string("<stdin>") : path;
  auto failure = [&](const std::string& message) { return Result<ProfileReport>::failure(source + ": " + message); };

  int fd = STDIN_FILENO;
  if (!from_stdin) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return failure("cannot open: " + errno_text(errno));
  }
  struct FdCloser {
    int fd;
    bool owned;
    ~FdCloser() {
      if (owned) ::close(fd);
    }
  } closer{fd, !from_stdin};

  struct stat info {};
  std::size_t size_hint = 0;
  if (::fstat(fd, &info) == 0) {
    if (S_ISDIR(info.st_mode)) return failure("is a directory, expected a profile file");
    if (S_ISREG(info.st_mode)) size_hint = static_cast<std::size_t>(info.st_size);
  }
  PaddedBuffer buffer;
  if (std::string error = read_all(fd, size_hint, buffer); !error.empty()) return failure(error);
  if (buffer.size == 0) return failure("the file is empty, expected a JSON profile");
  return Reader(source, progress).run(buffer);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

void append_escaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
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
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        } else {
          out += "\xEF\xBF\xBD";  // JSON text cannot hold invalid UTF-8: U+FFFD stands in
        }
    }
    run = ++i;
  }
  out.append(text.data() + run, n - run);
}

class JsonWriter {
 public:
  // `file` may be null: the text then only accumulates in `out`.
  explicit JsonWriter(std::FILE* file) : file_(file) {
    if (file_ != nullptr) out.reserve(kFlushBytes + (kFlushBytes >> 2));
  }

  std::string out;

  void raw(std::string_view text) { out += text; }
  void number(std::uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  }
  void string(std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
  }
  void member(std::string_view quoted_name_colon, std::uint64_t value) {
    out += quoted_name_colon;
    number(value);
  }
  void member(std::string_view quoted_name_colon, std::string_view text) {
    out += quoted_name_colon;
    string(text);
  }

  // Hands full buffers to the file; false once writing failed.
  bool maybe_flush() {
    if (file_ == nullptr || out.size() < kFlushBytes) return ok_;
    return flush();
  }
  bool flush() {
    if (file_ != nullptr && ok_ && !out.empty()) {
      if (std::fwrite(out.data(), 1, out.size(), file_) != out.size()) {
        ok_ = false;
        errno_ = errno;
      }
      out.clear();
    }
    return ok_;
  }
  bool ok() const { return ok_; }
  int error_number() const { return errno_; }

 private:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  std::FILE* file_;
  bool ok_ = true;
  int errno_ = 0;
};

std::string_view kind_word(ProfileStepKind kind) {
  switch (kind) {
    case ProfileStepKind::Exchange: return "exchange";
    case ProfileStepKind::Compute: return "compute";
    case ProfileStepKind::Synchronization: return "synchronization";
    case ProfileStepKind::Idle: return "idle";
  }
  return "exchange";  // unreachable for valid enumeration values
}

void write_step(JsonWriter& w, const ProfileStep& step) {
  w.member("{\"local_index\":", step.local_index);
  w.member(",\"phase\":", step.phase);
  w.member(",\"epoch\":", step.epoch);
  w.member(",\"operation\":", step.operation);
  w.raw(",\"kind\":\"");
  w.raw(kind_word(step.kind));
  w.member("\",\"kernel\":", step.kernel);
  w.raw(",\"metadata\":[");
  for (std::size_t i = 0; i < step.metadata.size(); ++i) {
    w.member(i == 0 ? "{\"name\":" : ",{\"name\":", step.metadata[i].name);
    w.member(",\"value\":", step.metadata[i].value);
    w.raw("}");
  }
  w.raw("],\"exchange_activities\":[");
  for (std::size_t i = 0; i < step.exchange_activities.size(); ++i) {
    const ProfileExchangeActivity& activity = step.exchange_activities[i];
    w.raw(i == 0 ? "{\"kind\":" : ",{\"kind\":");
    w.raw(activity.kind == ProfileExchangeActivityKind::Receive ? "\"receive\"" : "\"send\"");
    w.member(",\"start_cycle\":", activity.start_cycle);
    w.member(",\"end_cycle\":", activity.end_cycle);
    w.raw("}");
  }
  w.member("],\"exchange_event_cycles\":", step.exchange_event_cycles);
  w.raw("}");
}

// One tile header per line and one sample per line: greppable, diffable and
// only a byte per sample above the most compact form.
bool write_report(JsonWriter& w, const ProfileReport& report) {
  w.member("{\"version\":1,\"clock_hz\":", report.clock_hz);
  w.raw(",\"tiles\":[");
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    w.member(t == 0 ? "\n{\"physical_tile\":" : ",\n{\"physical_tile\":", tile.physical_tile);
    w.raw(",\"samples\":[");
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      w.raw(s == 0 ? "\n{\"step\":" : ",\n{\"step\":");
      write_step(w, sample.step);
      w.member(",\"start_cycle\":", sample.start_cycle);
      w.member(",\"end_cycle\":", sample.end_cycle);
      w.raw("}");
      if (!w.maybe_flush()) return false;
    }
    w.raw(tile.samples.empty() ? "]}" : "\n]}");
  }
  w.raw(report.tiles.empty() ? "]}\n" : "\n]}\n");
  return w.flush();
}

}  // namespace

std::string profile_to_json(const ProfileReport& report) {
  JsonWriter writer(nullptr);
  (void)write_report(writer, report);
  return std::move(writer.out);
}

std::string write_profile_file(const ProfileReport& report, const std::string& path) {
  const bool to_stdout = path == "-";
  const std::string target = to_stdout ? std::string("<stdout>") : path;
  std::FILE* file = to_stdout ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return target + ": cannot open for writing: " + errno_text(errno);
  JsonWriter writer(file);
  bool ok = false;
  try {
    ok = write_report(writer, report);
  } catch (const std::bad_alloc&) {
    if (!to_stdout) std::fclose(file);
    return target + ": out of memory while writing";
  }
  int error = writer.error_number();
  if (ok && std::fflush(file) != 0) {
    ok = false;
    error = errno;
  }
  if (!to_stdout && std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return target + ": cannot write: " + errno_text(error);
  return {};
}

}  // namespace korvel_package
