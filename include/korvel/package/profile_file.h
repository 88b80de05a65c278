// korvel/package/profile_file.h
//
// Profile files: the JSON form in which korvel stores a `ProfileReport`.
//
//   {"version": 1, "clock_hz": 1850000000, "tiles": [
//     {"physical_tile": 0, "samples": [
//       {"start_cycle": 100, "end_cycle": 130,
//        "step": {"kind": "compute", "kernel": "gemm", "phase": 3,
//                 "metadata": [{"name": "block", "value": "3"}]}}]}]}
//
// The reader is strict: an unknown or repeated member, a wrong type (null
// included), a negative, fractional or exponent number, a value out of range,
// invalid JSON or invalid UTF-8 fails the whole read with one message naming
// the file, the JSON path (e.g. tiles[0].samples[3].step.kind) and what was
// expected. Nothing partial is returned and no input crashes it.
//
// Example:
//
//   auto loaded = korvel_package::read_profile_file("run.json");
//   if (!loaded.ok()) { std::cerr << loaded.error << '\n'; return 2; }
#ifndef KORVEL_PACKAGE_PROFILE_FILE_H_
#define KORVEL_PACKAGE_PROFILE_FILE_H_

#include <functional>
#include <string>
#include <string_view>

#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"

namespace korvel_package {

// Called now and then during a long read with the bytes parsed so far and the
// document's size in bytes.
using ReadProgress = std::function<void(std::size_t done_bytes, std::size_t total_bytes)>;

// Parses a profile document held in memory. `source_name` names the document in
// error messages (a file path, or "<stdin>").
Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name,
                                    const ReadProgress& progress = {});

// Reads and parses the profile file at `path`; "-" reads standard input.
Result<ProfileReport> read_profile_file(const std::string& path, const ReadProgress& progress = {});

// The JSON text of `report`, which parse_profile reads back to an equal report.
// Every member is written, defaults included, in the order of the records.
std::string profile_to_json(const ProfileReport& report);

// Writes profile_to_json(report) to `path` ("-" writes standard output).
// Returns an empty text on success, otherwise the failure's message.
[[nodiscard]] std::string write_profile_file(const ProfileReport& report, const std::string& path);

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_PROFILE_FILE_H_
