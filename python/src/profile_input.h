// Profiles from wherever Python has them: a file (plain or gzip), or bytes
// already in memory (what a file-like object gave).
#ifndef KORVEL_PYTHON_PROFILE_INPUT_H_
#define KORVEL_PYTHON_PROFILE_INPUT_H_

#include <string>
#include <string_view>

#include "korvel/package/profile_file.h"

namespace korvel_python {

// True when `bytes` begin as a gzip stream does.
bool is_gzip(std::string_view bytes);

// Reads the profile at `path` into columns: a gzip file (by its first two
// bytes, whatever its name) is inflated into memory and parsed there; any
// other file, JSON or packed, goes to the library's reader. Messages name
// `path` as the reader's do.
korvel_package::Result<korvel_package::ProfileColumns> read_profile_input(const std::string& path,
                                                                          const korvel_package::ReadOptions& options);

// Parses a profile held in memory (JSON or packed), inflating it first if it
// is gzip.
korvel_package::Result<korvel_package::ProfileColumns> parse_profile_input(std::string_view bytes,
                                                                           std::string_view source_name,
                                                                           const korvel_package::ReadOptions& options);

}  // namespace korvel_python

#endif  // KORVEL_PYTHON_PROFILE_INPUT_H_
