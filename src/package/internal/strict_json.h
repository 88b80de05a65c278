// package/internal/strict_json.h
//
// Internal to korvel (target korvel_internal, not installed). Everything
// korvel's strict JSON readers are made of, in one include: the strict reader
// (strict_reader.h), file input (file_input.h), the outline scanner
// (json_scanner.h), and the profile read paths that tests, benchmarks and
// fuzz targets compare.
#ifndef KORVEL_PACKAGE_INTERNAL_STRICT_JSON_H_
#define KORVEL_PACKAGE_INTERNAL_STRICT_JSON_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/package/profile_file.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"
#include "package/internal/file_input.h"
#include "package/internal/json_scanner.h"
#include "package/internal/strict_reader.h"

namespace korvel_package::internal {

// parse_profile without splitting the document into tiles: the reference that
// the tile-by-tile reads must agree with, messages included.
Result<ProfileReport> parse_profile_whole_document(std::string_view json, std::string_view source_name);
Result<ProfileColumns> parse_profile_columns_whole_document(std::string_view json, std::string_view source_name);

// read_profile_file reading a regular file through a window of `window_bytes`
// (grown for a tile that needs more). `streamed`, if given, tells whether the
// file was read as it arrived rather than whole.
Result<ProfileReport> read_profile_file_windowed(const std::string& path, std::size_t window_bytes,
                                                 bool* streamed = nullptr, const ReadOptions& options = {});
Result<ProfileColumns> read_profile_columns_windowed(const std::string& path, std::size_t window_bytes,
                                                     bool* streamed = nullptr, const ReadOptions& options = {});

// A reader of a whole JSON document into a T, such as a query file or a
// calibration store: read_root(json, doc, value) reads the document with the
// strict reader `json`. parse_document and read_document_file are its two
// entries, from memory and from a file, with the messages every reader gives
// for a document that cannot be had at all.
template <typename T, typename ReadRoot>
Result<T> read_whole_document(StrictReader& json, PaddedBuffer& buffer, ReadRoot&& read_root) {
  T value;
  Status read = json.read_document(buffer.data(), buffer.size, buffer.capacity(),
                                   [&](od::document& doc) { return read_root(json, doc, value); });
  if (!read.ok()) return Result<T>::failure(std::move(read.error));
  return Result<T>::success(std::move(value));
}

template <typename T, typename ReadRoot>
Result<T> parse_document(std::string_view text, std::string_view source_name, ReadRoot&& read_root) {
  PaddedBuffer buffer;
  if (!copy_to_buffer(text, buffer)) {
    return Result<T>::failure(std::string(source_name) + ": not enough memory to read the document");
  }
  StrictReader json(source_name);
  return read_whole_document<T>(json, buffer, read_root);
}

// `noun` names what the file holds, as read_input says it.
template <typename T, typename ReadRoot>
Result<T> read_document_file(const std::string& path, std::string_view noun, ReadRoot&& read_root) {
  PaddedBuffer buffer;
  if (Status read = read_input(path, noun, buffer); !read.ok()) return Result<T>::failure(std::move(read.error));
  const std::string source = source_of(path);
  StrictReader json(source);
  return read_whole_document<T>(json, buffer, read_root);
}

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_STRICT_JSON_H_
