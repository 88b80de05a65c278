// A small streaming JSON writer for the command's output: exact integers,
// shortest round-trip doubles and strings with every control character escaped.
#ifndef KORVEL_TOOLS_JSON_WRITER_H_
#define KORVEL_TOOLS_JSON_WRITER_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_tool {

// Appends `text` as a JSON string literal: quotes, backslashes and every byte
// below 0x20 escaped; valid UTF-8 passes through and each invalid byte
// becomes U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal that reads back to the same double (no NaN or infinity:
// those are written as null, which no figure of korvel produces).
std::string json_double(double value);

// Output text on its way to a file: written in blocks as it is made, so that
// a large result never stands whole in memory. With no file it is all kept in
// `text`. Write errors show in the file's error flag.
struct TextOutput {
  std::FILE* file = nullptr;
  std::string text;
  std::size_t most_held = 0;  // the largest `text` has been, for checking that output streams

  void write(std::string_view part) {
    text += part;
    flush_when_full();
  }
  void flush_when_full() {
    most_held = std::max(most_held, text.size());
    if (file != nullptr && text.size() >= kBlockSize) flush();
  }
  // Hands what is held to the file; nothing when there is no file.
  void flush();

  static constexpr std::size_t kBlockSize = 1 << 16;
};

// Writes a pretty-printed document into `out`, two spaces per level.
// Calls must form a valid document; member names come from `key`.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}
  // Writes to `out` as the document is made.
  explicit JsonWriter(TextOutput& out) : out_(out.text), stream_(&out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

 private:
  void open(char bracket, bool is_object);
  void close(char bracket);
  void before_value();
  void newline();

  std::string& out_;
  TextOutput* stream_ = nullptr;
  struct Level {
    bool is_object;
    bool empty;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_JSON_WRITER_H_
