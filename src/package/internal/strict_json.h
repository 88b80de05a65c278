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

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_STRICT_JSON_H_
