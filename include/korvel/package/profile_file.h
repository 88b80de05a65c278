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
// Members: the report holds "version" (optional, must be 1), "clock_hz" and
// "tiles"; a tile "physical_tile" and "samples"; a sample "start_cycle",
// "end_cycle" and "step". A step needs "kind" ("exchange", "compute",
// "synchronization" or "idle"); "local_index", "phase", "epoch" and
// "exchange_event_cycles" default to 0, "operation" and "kernel" to "", and
// "metadata" ([{"name", "value"}]) and "exchange_activities" ([{"kind": "send"
// or "receive", "start_cycle", "end_cycle"}]) to []. Counters and tile numbers
// are unsigned 32-bit, "clock_hz" unsigned 64-bit.
//
// The reader is strict: an unknown or repeated member, a missing required one,
// a wrong type (null included), a negative, fractional or exponent number
// (1.0, 1e3, -0), a value out of range, invalid JSON, content after the
// document or invalid UTF-8 fails the whole read with one message,
//
//   <source>: <path>: <what was expected and what was found>
//
//   run.json: tiles[0].samples[3].step.kind: expected one of "exchange",
//     "compute", "synchronization", "idle", got "comptue"
//
// <source> is the file path, "<stdin>" for "-", or the name given to
// parse_profile. <path> is the JSON path of the offending value: members
// joined by dots (clock_hz, tiles[0].physical_tile), array elements as [i],
// unusual member names as ["a.b"], and "$" for the document as a whole (empty
// document, unclosed top-level object, trailing content). An unknown or
// repeated member is named by its own path, a missing one by the path it
// should have had. Syntax errors also give the byte offset. Failures to open
// or read a file (missing, a directory, empty, changed while it was read)
// read "<source>: <what>".
// Nothing partial is returned, and no input crashes the reader or nests it
// deeper than the format's own six levels.
//
// Example (a test compiles and runs it):
//
//   auto loaded = korvel_package::read_profile_file("run.json");
//   if (!loaded.ok()) { std::cerr << loaded.error << '\n'; return 2; }
//   // loaded.value->clock_hz == 1850000000 for the document above
#ifndef KORVEL_PACKAGE_PROFILE_FILE_H_
#define KORVEL_PACKAGE_PROFILE_FILE_H_

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "korvel/package/profile_columns.h"
#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"

namespace korvel_package {

// Called during a long read with the bytes parsed so far and the document's
// size in bytes: about every 64 MiB, and once with (size, size) at the end of a
// successful read.
using ReadProgress = std::function<void(std::size_t done_bytes, std::size_t total_bytes)>;

// How a profile is read.
struct ReadOptions {
  ReadProgress progress;  // called from the calling thread only; empty for none
  // Threads decoding tiles at once, the calling thread included; 0 means the
  // machine's hardware concurrency, 1 decodes on the calling thread alone.
  // Records, messages and offsets are the same for every count.
  unsigned threads = 0;
  // Standard input, a pipe or a device is read whole into memory: past this
  // many bytes the read fails and asks for a regular file.
  std::size_t max_stream_bytes = std::size_t{16} << 30;
};

// Parses a profile document held in memory. `source_name` names the document in
// error messages (a file path, or "<stdin>"). Tiles are decoded concurrently.
Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name,
                                    const ReadOptions& options);
Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name,
                                    const ReadProgress& progress = {});

// Reads and parses the profile file at `path`; "-" reads standard input.
// A regular file of any size is read through a window of a few megabytes per
// thread, its tiles decoded concurrently as they arrive: memory holds the
// records and the window (or the largest tile, if larger). One tile over
// 4 GiB is refused. A file of an unusual shape (one that is not a single
// object whose "tiles" member is an array of objects) is read again whole.
// Standard input and pipes are read whole into memory first. A document whose
// first character cannot start an object fails at once, naming its offset.
Result<ProfileReport> read_profile_file(const std::string& path, const ReadOptions& options);
Result<ProfileReport> read_profile_file(const std::string& path, const ReadProgress& progress = {});

// The same reads into korvel's columnar form (profile_columns.h), with the
// same messages for every fault.
Result<ProfileColumns> parse_profile_columns(std::string_view json, std::string_view source_name,
                                             const ReadOptions& options);
Result<ProfileColumns> read_profile_columns(const std::string& path, const ReadOptions& options);
Result<ProfileColumns> read_profile_columns(const std::string& path, const ReadProgress& progress = {});

// The JSON text of `report`, which parse_profile reads back to an equal report.
// Members are written in the order of the records, after "version": 1; step
// members equal to their defaults are left out, the others always written.
// One tile header or sample per line. Texts are escaped as JSON needs
// (quotes, backslashes, control characters); valid UTF-8 passes through. JSON cannot carry invalid UTF-8, so each byte that is not part of
// a valid sequence is written as U+FFFD (such a text does not read back equal).
std::string profile_to_json(const ProfileReport& report);

// Writes profile_to_json(report) to the open stream `file` through a small
// buffer, without flushing or closing it; messages name `target_name`.
Status write_profile(const ProfileReport& report, std::FILE* file, std::string_view target_name);

// The tiles of a profile made one at a time, for profiles too large to hold:
// called once with a sink, it hands the sink each tile in order and returns
// false as soon as the sink does (the sink returns false when writing fails).
using TileSource = std::function<bool(const std::function<bool(const TileProfile&)>& sink)>;

// Writes the profile of `clock_hz` whose tiles `tiles` gives, exactly as
// write_profile writes a report holding those tiles, holding one tile at a
// time. A source that stops early is a failed write.
Status write_profile(std::uint64_t clock_hz, const TileSource& tiles, std::FILE* file, std::string_view target_name);

// Writes profile_to_json(report) to `path` ("-" writes standard output),
// streaming it through a small buffer rather than building the whole text.
// On failure the message names the file ("<stdout>" for "-"); a failed write
// may leave a partial file.
Status write_profile_file(const ProfileReport& report, const std::string& path);

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_PROFILE_FILE_H_
