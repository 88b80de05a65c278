/*
 * Turns a profile on disk or in memory into columns, inflating gzip input first. A path is sniffed
 * only when it names a regular file. Its first two bytes are read and, if they mark gzip, the
 * whole file is read and passed to parse_profile_input; otherwise the path goes unchanged to the
 * library reader. parse_profile_input checks the same two bytes, inflates with inflate_gzip and
 * parses the text. Its errors carry the source name as a prefix, e.g. "data.gz: gzip: the
 * compressed data ends early".
 */
#include "profile_input.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace korvel_python {
namespace {

using korvel_package::ProfileColumns;
using korvel_package::Result;

// Builds a Result that carries only an error message, the shape every failure in this file
// returns.
Result<ProfileColumns> failure(std::string message) {
  Result<ProfileColumns> out;
  out.error = std::move(message);
  return out;
}

// Inflates every member of a gzip stream (concatenated files are one document,
// as gzip -d gives them).
bool inflate_gzip(std::string_view packed, std::string& out, std::string& error) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper; the unique_ptr below
  // then runs inflateEnd on every return path.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
    error = "gzip: cannot start inflating";
    return false;
  }
  const std::unique_ptr<z_stream, int (*)(z_stream*)> end(&stream, inflateEnd);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  std::size_t consumed = 0;
  out.reserve(packed.size() * 4);
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  while (true) {
    // zlib counts in 32-bit units: feed at most 1 GiB at a time.
    const std::size_t left = packed.size() - consumed;
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(left, std::size_t{1} << 30));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + consumed));
    // Each pass opens a fresh 1 MiB chunk at the end of out, and the resize after inflate trims
    // whatever it left unfilled.
    const std::size_t before = out.size();
    out.resize(before + kChunk);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(kChunk);
    const uInt fed = stream.avail_in;
    const int status = inflate(&stream, Z_NO_FLUSH);
    out.resize(out.size() - stream.avail_out);
    consumed += fed - stream.avail_in;
    if (status == Z_STREAM_END) {
      // One member has ended; any leftover input starts another, so the stream is reset and
      // decoding goes on appending to the same text.
      if (consumed == packed.size()) return true;
      if (inflateReset(&stream) != Z_OK) break;
      continue;
    }
    // No progress with all input consumed means the last member never reached its end.
    if (status == Z_BUF_ERROR && consumed == packed.size()) {
      error = "gzip: the compressed data ends early";
      return false;
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      error = std::string("gzip: ") + (stream.msg != nullptr ? stream.msg : "invalid compressed data") +
              " at byte " + std::to_string(consumed);
      return false;
    }
  }
  // Reached only when inflateReset fails between members.
  error = "gzip: invalid compressed data";
  return false;
}

// Appends the rest of the file in 64 KiB reads; false means the reads stopped on an error rather
// than at end of file.
bool read_whole(std::FILE* file, std::string& out) {
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, got);
  return std::ferror(file) == 0;
}

}  // namespace

bool is_gzip(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

Result<ProfileColumns> parse_profile_input(std::string_view bytes, std::string_view source_name,
                                           const korvel_package::ReadOptions& options) {
  if (!is_gzip(bytes)) return korvel_package::parse_profile_columns(bytes, source_name, options);
  std::string text;
  std::string error;
  if (!inflate_gzip(bytes, text, error)) return failure(std::string(source_name) + ": " + error);
  return korvel_package::parse_profile_columns(text, source_name, options);
}

Result<ProfileColumns> read_profile_input(const std::string& path, const korvel_package::ReadOptions& options) {
  struct stat info {};
  // Only a regular file is looked at first: two bytes taken from a pipe
  // would be lost to the reader.
  if (path != "-" && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (file) {
      unsigned char magic[2] = {0, 0};
      const std::size_t got = std::fread(magic, 1, 2, file.get());
      if (got == 2 && magic[0] == 0x1f && magic[1] == 0x8b) {
        // The two bytes already read are put back at the front so the inflater sees the whole
        // stream.
        std::string packed(reinterpret_cast<const char*>(magic), 2);
        if (!read_whole(file.get(), packed)) return failure(path + ": " + std::strerror(errno));
        return parse_profile_input(packed, path, options);
      }
    }
    // Anything else, open failures included, goes to the reader and its messages.
  }
  return korvel_package::read_profile_columns(path, options);
}

}  // namespace korvel_python
