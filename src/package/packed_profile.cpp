// Packed profiles: writing the columns as sections, and reading them back with
// every checksum, offset, id and count checked. The layout is documented in
// docs/packed-format.md.
#include "korvel/package/packed_profile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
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
#include <system_error>
#include <thread>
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

// Views a column as raw bytes in the machine's own order; the size is the element count times the
// element size, from size_bytes.
template <typename T>
std::span<const unsigned char> bytes_of(std::span<const T> column) {
  return {reinterpret_cast<const unsigned char*>(column.data()), column.size_bytes()};
}

// Stores the value least significant byte first, whatever the host's order, so header fields come
// out the same on any machine.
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

// Reads errno at the moment of the call, so call it straight after the failing call and before
// anything else that can change errno.
std::string errno_text() { return std::strerror(errno); }

// The folder of `path` and its last part.
std::pair<std::string, std::string> split_path(const std::string& path) {
  // Examples: "a/b" gives {"a", "b"}, "/x" gives {"/", "x"}, "x" gives {".", "x"}, and "a/" gives
  // {"a", ""}.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The descriptor behind `file` when the packed bytes may go straight to it:
// a regular file not opened for appending (where a positioned write would land
// at the end). -1 for anything else, which is written through the stream.
int direct_descriptor(std::FILE* file) {
  const int fd = ::fileno(file);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND) != 0) return -1;
  return fd;
}

// Bytes to be written at `at`, an offset within the packed file.
struct FilePiece {
  std::uint64_t at;
  const void* bytes;
  std::size_t size;
};

// Writes `pieces` (in file order, without gaps) at `start` + their offsets, in
// writes that each cover whole 2 MiB stretches of the file, so the page cache
// can hold it in large pages (which later maps of it use as they are), and
// starts each stretch on its way to the disk at once, so the final sync has
// little left to wait for. False with errno set when a write fails.
bool write_pieces(int fd, std::uint64_t start, const std::vector<FilePiece>& pieces) noexcept {
  // The stretch size and the next boundary above the write position decide where each batch of
  // writes ends.
  constexpr std::uint64_t kStretch = std::uint64_t{8} << 20;
  std::array<iovec, 64> batch_space{};  // a stretch holds at most every piece there is
  std::span<iovec> batch;
  std::size_t next = 0;
  // A piece can be split across two stretches; skip is how far into pieces[next] the previous
  // stretch got.
  std::uint64_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    const std::uint64_t from = start + pieces[next].at + skip;
    // The end of the stretch holding `from`. With from at 3 MiB this is 8 MiB. With from exactly
    // on a boundary such as 8 MiB it is 16 MiB, so each batch covers at least one byte.
    const std::uint64_t to = (from / kStretch + 1) * kStretch;
    std::size_t batched = 0;
    std::uint64_t bytes = 0;
    std::size_t piece = next;
    std::uint64_t piece_skip = skip;
    // Gathers pieces until the stretch boundary is reached or the iovec array is full. In the
    // second case the batch ends early and the next turn of the outer loop resumes at the same
    // piece and skip.
    while (piece < pieces.size() && from + bytes < to && batched < batch_space.size()) {
      const std::uint64_t room = to - (from + bytes);
      const std::uint64_t left = pieces[piece].size - piece_skip;
      const std::uint64_t take = std::min(room, left);
      // Zero-length pieces, such as padding after an already aligned section, get no iovec but
      // still advance `piece` because take equals left.
      if (take > 0) {
        batch_space[batched++] = {
            const_cast<unsigned char*>(static_cast<const unsigned char*>(pieces[piece].bytes)) + piece_skip,
            static_cast<std::size_t>(take)};
      }
      bytes += take;
      if (take == left) {
        ++piece;
        piece_skip = 0;
      } else {
        piece_skip += take;
      }
    }
    batch = std::span<iovec>(batch_space.data(), batched);
    // One stretch, written whole (a short write continues where it stopped).
    std::uint64_t done = 0;
    std::size_t first = 0;
    while (done < bytes) {
      const ssize_t n = ::pwritev(fd, batch.data() + first, static_cast<int>(batch.size() - first),
                                  static_cast<off_t>(from + done));
      // An interrupted call is retried with the same iovecs and offset, since nothing was written.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write of zero bytes would loop forever, so it is reported as an I/O error.
        if (n == 0) errno = EIO;
        return false;
      }
      done += static_cast<std::uint64_t>(n);
      // Drops the iovecs fully written and trims the first partly written one, so the next pwritev
      // starts exactly at from + done.
      for (std::size_t gone = static_cast<std::size_t>(n); gone > 0;) {
        if (gone >= batch[first].iov_len) {
          gone -= batch[first].iov_len;
          ++first;
        } else {
          batch[first].iov_base = static_cast<unsigned char*>(batch[first].iov_base) + gone;
          batch[first].iov_len -= gone;
          gone = 0;
        }
      }
    }
    // Only starts writeback of the stretch. Its result is ignored, because durability is left to
    // the caller's later sync.
    if (bytes > 0) (void)::sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(bytes), SYNC_FILE_RANGE_WRITE);
    next = piece;
    skip = piece_skip;
  }
  return true;
}

}  // namespace

Status write_packed_profile(const ProfileColumns& columns, std::FILE* file, std::string_view target_name) {
  const auto failed = [&](const std::string& what) { return Status::failure(std::string(target_name) + ": " + what); };
  // bytes_of writes columns in native order while the header is little-endian, so a big-endian
  // host would produce a file with mixed byte orders.
  if constexpr (std::endian::native != std::endian::little) {
    return failed("packed files are written on little-endian machines only");
  }
  // Slot i is paired in the section table with kPackedSections[i], so each section constant must
  // be the index of its entry in kPackedSections.
  std::array<std::span<const unsigned char>, internal::kPackedSectionCount> data;
  // An empty offset column is written as the single value 0, so a reader always finds a leading
  // offset. The static zero outlives the span.
  const auto offsets64 = [](std::span<const std::uint64_t> c) {
    return c.empty() ? std::span<const std::uint64_t>(&kZero64, 1) : c;
  };
  const auto offsets32 = [](std::span<const std::uint32_t> c) {
    return c.empty() ? std::span<const std::uint32_t>(&kZero32, 1) : c;
  };
  static const std::uint64_t kEmptyDictionary[2] = {0, 0};
  namespace section = internal::packed_section;
  // An empty text dictionary is written as two zero offsets.
  data[section::kTextOffsets] = bytes_of(
      columns.text_offsets.empty() ? std::span<const std::uint64_t>(kEmptyDictionary) : columns.text_offsets);
  data[section::kTextBytes] = bytes_of(columns.text_bytes);
  data[section::kPhysicalTile] = bytes_of(columns.physical_tile);
  data[section::kTileSampleOffsets] = bytes_of(offsets64(columns.tile_sample_offsets));
  data[section::kStartCycle] = bytes_of(columns.start_cycle);
  data[section::kEndCycle] = bytes_of(columns.end_cycle);
  data[section::kLocalIndex] = bytes_of(columns.local_index);
  data[section::kPhase] = bytes_of(columns.phase);
  data[section::kEpoch] = bytes_of(columns.epoch);
  data[section::kExchangeEventCycles] = bytes_of(columns.exchange_event_cycles);
  data[section::kKind] = bytes_of(columns.kind);
  data[section::kKernel] = bytes_of(columns.kernel);
  data[section::kOperation] = bytes_of(columns.operation);
  data[section::kMetadataOffsets] = bytes_of(offsets32(columns.metadata_offsets));
  data[section::kActivityOffsets] = bytes_of(offsets32(columns.activity_offsets));
  data[section::kMetadata] = bytes_of(columns.metadata);
  data[section::kActivityKind] = bytes_of(columns.activity_kind);
  data[section::kActivityStartCycle] = bytes_of(columns.activity_start_cycle);
  data[section::kActivityEndCycle] = bytes_of(columns.activity_end_cycle);

  const std::size_t table_bytes = internal::kPackedSectionCount * kPackedSectionEntryBytes;
  std::vector<unsigned char> head(kPackedHeaderBytes + table_bytes, 0);
  std::array<std::uint64_t, internal::kPackedSectionCount> offsets;
  // The first section starts at the header plus the table, rounded up to the section alignment.
  // Each later section starts at the rounded-up end of the one before, and the trailer follows the
  // last rounded-up end.
  std::uint64_t at = internal::align_up(head.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    offsets[i] = at;
    at = internal::align_up(at + data[i].size());
  }
  const std::uint64_t file_bytes = at + kPackedTrailerBytes;
  unsigned char trailer[kPackedTrailerBytes] = {};
  // The trailer repeats the total file length and the magic, so a reader can check the file's end
  // as well as its start.
  put_u64(trailer, file_bytes);
  std::memcpy(trailer + 8, kPackedMagic.data(), kPackedMagic.size());

  // The header holds every section's checksum: computed on a thread of its own
  // while the sections are written straight to a regular file, the header
  // last; into a pipe, first.
  std::array<std::uint64_t, internal::kPackedSectionCount> checksums{};
  const auto checksum_all = [&] {
    for (std::size_t i = 0; i < data.size(); ++i) checksums[i] = XXH3_64bits(data[i].data(), data[i].size());
  };
  const auto fill_head = [&] {
    for (std::size_t i = 0; i < data.size(); ++i) {
      unsigned char* entry = head.data() + kPackedHeaderBytes + i * kPackedSectionEntryBytes;
      put_u32(entry, internal::kPackedSections[i].id);
      put_u32(entry + 4, internal::kPackedSections[i].element_bytes);
      put_u64(entry + 8, offsets[i]);
      put_u64(entry + 16, data[i].size());
      put_u64(entry + 24, checksums[i]);
    }
    std::memcpy(head.data(), kPackedMagic.data(), kPackedMagic.size());
    put_u32(head.data() + 8, kPackedFormatVersion);
    put_u32(head.data() + 12, internal::kPackedByteOrderMark);
    put_u64(head.data() + 16, file_bytes);
    put_u64(head.data() + 24, columns.clock_hz);
    put_u32(head.data() + 32, internal::kPackedSectionCount);
    put_u32(head.data() + 36, kPackedSectionEntryBytes);
    // The table checksum goes into bytes 40..47 before the header checksum is taken over bytes
    // 0..47, so the header checksum also covers it. Swapping these two lines would leave the
    // header checksum stale.
    put_u64(head.data() + 40, XXH3_64bits(head.data() + kPackedHeaderBytes, table_bytes));
    put_u64(head.data() + 48, XXH3_64bits(head.data(), 48));
  };

  static const unsigned char kPadding[kPackedSectionAlignment] = {};
  if (const int fd = direct_descriptor(file); fd >= 0) {
    // Bytes still buffered in the stream must reach the descriptor first, or the position read
    // next would not count them.
    if (std::fflush(file) != 0) return failed("cannot write: " + errno_text());
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    // If the position cannot be read, the code falls through to the stream path below.
    if (start >= 0) {
      std::vector<FilePiece> pieces;
      for (std::size_t i = 0; i < data.size(); ++i) {
        pieces.push_back({offsets[i], data[i].data(), data[i].size()});
        const std::uint64_t end = offsets[i] + data[i].size();
        // Each section's padding ends exactly at the next section's offset, because offsets are
        // the rounded-up ends. This keeps the pieces gap-free, as write_pieces requires, and each
        // padding is shorter than kPadding.
        pieces.push_back({end, kPadding, static_cast<std::size_t>(internal::align_up(end) - end)});
      }
      pieces.push_back({file_bytes - kPackedTrailerBytes, trailer, kPackedTrailerBytes});
      std::thread summer;
      try {
        // If no thread can be started, the checksums are computed here before the body is written.
        // The result is the same, only slower.
        summer = std::thread(checksum_all);
      } catch (const std::system_error&) {
        checksum_all();
      }
      // The body goes out first, leaving the head region unwritten until the checksums are known.
      const bool body = write_pieces(fd, static_cast<std::uint64_t>(start), pieces);
      // errno is saved because joining the thread may overwrite it before it is reported.
      const int body_error = errno;
      if (summer.joinable()) summer.join();
      if (!body) {
        errno = body_error;
        return failed("cannot write: " + errno_text());
      }
      fill_head();
      // The head plus the padding up to the first section, written at the start of the file.
      const std::vector<FilePiece> first = {{0, head.data(), head.size()},
                                            {head.size(), kPadding, static_cast<std::size_t>(offsets[0] - head.size())}};
      // Moves the descriptor past the trailer, where a sequential write of the file would have
      // left it.
      if (!write_pieces(fd, static_cast<std::uint64_t>(start), first) ||
          ::lseek(fd, start + static_cast<off_t>(file_bytes), SEEK_SET) < 0) {
        return failed("cannot write: " + errno_text());
      }
      return Status::success();
    }
  }
  // A stream cannot go back to the start, so every checksum and the whole head must be ready
  // before the first byte is written.
  checksum_all();
  fill_head();
  const auto put = [&](const void* bytes, std::size_t size) {
    return size == 0 || std::fwrite(bytes, 1, size, file) == size;
  };
  bool ok = put(head.data(), head.size()) && put(kPadding, offsets[0] - head.size());
  for (std::size_t i = 0; ok && i < data.size(); ++i) {
    // Every offset is aligned, so padding each section up to a multiple of the alignment places
    // the next section at its recorded offset.
    ok = put(data[i].data(), data[i].size()) && put(kPadding, internal::align_up(data[i].size()) - data[i].size());
  }
  ok = ok && put(trailer, sizeof trailer);
  // ferror also catches an error recorded by an earlier buffered write.
  if (!ok || std::ferror(file)) return failed("cannot write: " + errno_text());
  return Status::success();
}

Status write_packed_profile(const ProfileColumns& columns, const std::string& path) {
  const auto [folder, name] = split_path(path);
  std::uint64_t nonce = 0;
  // A random suffix keeps concurrent writers from colliding on the temporary name. If getrandom
  // fails, the process id is used instead.
  if (::getrandom(&nonce, sizeof nonce, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof nonce)) nonce = ::getpid();
  const std::string temporary = folder + "/." + name + "." + std::to_string(nonce) + ".tmp";
  // O_EXCL makes this fail rather than reuse an existing file with the same name. The temporary
  // sits in the target's folder so the rename stays on one filesystem.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return Status::failure(path + ": cannot write: " + errno_text());
  struct stat existing {};
  // A replaced regular file keeps its permission bits. A new file gets 0666 less the umask.
  if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    (void)::fchmod(fd, existing.st_mode & 07777);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return Status::failure(path + ": cannot write: " + errno_text());
  }
  // The stream, data and fsync are settled before the rename, so the target name only ever points
  // at a complete, synced file.
  Status written = write_packed_profile(columns, file, path);
  if (written.ok() && std::fflush(file) != 0) written = Status::failure(path + ": cannot write: " + errno_text());
  if (written.ok() && ::fsync(fd) != 0) written = Status::failure(path + ": cannot flush to disk: " + errno_text());
  // fclose always runs, closing fd too. Its failure is reported only if nothing failed before it.
  if (std::fclose(file) != 0 && written.ok()) written = Status::failure(path + ": cannot write: " + errno_text());
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Status::failure(path + ": cannot write: " + errno_text());
  }
  // On any failure the temporary is removed and the target is left untouched.
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return written;
  }
  // Syncing the folder makes the rename itself durable. Failures here are ignored, because the
  // file is already in place.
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
  // The size from fstat is passed to the reader, and the descriptor is closed once the reader
  // returns, whatever the outcome.
  auto read = internal::read_packed_profile(fd, static_cast<std::uint64_t>(info.st_size), path);
  ::close(fd);
  return read;
}

Result<ProfileColumns> parse_packed_profile(std::string_view bytes, std::string_view source_name) {
  // Checks a packed profile already held in memory through the same shared parser.
  return internal::parse_packed_bytes(bytes, source_name);
}

}  // namespace korvel_package
