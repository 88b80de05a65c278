// A small streaming JSON writer for everything korvel writes: exact integers,
// shortest round-trip doubles and strings with every control character escaped.
#ifndef KORVEL_OUTPUT_JSON_WRITER_H_
#define KORVEL_OUTPUT_JSON_WRITER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/text_output.h"

namespace korvel_output {

// Appends `text` as a JSON string literal: quotes, backslashes and every byte
// below 0x20 escaped; valid UTF-8 passes through and each invalid byte
// becomes U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// The shortest decimal that reads back to the same double (no NaN or infinity:
// those are written as null, which no figure of korvel produces).
std::string json_double(double value);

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
  // The number, or null when there is none.
  void number(const std::optional<std::uint64_t>& value);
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

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_JSON_WRITER_H_
