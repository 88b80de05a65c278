/*
 * Builds pretty-printed JSON by keeping a stack of open containers: open and close push and pop a
 * Level, and every value first goes through before_value, which adds the comma and line break its
 * level needs. A key sets after_key_, so the value after it stays on the key's line. When bound to
 * a TextOutput, before_value also lets the stream flush its full blocks between values.
 */
#include "output/json_writer.h"

#include <fmt/format.h>

#include <cmath>

#include "package/internal/strict_json.h"

namespace korvel_output {

void append_json_string(std::string& out, std::string_view text) {
  // The profile writer's escaping, so that every JSON korvel writes follows
  // the same rules, invalid UTF-8 from a command-line argument included.
  out += '"';
  korvel_package::internal::append_escaped(out, text);
  out += '"';
}

std::string json_double(double value) {
  // NaN and the infinities have no JSON form, so they are written as null.
  if (!std::isfinite(value)) return "null";
  // fmt's default format is the shortest representation that round-trips.
  return fmt::format("{}", value);
}

void JsonWriter::newline() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void JsonWriter::before_value() {
  if (stream_ != nullptr) stream_->flush_when_full();
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  // The first element of a level gets no comma and every later one does; each element starts on
  // its own line, indented two spaces per open level.
  if (!levels_.back().empty) out_ += ',';
  levels_.back().empty = false;
  newline();
}

void JsonWriter::open(char bracket, bool is_object) {
  before_value();
  out_ += bracket;
  levels_.push_back({is_object, true});
}

void JsonWriter::close(char bracket) {
  // Read before the pop: a container that got no element closes on the same line, as {} or [].
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) newline();
  out_ += bracket;
  // Closing the outermost container ends the document with a line feed.
  if (levels_.empty()) out_ += '\n';
}

void JsonWriter::begin_object() { open('{', true); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('[', false); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void JsonWriter::number(double value) {
  before_value();
  out_ += json_double(value);
}

void JsonWriter::number(const std::optional<std::uint64_t>& value) {
  if (value) {
    number(*value);
  } else {
    null();
  }
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

}  // namespace korvel_output
