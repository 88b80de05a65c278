// korvel/package/packed_profile.h
//
// Packed profiles: a ProfileColumns as one binary file, written once and
// opened in milliseconds by every later look. The layout (docs/packed-format.md)
// is the columns' own: each column is one section, 64-byte aligned,
// little-endian, with an XXH3-64 checksum; a header and a trailer carry the
// magic, the format version and the file's size.
//
// read_profile_columns and read_profile_file (profile_file.h) recognise a
// packed file by its first bytes, never by its name, so everything that takes
// a profile takes a packed one.
//
// Example (a test compiles and runs it):
//
//   auto read = korvel_package::read_profile_columns("run.json");
//   if (read.ok()) (void)korvel_package::write_packed_profile(*read.value, "run.korvel");
//   auto opened = korvel_package::open_packed_profile("run.korvel");
//   // korvel_package::same_profile(*opened.value, *read.value)
#ifndef KORVEL_PACKAGE_PACKED_PROFILE_H_
#define KORVEL_PACKAGE_PACKED_PROFILE_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "korvel/package/profile_columns.h"
#include "korvel/package/result.h"

namespace korvel_package {

// The first (and last) 8 bytes of a packed file. The first byte is not ASCII,
// so no JSON text starts with it.
inline constexpr std::string_view kPackedMagic{"\x89KORVEL\n", 8};

// The format version this korvel writes and the newest it reads.
inline constexpr std::uint32_t kPackedFormatVersion = 1;

// Whether `head` (a file's first bytes) starts with the packed magic.
inline bool looks_packed(std::string_view head) noexcept { return head.substr(0, kPackedMagic.size()) == kPackedMagic; }

// Writes `columns` to `path` as a packed file, atomically: into a temporary
// file beside it, flushed to disk, then renamed over `path` (which keeps its
// permissions if it existed). On failure nothing is left behind and the
// message names the file. The bytes depend only on the profile, so one
// profile always packs to the same file.
Status write_packed_profile(const ProfileColumns& columns, const std::string& path);

// Writes the packed file of `columns` to the open stream `file`, without
// closing it or syncing it to disk; messages name `target_name`. Into a regular
// file (not opened for appending) the stream's buffer is flushed and the bytes
// go straight to its descriptor at the stream's position, in large writes
// that start on their way to the disk at once; the stream is left positioned
// after them. Anything else is written through the stream.
Status write_packed_profile(const ProfileColumns& columns, std::FILE* file, std::string_view target_name);

// Opens a packed file. Every section's checksum and every offset, id and count
// is checked before the columns are returned, so no damaged or hostile file
// gives a crash or a wrong answer: it fails with "<path>: <what is wrong>".
// The file is read into memory that the columns keep (not mapped: a mapping
// would fault if the file were cut while in use); a large file's sections are
// read and checked by two threads.
Result<ProfileColumns> open_packed_profile(const std::string& path);

// The same for a packed file held in memory; `source_name` names it in
// messages. The columns keep a copy.
Result<ProfileColumns> parse_packed_profile(std::string_view bytes, std::string_view source_name);

}  // namespace korvel_package

#endif  // KORVEL_PACKAGE_PACKED_PROFILE_H_
