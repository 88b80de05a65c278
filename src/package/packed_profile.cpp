// Packed profiles: writing the columns as sections, and reading them back with
// every checksum, offset, id and count checked. The layout is documented in
// docs/packed-format.md.
#include "korvel/package/packed_profile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "package/internal/packed_reader.h"

namespace korvel_package {
namespace {

using internal::kPackedHeaderBytes;
using internal::kPackedSectionAlignment;
using internal::kPackedSectionEntryBytes;
using internal::kPackedTrailerBytes;
using internal::PackedSection;

template <typename T>
std::span<const unsigned char> bytes_of(std::span<const T> column) {
  return {reinterpret_cast<const unsigned char*>(column.data()), column.size_bytes()};
}

void put_u32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
void put_u64(unsigned char* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The offset columns of a profile of no tiles may be empty; a packed file
// always holds {0}.
const std::uint64_t kZero64 = 0;
const std::uint32_t kZero32 = 0;

std::string errno_text() { return std::strerror(errno); }

// The folder of `path` and its last part.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Status write_packed_profile(const ProfileColumns& columns, std::FILE* file, std::string_view target_name) {
  const auto failed = [&](const std::string& what) { return Status::failure(std::string(target_name) + ": " + what); };
  if constexpr (std::endian::native != std::endian::little) {
    return failed("packed files are written on little-endian machines only");
  }
  std::array<std::span<const unsigned char>, internal::kPackedSectionCount> data;
  const auto offsets64 = [](std::span<const std::uint64_t> c) {
    return c.empty() ? std::span<const std::uint64_t>(&kZero64, 1) : c;
  };
  const auto offsets32 = [](std::span<const std::uint32_t> c) {
    return c.empty() ? std::span<const std::uint32_t>(&kZero32, 1) : c;
  };
  static const std::uint64_t kEmptyDictionary[2] = {0, 0};
  data[0] = bytes_of(columns.text_offsets.empty() ? std::span<const std::uint64_t>(kEmptyDictionary)
                                                  : columns.text_offsets);
  data[1] = bytes_of(columns.text_bytes);
  data[2] = bytes_of(columns.physical_tile);
  data[3] = bytes_of(offsets64(columns.tile_sample_offsets));
  data[4] = bytes_of(columns.start_cycle);
  data[5] = bytes_of(columns.end_cycle);
  data[6] = bytes_of(columns.local_index);
  data[7] = bytes_of(columns.phase);
  data[8] = bytes_of(columns.epoch);
  data[9] = bytes_of(columns.exchange_event_cycles);
  data[10] = bytes_of(columns.kind);
  data[11] = bytes_of(columns.kernel);
  data[12] = bytes_of(columns.operation);
  data[13] = bytes_of(offsets32(columns.metadata_offsets));
  data[14] = bytes_of(offsets32(columns.activity_offsets));
  data[15] = bytes_of(columns.metadata);
  data[16] = bytes_of(columns.activity_kind);
  data[17] = bytes_of(columns.activity_start_cycle);
  data[18] = bytes_of(columns.activity_end_cycle);

  const std::size_t table_bytes = internal::kPackedSectionCount * kPackedSectionEntryBytes;
  std::vector<unsigned char> head(kPackedHeaderBytes + table_bytes, 0);
  std::uint64_t at = internal::align_up(head.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    unsigned char* entry = head.data() + kPackedHeaderBytes + i * kPackedSectionEntryBytes;
    put_u32(entry, internal::kPackedSections[i].id);
    put_u32(entry + 4, internal::kPackedSections[i].element_bytes);
    put_u64(entry + 8, at);
    put_u64(entry + 16, data[i].size());
    put_u64(entry + 24, XXH3_64bits(data[i].data(), data[i].size()));
    at = internal::align_up(at + data[i].size());
  }
  const std::uint64_t file_bytes = at + kPackedTrailerBytes;
  std::memcpy(head.data(), kPackedMagic.data(), kPackedMagic.size());
  put_u32(head.data() + 8, kPackedFormatVersion);
  put_u32(head.data() + 12, internal::kPackedByteOrderMark);
  put_u64(head.data() + 16, file_bytes);
  put_u64(head.data() + 24, columns.clock_hz);
  put_u32(head.data() + 32, internal::kPackedSectionCount);
  put_u32(head.data() + 36, kPackedSectionEntryBytes);
  put_u64(head.data() + 40, XXH3_64bits(head.data() + kPackedHeaderBytes, table_bytes));
  put_u64(head.data() + 48, XXH3_64bits(head.data(), 48));
  unsigned char trailer[kPackedTrailerBytes] = {};
  put_u64(trailer, file_bytes);
  std::memcpy(trailer + 8, kPackedMagic.data(), kPackedMagic.size());

  static const unsigned char kPadding[kPackedSectionAlignment] = {};
  const auto put = [&](const void* bytes, std::size_t size) {
    return size == 0 || std::fwrite(bytes, 1, size, file) == size;
  };
  bool ok = put(head.data(), head.size()) && put(kPadding, internal::align_up(head.size()) - head.size());
  for (std::size_t i = 0; ok && i < data.size(); ++i) {
    ok = put(data[i].data(), data[i].size()) && put(kPadding, internal::align_up(data[i].size()) - data[i].size());
  }
  ok = ok && put(trailer, sizeof trailer);
  if (!ok || std::ferror(file)) return failed("cannot write: " + errno_text());
  return Status::success();
}

Status write_packed_profile(const ProfileColumns& columns, const std::string& path) {
  const auto [folder, name] = split_path(path);
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) nonce = ::getpid();
  const std::string temporary = folder + "/." + name + "." + std::to_string(nonce) + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::failure(path + ": cannot write: " + errno_text());
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    (void)::fchmod(fd, existing.st_mode & 07777);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return Status::failure(path + ": cannot write: " + errno_text());
  }
  Status written = write_packed_profile(columns, file, path);
  if (written.ok() && std::fflush(file) != 0) written = Status::failure(path + ": cannot write: " + errno_text());
  if (written.ok() && ::fsync(fd) != 0) written = Status::failure(path + ": cannot flush to disk: " + errno_text());
  if (std::fclose(file) != 0 && written.ok()) written = Status::failure(path + ": cannot write: " + errno_text());
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Status::failure(path + ": cannot write: " + errno_text());
  }
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Status::success();
}

Result<ProfileColumns> open_packed_profile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<ProfileColumns>::failure(path + ": cannot open: " + errno_text());
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return Result<ProfileColumns>::failure(path + ": cannot read: " + errno_text());
  }
  auto read = internal::read_packed_profile(fd, static_cast<std::uint64_t>(info.st_size), path);
  ::close(fd);
  return read;
}

Result<ProfileColumns> parse_packed_profile(std::string_view bytes, std::string_view source_name) {
  return internal::parse_packed_bytes(bytes, source_name);
}

}  // namespace korvel_package
