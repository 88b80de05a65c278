#include "picture_options.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>


namespace korvel_tool {

std::optional<Failure> parse_tile_list(std::string_view text, std::set<std::uint32_t>& tiles) {
  const auto bad = [&] {
    return usage(fmt::format("--tiles: expected tile numbers and ranges such as 0-63,100, got \"{}\"", text));
  };
  if (text.empty()) return bad();
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string_view item = text.substr(at, comma - at);
    const std::size_t dash = item.find('-');
    const auto first = parse_number(item.substr(0, dash), 0xFFFF'FFFFull);
    const auto last = dash == std::string_view::npos ? first : parse_number(item.substr(dash + 1), 0xFFFF'FFFFull);
    if (!first || !last || *last < *first) return bad();
    // A range is at most 2^32 numbers; a set of them all would not fit, so ask for less.
    if (*last - *first >= (1u << 24)) return usage(fmt::format("--tiles: the range {} is too long", item));
    for (std::uint64_t tile = *first; tile <= *last; ++tile) tiles.insert(static_cast<std::uint32_t>(tile));
    at = comma + 1;
  }
  return std::nullopt;
}

std::optional<Failure> window_offsets(std::optional<double> from_ms, std::optional<double> to_ms,
                                      std::uint64_t clock_hz, std::uint64_t& from_offset,
                                      std::optional<std::uint64_t>& to_offset) {
  if ((from_ms || to_ms) && clock_hz == 0) {
    return usage("--from-ms and --to-ms need the profile's clock, which is 0 in this profile");
  }
  const auto cycles = [&](double ms) {
    return static_cast<std::uint64_t>(std::llround(ms * static_cast<double>(clock_hz) / 1000.0));
  };
  // Beyond this no sample can end (offsets stay below 2^33).
  constexpr double kLargestMs = 1e12;
  for (const auto& [name, value] : {std::pair{"--from-ms", from_ms}, std::pair{"--to-ms", to_ms}}) {
    if (value && !(*value >= 0.0 && *value <= kLargestMs)) {
      return usage(fmt::format("{}: expected a time from 0 to {} ms, got {}", name, kLargestMs, *value));
    }
  }
  if (from_ms && to_ms && *to_ms <= *from_ms) return usage("--to-ms must be later than --from-ms");
  from_offset = from_ms ? cycles(*from_ms) : 0;
  to_offset.reset();
  if (to_ms) to_offset = cycles(*to_ms);
  return std::nullopt;
}

OutputFile::~OutputFile() {
  if (owned && file != nullptr) std::fclose(file);
}

void OutputFile::flush() {
  if (!buffer.empty() && !failed && std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) failed = true;
  buffer.clear();
}

std::optional<Failure> open_output(const std::string& path, OutputFile& out) {
  out.path = path == "-" ? "<stdout>" : path;
  if (path == "-") {
    out.file = stdout;
    return std::nullopt;
  }
  out.file = std::fopen(path.c_str(), "wb");
  if (out.file == nullptr) {
    return Failure{kUsageOrInputError, fmt::format("{}: cannot write: {}", path, std::strerror(errno))};
  }
  out.owned = true;
  out.buffer.reserve(1u << 20);
  return std::nullopt;
}

std::optional<Failure> close_output(OutputFile& out) {
  out.flush();
  bool failed = out.failed || std::fflush(out.file) != 0 || std::ferror(out.file) != 0;
  const int error = errno;
  if (out.owned) {
    failed = std::fclose(out.file) != 0 || failed;
    out.file = nullptr;
  }
  if (failed) {
    return Failure{kUsageOrInputError, fmt::format("{}: cannot write: {}", out.path, std::strerror(error))};
  }
  return std::nullopt;
}

std::optional<Failure> write_output(const std::string& path,
                                    const std::function<std::optional<Failure>(OutputFile&)>& write) {
  return write_output_file(path, [&](std::FILE* file) -> std::optional<Failure> {
    OutputFile out;
    out.path = path == "-" ? "<stdout>" : path;
    out.file = file;
    out.buffer.reserve(1u << 20);
    if (auto failure = write(out)) return failure;
    return close_output(out);
  });
}

namespace {

// Length of the valid UTF-8 sequence at `text[at]`, or 0.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

void append_xml_escaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default:
          // XML allows no other control characters, not even as references.
          if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "\xEF\xBF\xBD";
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  append_xml_escaped(out, text);
  return out;
}

}  // namespace korvel_tool
