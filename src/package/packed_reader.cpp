// Reading a packed profile into memory of its own: the header and section
// table first, then each section read, checksummed and its values checked in
// one pass (two threads share the sections of a large file), and the counts
// and offsets before the columns are handed out.
#include "package/internal/packed_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "korvel/package/packed_profile.h"

namespace korvel_package::internal {
namespace {

// The file's bytes, in a mapping of their own (sections at 64-byte file
// offsets stay aligned in memory).
struct PackedMemory {
  unsigned char* data = nullptr;
  std::size_t capacity = 0;

  // The capacity is at least 1 because an anonymous mapping cannot have zero length; an empty
  // input still gets a valid mapping. The mapping starts on a page boundary, so a section at a
  // 64-byte file offset lands on a 64-byte address.
  explicit PackedMemory(std::size_t bytes) : capacity(std::max<std::size_t>(bytes, 1)) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    // Huge pages are only advised from 4 MiB upward. The advice may be refused, and that is
    // ignored.
    if (capacity >= (std::size_t{4} << 20)) (void)::madvise(p, capacity, MADV_HUGEPAGE);
#endif
    data = static_cast<unsigned char*>(p);
  }
  PackedMemory(const PackedMemory&) = delete;
  PackedMemory& operator=(const PackedMemory&) = delete;
  // Unmaps the whole capacity, including the one byte reserved for an empty input.
  ~PackedMemory() { ::munmap(data, capacity); }
};

// Builds the value little-endian from single bytes, whatever the host's order: bytes 01 02 00 00
// give 0x201.
std::uint32_t get_u32(const unsigned char* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | at[i];
  return value;
}
std::uint64_t get_u64(const unsigned char* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | at[i];
  return value;
}

// What one pass over a section's bytes learns: its checksum and, for the
// sections whose values are checked, their largest value or whether they rise.
struct SectionScan {
  // The section's XXH3 digest, compared in finish() with the digest in its table entry.
  std::uint64_t checksum = 0;
  std::uint32_t largest = 0;
  bool rising = true;
  // Starts at 0. The first offset can never fall below it, and each piece carries this on to the
  // next piece.
  std::uint32_t last = 0;  // the offsets' last value so far, while scanning
};

// Sections are read and scanned in pieces that stay in the cache between the
// copy, the checksum and the value checks.
constexpr std::size_t kScanPiece = std::size_t{512} << 10;

// Folds `bytes` of section `i`, the next piece of it, into `scan`.
void scan_values(std::size_t i, const unsigned char* bytes, std::size_t size, SectionScan& scan) {
  // The index chooses the check. Sections not listed here only get their checksum.
  switch (i) {
    case packed_section::kKind:
    case packed_section::kActivityKind: {
      // Kinds are single bytes, so the running largest fits in one byte. It starts from what
      // earlier pieces found.
      unsigned char most = static_cast<unsigned char>(scan.largest);
      for (std::size_t k = 0; k < size; ++k) most = std::max(most, bytes[k]);
      scan.largest = most;
      break;
    }
    case packed_section::kKernel:
    case packed_section::kOperation:
    case packed_section::kMetadata: {  // name and value ids alike
      std::uint32_t most = scan.largest;
      // Ids are read with memcpy because the bytes may be unaligned. A piece is 512 KiB, a
      // multiple of 4, so no id spans two pieces.
      for (std::size_t k = 0; k + 4 <= size; k += 4) {
        std::uint32_t id;
        std::memcpy(&id, bytes + k, 4);
        most = std::max(most, id);
      }
      scan.largest = most;
      break;
    }
    case packed_section::kMetadataOffsets:
    case packed_section::kActivityOffsets: {
      // Resumes from the previous piece's last value, so a fall across a piece boundary is still
      // caught.
      std::uint32_t last = scan.last;
      bool rising = scan.rising;
      for (std::size_t k = 0; k + 4 <= size; k += 4) {
        std::uint32_t at;
        std::memcpy(&at, bytes + k, 4);
        rising &= last <= at;
        last = at;
      }
      scan.last = last;
      scan.rising = rising;
      break;
    }
    default:
      break;
  }
}

class Checker {
 public:
  Checker(unsigned char* base, std::uint64_t size, std::string_view source) : base_(base), size_(size), source_(source) {}

  // The header, the trailer and the section table, from the bytes already in
  // place there; nothing past the table is looked at.
  std::optional<std::string> check_layout();
  // Reads each section into place from `fd` (or, with fd < 0, takes the bytes
  // already there) and scans it, on two threads for a large file.
  std::optional<std::string> scan_sections(int fd);
  // The checksums, then the counts, ids and kinds, from what the scan learnt.
  Result<ProfileColumns> finish(std::shared_ptr<const void> storage);

  // Prefixes the message with the source, as every failure from this reader is.
  Result<ProfileColumns> fail(const std::string& what) const {
    return Result<ProfileColumns>::failure(std::string(source_) + ": " + what);
  }

 private:
  template <typename T>
  std::span<const T> section(std::size_t i) const {
    // A view into the mapped bytes, with no copy. It stays valid only while that memory is alive.
    return {reinterpret_cast<const T*>(base_ + offset_[i]), static_cast<std::size_t>(length_[i] / sizeof(T))};
  }
  std::string named(std::size_t i) const { return "section \"" + std::string(kPackedSections[i].name) + "\""; }
  std::optional<std::string> scan(int fd, std::size_t i);

  unsigned char* base_;
  std::uint64_t size_;
  std::string_view source_;
  // Filled by check_layout(). scan() and finish() rely on these bounds already being checked.
  std::uint64_t offset_[kPackedSectionCount] = {};
  std::uint64_t length_[kPackedSectionCount] = {};
  // Each section has its own slot, so the two scanning threads write to different entries.
  SectionScan scans_[kPackedSectionCount] = {};
};

// Offsets that start at 0, never fall, and end at `end`.
template <typename T>
bool spans(std::span<const T> offsets, std::uint64_t end) {
  // For example, {0,3,3,7} with end 7 passes and {0,5,3,7} fails. An empty list never passes.
  if (offsets.empty() || offsets[0] != 0 || offsets.back() != end) return false;
  bool rising = true;
  for (std::size_t i = 1; i < offsets.size(); ++i) rising &= offsets[i - 1] <= offsets[i];
  return rising;
}

std::string newer_version(std::uint32_t version) {
  return "a packed profile of format version " + std::to_string(version) + ", newer than this korvel reads (up to " +
         std::to_string(kPackedFormatVersion) + "); read it with a newer korvel";
}

std::optional<std::string> Checker::check_layout() {
  // The file must at least hold the header and the trailer before any of them is read.
  constexpr std::uint64_t kSmallest = kPackedHeaderBytes + kPackedTrailerBytes;
  if (size_ < kSmallest || std::memcmp(base_, kPackedMagic.data(), kPackedMagic.size()) != 0) {
    return "not a complete packed profile: " + std::to_string(size_) + " bytes";
  }
  // The version is read before the header checksum is trusted. That way a newer layout whose
  // checksum does not match here can still be reported as newer.
  const std::uint32_t version = get_u32(base_ + 8);
  if (get_u64(base_ + 48) != XXH3_64bits(base_, 48)) {
    // Only versions below 1000 are reported as newer when the checksum fails; anything else counts
    // as a damaged header.
    if (version > kPackedFormatVersion && version < 1000) return newer_version(version);
    return "the packed profile's header is damaged (its checksum does not match)";
  }
  // The checks run in order: version, byte-order mark, then recorded size. Each later check
  // assumes this version's header layout.
  if (version > kPackedFormatVersion) return newer_version(version);
  if (version == 0) return "a packed profile of format version 0, which no korvel writes";
  if (get_u32(base_ + 12) != kPackedByteOrderMark) return "a packed profile in a byte order this korvel does not read";
  const std::uint64_t recorded = get_u64(base_ + 16);
  if (recorded != size_) {
    return "the packed profile is " + std::to_string(size_) + " bytes where its header says " +
           std::to_string(recorded) + ": it was cut short or added to";
  }
  // The trailer holds the file size in 8 bytes, followed by the magic.
  const unsigned char* trailer = base_ + size_ - kPackedTrailerBytes;
  if (get_u64(trailer) != size_ || std::memcmp(trailer + 8, kPackedMagic.data(), kPackedMagic.size()) != 0) {
    return "the packed profile's last 16 bytes are damaged";
  }
  if (get_u32(base_ + 32) != kPackedSectionCount || get_u32(base_ + 36) != kPackedSectionEntryBytes) {
    return "the packed profile's section table is damaged";
  }
  // The table has a fixed length: kPackedSectionCount entries of kPackedSectionEntryBytes each,
  // right after the header.
  const std::uint64_t table_end = kPackedHeaderBytes + kPackedSectionCount * kPackedSectionEntryBytes;
  // The table must end before the trailer, and its checksum sits in the header at byte 40.
  if (table_end > size_ - kPackedTrailerBytes ||
      get_u64(base_ + 40) != XXH3_64bits(base_ + kPackedHeaderBytes, table_end - kPackedHeaderBytes)) {
    return "the packed profile's section table is damaged (its checksum does not match)";
  }
  // Sections must come after the table in table order, so each one has to start at or after the
  // end of the one before.
  std::uint64_t previous_end = table_end;
  const std::uint64_t sections_end = size_ - kPackedTrailerBytes;
  for (std::size_t i = 0; i < kPackedSectionCount; ++i) {
    const unsigned char* entry = base_ + kPackedHeaderBytes + i * kPackedSectionEntryBytes;
    // Each entry holds an id, the element size, the offset, the length, and at byte 24 the
    // checksum used in finish().
    const std::uint64_t offset = get_u64(entry + 8);
    const std::uint64_t length = get_u64(entry + 16);
    if (get_u32(entry) != kPackedSections[i].id || get_u32(entry + 4) != kPackedSections[i].element_bytes) {
      return "entry " + std::to_string(i) + " of the section table is not " + named(i);
    }
    // The length is compared with the room left rather than checking offset + length, which cannot
    // overflow this way. For example, offset 128, length 64 and sections_end 180 is rejected.
    if (offset % kPackedSectionAlignment != 0 || offset < previous_end || offset > sections_end ||
        length > sections_end - offset) {
      return named(i) + " lies outside the file or over another section";
    }
    // A partial value at the end would leave the typed spans in finish() short.
    if (length % kPackedSections[i].element_bytes != 0) {
      return named(i) + " is " + std::to_string(length) + " bytes, not a whole number of values";
    }
    offset_[i] = offset;
    length_[i] = length;
    previous_end = offset + length;
  }
  return std::nullopt;
}

// Reads `size` bytes at `at` of the file into `to`.
std::optional<std::string> read_exactly(int fd, unsigned char* to, std::size_t size, std::uint64_t at) {
  std::size_t got = 0;
  while (got < size) {
    // pread may return less than was asked for, so the loop goes on from where it stopped.
    const ssize_t n = ::pread(fd, to + got, size - got, static_cast<off_t>(at + got));
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read: ") + std::strerror(errno);
    // Reading nothing before the expected end means the file is now shorter than the size it was
    // opened with.
    if (n == 0) return std::string("the file changed while it was read");
    got += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// With fd >= 0, each piece is read from the file and then hashed and value-checked while it is
// still in cache. With fd < 0, the bytes are already in place.
std::optional<std::string> Checker::scan(int fd, std::size_t i) {
  unsigned char* bytes = base_ + offset_[i];
  const std::uint64_t length = length_[i];
  SectionScan& result = scans_[i];
  // A small section is hashed in one call. Streaming XXH3 gives the same digest, so both paths
  // compare with the same stored checksum.
  if (length <= kScanPiece) {
    if (fd >= 0) {
      if (auto failed = read_exactly(fd, bytes, static_cast<std::size_t>(length), offset_[i])) return failed;
    }
    result.checksum = XXH3_64bits(bytes, static_cast<std::size_t>(length));
    scan_values(i, bytes, static_cast<std::size_t>(length), result);
    return std::nullopt;
  }
  XXH3_state_t state{};
  (void)XXH3_64bits_reset(&state);
  for (std::uint64_t at = 0; at < length; at += kScanPiece) {
    // The last piece may be short: a section of 1.2 MiB is read as pieces of 512 KiB, 512 KiB and
    // 176 KiB.
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kScanPiece, length - at));
    if (fd >= 0) {
      if (auto failed = read_exactly(fd, bytes + at, piece, offset_[i] + at)) return failed;
    }
    (void)XXH3_64bits_update(&state, bytes + at, piece);
    scan_values(i, bytes + at, piece, result);
  }
  result.checksum = XXH3_64bits_digest(&state);
  return std::nullopt;
}

std::optional<std::string> Checker::scan_sections(int fd) {
  // Two shares of about equal bytes, largest sections first.
  std::array<std::size_t, kPackedSectionCount> order;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return length_[a] > length_[b]; });
  std::vector<std::size_t> shares[2];
  std::uint64_t share_bytes[2] = {0, 0};
  for (const std::size_t i : order) {
    // Each section goes to the share with fewer bytes, and ties go to share 0. For example,
    // lengths 10, 6 and 5 split into {10} and {6, 5}.
    const int lighter = share_bytes[1] < share_bytes[0] ? 1 : 0;
    shares[lighter].push_back(i);
    share_bytes[lighter] += length_[i];
  }
  std::optional<std::string> failed[2];
  // Each share stops at its first failure. It writes only its own failed slot, its sections' bytes
  // and its sections' scans_ entries, so no lock is taken.
  const auto run = [&](int share) {
    try {
      for (const std::size_t i : shares[share]) {
        if ((failed[share] = scan(fd, i))) return;
      }
    } catch (const std::bad_alloc&) {
      failed[share] = "out of memory";  // short enough to need no allocation
    }
  };
  // A second thread pays off once there are megabytes to read and check.
  constexpr std::uint64_t kWorthASecondThread = std::uint64_t{8} << 20;
  bool helped = false;
  // The helper thread starts only when share 1 holds at least 8 MiB. Otherwise the cost of
  // starting it would outweigh what it saves.
  if (share_bytes[1] >= kWorthASecondThread) {
    try {
      std::thread helper(run, 1);
      // helped is set only once the thread exists. If the std::thread constructor throws, both
      // shares run below instead.
      helped = true;
      run(0);
      helper.join();
    } catch (const std::system_error&) {
      // No thread to be had (or the join failed): whatever is left runs here.
    }
  }
  if (!helped) {
    run(0);
    run(1);
  }
  // When both shares fail, share 0's message is the one reported.
  if (failed[0]) return failed[0];
  return failed[1];
}

Result<ProfileColumns> Checker::finish(std::shared_ptr<const void> storage) {
  // Every checksum is checked before any counts or values are trusted.
  for (std::size_t i = 0; i < kPackedSectionCount; ++i) {
    const unsigned char* entry = base_ + kPackedHeaderBytes + i * kPackedSectionEntryBytes;
    if (scans_[i].checksum != get_u64(entry + 24)) return fail(named(i) + " is damaged (its checksum does not match)");
  }

  ProfileColumns c;
  // The clock rate is read from the header at byte 24, which check_layout() does not check.
  c.clock_hz = get_u64(base_ + 24);
  c.text_offsets = section<std::uint64_t>(packed_section::kTextOffsets);
  c.text_bytes = section<char>(packed_section::kTextBytes);
  c.physical_tile = section<std::uint32_t>(packed_section::kPhysicalTile);
  c.tile_sample_offsets = section<std::uint64_t>(packed_section::kTileSampleOffsets);
  c.start_cycle = section<std::uint32_t>(packed_section::kStartCycle);
  c.end_cycle = section<std::uint32_t>(packed_section::kEndCycle);
  c.local_index = section<std::uint32_t>(packed_section::kLocalIndex);
  c.phase = section<std::uint32_t>(packed_section::kPhase);
  c.epoch = section<std::uint32_t>(packed_section::kEpoch);
  c.exchange_event_cycles = section<std::uint32_t>(packed_section::kExchangeEventCycles);
  // The kind sections are viewed as enums here, but their values are only checked further down,
  // before anything is returned.
  c.kind = section<ProfileStepKind>(packed_section::kKind);
  c.kernel = section<TextId>(packed_section::kKernel);
  c.operation = section<TextId>(packed_section::kOperation);
  c.metadata_offsets = section<std::uint32_t>(packed_section::kMetadataOffsets);
  c.activity_offsets = section<std::uint32_t>(packed_section::kActivityOffsets);
  c.metadata = section<MetadataIds>(packed_section::kMetadata);
  c.activity_kind = section<ProfileExchangeActivityKind>(packed_section::kActivityKind);
  c.activity_start_cycle = section<std::uint32_t>(packed_section::kActivityStartCycle);
  c.activity_end_cycle = section<std::uint32_t>(packed_section::kActivityEndCycle);

  // The dictionary: offsets over the bytes, "" first, texts strictly
  // ascending (ids compare as their texts do).
  if (c.text_offsets.size() < 2 || c.text_offsets.size() - 1 > UINT32_MAX ||
      !spans(c.text_offsets, c.text_bytes.size()) || c.text_offsets[1] != 0) {
    return fail("the dictionary's offsets do not describe its texts");
  }
  const std::size_t texts = c.text_offsets.size() - 1;
  // Each text is compared with the one before it. Strictly ascending also means no text appears
  // twice.
  for (std::size_t id = 2; id < texts + 1; ++id) {
    const std::string_view before = text(c, static_cast<TextId>(id - 2));
    if (!(before < text(c, static_cast<TextId>(id - 1)))) {
      return fail("the dictionary is not in ascending order at text " + std::to_string(id - 1));
    }
  }
  const std::size_t samples = c.start_cycle.size();
  // There is one more tile offset than there are tiles, and the last offset equals the number of
  // samples.
  if (!spans(c.tile_sample_offsets, samples) || c.tile_sample_offsets.size() != c.physical_tile.size() + 1) {
    return fail("the tiles' sample offsets do not describe the samples");
  }
  // Relies on every section from kEndCycle through kOperation holding exactly one value per
  // sample.
  for (std::size_t i = packed_section::kEndCycle; i <= packed_section::kOperation; ++i) {
    if (length_[i] / kPackedSections[i].element_bytes != samples) {
      return fail(named(i) + " holds " + std::to_string(length_[i] / kPackedSections[i].element_bytes) +
                  " values for " + std::to_string(samples) + " samples");
    }
  }
  // The scan saw whether the per-sample offsets rise; here, their ends.
  const auto describes = [](std::span<const std::uint32_t> offsets, bool rising, std::uint64_t end) {
    return rising && !offsets.empty() && offsets.front() == 0 && offsets.back() == end;
  };
  using namespace packed_section;
  if (c.metadata_offsets.size() != samples + 1 ||
      !describes(c.metadata_offsets, scans_[kMetadataOffsets].rising, c.metadata.size())) {
    return fail("the samples' metadata offsets do not describe the metadata");
  }
  if (c.activity_offsets.size() != samples + 1 ||
      !describes(c.activity_offsets, scans_[kActivityOffsets].rising, c.activity_kind.size()) ||
      c.activity_start_cycle.size() != c.activity_kind.size() || c.activity_end_cycle.size() != c.activity_kind.size()) {
    return fail("the samples' activity offsets do not describe the activities");
  }
  // Ids index the dictionary, so each must be below the number of texts.
  if (scans_[kKernel].largest >= texts || scans_[kOperation].largest >= texts) {
    return fail("a sample names a text past the dictionary's " + std::to_string(texts));
  }
  if (scans_[kMetadata].largest >= texts) {
    return fail("a metadata entry names a text past the dictionary's " + std::to_string(texts));
  }
  if (scans_[kKind].largest > 3) {
    return fail("a sample has step kind " + std::to_string(scans_[kKind].largest) + ", past the four there are");
  }
  if (scans_[kActivityKind].largest > 1) {
    return fail("an exchange activity has kind " + std::to_string(scans_[kActivityKind].largest) +
                ", past the two there are");
  }
  // The spans point into the mapping. Storing its owner keeps the memory alive for as long as the
  // columns are.
  c.storage = std::move(storage);
  return Result<ProfileColumns>::success(std::move(c));
}

}  // namespace

Result<ProfileColumns> read_packed_profile(int fd, std::uint64_t size, std::string_view source) {
  // Same format as fail(), for failures that happen before or outside the Checker.
  const auto failure = [&](const std::string& what) {
    return Result<ProfileColumns>::failure(std::string(source) + ": " + what);
  };
  try {
    auto memory = std::make_shared<PackedMemory>(size);
    Checker checker(memory->data, size, source);
    // The header and the table first, and the trailer: they say where every
    // section lies, and each section is then read and checked in one pass.
    constexpr std::uint64_t kTableEnd = kPackedHeaderBytes + kPackedSectionCount * kPackedSectionEntryBytes;
    // A file shorter than the table only gets its existing bytes read. check_layout() then rejects
    // it by size.
    const std::uint64_t head = std::min<std::uint64_t>(size, kTableEnd);
    if (auto failed = read_exactly(fd, memory->data, static_cast<std::size_t>(head), 0)) return failure(*failed);
    if (size > head) {
      // The trailer read starts no earlier than the end of the head, so small files are never read
      // twice. For example, if the file ends within the trailer's length of the head, only the
      // bytes after the head are read.
      const std::uint64_t trailer = std::max(head, size - std::min<std::uint64_t>(size, kPackedTrailerBytes));
      if (auto failed = read_exactly(fd, memory->data + trailer, static_cast<std::size_t>(size - trailer), trailer)) {
        return failure(*failed);
      }
    }
    if (auto failed = checker.check_layout()) return failure(*failed);
    if (auto failed = checker.scan_sections(fd)) return failure(*failed);
    // Nothing may have been added behind what was read.
    unsigned char past;
    // pread at the old end returns 0 only at end of file. A returned byte means the file grew, and
    // an error is treated the same way.
    if (::pread(fd, &past, 1, static_cast<off_t>(size)) != 0) return failure("the file changed while it was read");
    return checker.finish(memory);
  } catch (const std::bad_alloc&) {
    return failure("out of memory");
  }
}

// The bytes are copied into a mapping of their own so sections land aligned. fd -1 tells the scan
// the bytes are already in place.
Result<ProfileColumns> parse_packed_bytes(std::string_view bytes, std::string_view source) {
  try {
    auto memory = std::make_shared<PackedMemory>(bytes.size());
    if (!bytes.empty()) std::memcpy(memory->data, bytes.data(), bytes.size());
    Checker checker(memory->data, bytes.size(), source);
    if (auto failed = checker.check_layout()) return checker.fail(*failed);
    if (auto failed = checker.scan_sections(-1)) return checker.fail(*failed);
    return checker.finish(memory);
  } catch (const std::bad_alloc&) {
    return Result<ProfileColumns>::failure(std::string(source) + ": out of memory");
  }
}

}  // namespace korvel_package::internal
