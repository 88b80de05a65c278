// Reading a packed profile: the whole file into memory of its own, then every
// checksum, and every offset, id and count, before the columns are handed out.
#include "package/internal/packed_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <span>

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

  explicit PackedMemory(std::size_t bytes) : capacity(std::max<std::size_t>(bytes, 1)) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (capacity >= (std::size_t{4} << 20)) (void)::madvise(p, capacity, MADV_HUGEPAGE);
#endif
    data = static_cast<unsigned char*>(p);
  }
  PackedMemory(const PackedMemory&) = delete;
  PackedMemory& operator=(const PackedMemory&) = delete;
  ~PackedMemory() { ::munmap(data, capacity); }
};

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

class Checker {
 public:
  Checker(const unsigned char* base, std::uint64_t size, std::string_view source)
      : base_(base), size_(size), source_(source) {}

  Result<ProfileColumns> check(std::shared_ptr<const void> storage);

 private:
  Result<ProfileColumns> fail(const std::string& what) const {
    return Result<ProfileColumns>::failure(std::string(source_) + ": " + what);
  }
  template <typename T>
  std::span<const T> section(std::size_t i) const {
    return {reinterpret_cast<const T*>(base_ + offset_[i]), static_cast<std::size_t>(length_[i] / sizeof(T))};
  }
  std::string named(std::size_t i) const { return "section \"" + std::string(kPackedSections[i].name) + "\""; }

  const unsigned char* base_;
  std::uint64_t size_;
  std::string_view source_;
  std::uint64_t offset_[kPackedSectionCount] = {};
  std::uint64_t length_[kPackedSectionCount] = {};
};

// Offsets that start at 0, never fall, and end at `end`.
template <typename T>
bool spans(std::span<const T> offsets, std::uint64_t end) {
  if (offsets.empty() || offsets[0] != 0 || offsets.back() != end) return false;
  bool rising = true;
  for (std::size_t i = 1; i < offsets.size(); ++i) rising &= offsets[i - 1] <= offsets[i];
  return rising;
}

// The largest of `ids`, or 0.
std::uint32_t largest(std::span<const std::uint32_t> ids) {
  std::uint32_t most = 0;
  for (const std::uint32_t id : ids) most = std::max(most, id);
  return most;
}

Result<ProfileColumns> Checker::check(std::shared_ptr<const void> storage) {
  constexpr std::uint64_t kSmallest = kPackedHeaderBytes + kPackedTrailerBytes;
  if (size_ < kSmallest || std::memcmp(base_, kPackedMagic.data(), kPackedMagic.size()) != 0) {
    return fail("not a complete packed profile: " + std::to_string(size_) + " bytes");
  }
  const std::uint32_t version = get_u32(base_ + 8);
  if (get_u64(base_ + 48) != XXH3_64bits(base_, 48)) {
    if (version > kPackedFormatVersion && version < 1000) {
      return fail("a packed profile of format version " + std::to_string(version) +
                  ", newer than this korvel reads (up to " + std::to_string(kPackedFormatVersion) +
                  "); read it with a newer korvel");
    }
    return fail("the packed profile's header is damaged (its checksum does not match)");
  }
  if (version > kPackedFormatVersion) {
    return fail("a packed profile of format version " + std::to_string(version) + ", newer than this korvel reads (up to " +
                std::to_string(kPackedFormatVersion) + "); read it with a newer korvel");
  }
  if (version == 0) return fail("a packed profile of format version 0, which no korvel writes");
  if (get_u32(base_ + 12) != kPackedByteOrderMark) {
    return fail("a packed profile in a byte order this korvel does not read");
  }
  const std::uint64_t recorded = get_u64(base_ + 16);
  if (recorded != size_) {
    return fail("the packed profile is " + std::to_string(size_) + " bytes where its header says " +
                std::to_string(recorded) + ": it was cut short or added to");
  }
  const unsigned char* trailer = base_ + size_ - kPackedTrailerBytes;
  if (get_u64(trailer) != size_ || std::memcmp(trailer + 8, kPackedMagic.data(), kPackedMagic.size()) != 0) {
    return fail("the packed profile's last 16 bytes are damaged");
  }
  if (get_u32(base_ + 32) != kPackedSectionCount || get_u32(base_ + 36) != kPackedSectionEntryBytes) {
    return fail("the packed profile's section table is damaged");
  }
  const std::uint64_t table_end = kPackedHeaderBytes + kPackedSectionCount * kPackedSectionEntryBytes;
  if (table_end > size_ - kPackedTrailerBytes ||
      get_u64(base_ + 40) != XXH3_64bits(base_ + kPackedHeaderBytes, table_end - kPackedHeaderBytes)) {
    return fail("the packed profile's section table is damaged (its checksum does not match)");
  }
  std::uint64_t previous_end = table_end;
  const std::uint64_t sections_end = size_ - kPackedTrailerBytes;
  for (std::size_t i = 0; i < kPackedSectionCount; ++i) {
    const unsigned char* entry = base_ + kPackedHeaderBytes + i * kPackedSectionEntryBytes;
    const std::uint64_t offset = get_u64(entry + 8);
    const std::uint64_t length = get_u64(entry + 16);
    if (get_u32(entry) != kPackedSections[i].id || get_u32(entry + 4) != kPackedSections[i].element_bytes) {
      return fail("entry " + std::to_string(i) + " of the section table is not " + named(i));
    }
    if (offset % kPackedSectionAlignment != 0 || offset < previous_end || offset > sections_end ||
        length > sections_end - offset) {
      return fail(named(i) + " lies outside the file or over another section");
    }
    if (length % kPackedSections[i].element_bytes != 0) {
      return fail(named(i) + " is " + std::to_string(length) + " bytes, not a whole number of values");
    }
    if (XXH3_64bits(base_ + offset, length) != get_u64(entry + 24)) {
      return fail(named(i) + " is damaged (its checksum does not match)");
    }
    offset_[i] = offset;
    length_[i] = length;
    previous_end = offset + length;
  }

  ProfileColumns c;
  c.clock_hz = get_u64(base_ + 24);
  c.text_offsets = section<std::uint64_t>(0);
  c.text_bytes = section<char>(1);
  c.physical_tile = section<std::uint32_t>(2);
  c.tile_sample_offsets = section<std::uint64_t>(3);
  c.start_cycle = section<std::uint32_t>(4);
  c.end_cycle = section<std::uint32_t>(5);
  c.local_index = section<std::uint32_t>(6);
  c.phase = section<std::uint32_t>(7);
  c.epoch = section<std::uint32_t>(8);
  c.exchange_event_cycles = section<std::uint32_t>(9);
  c.kind = section<ProfileStepKind>(10);
  c.kernel = section<TextId>(11);
  c.operation = section<TextId>(12);
  c.metadata_offsets = section<std::uint32_t>(13);
  c.activity_offsets = section<std::uint32_t>(14);
  c.metadata = section<MetadataIds>(15);
  c.activity_kind = section<ProfileExchangeActivityKind>(16);
  c.activity_start_cycle = section<std::uint32_t>(17);
  c.activity_end_cycle = section<std::uint32_t>(18);

  // The dictionary: offsets over the bytes, "" first, texts strictly
  // ascending (ids compare as their texts do).
  if (c.text_offsets.size() < 2 || c.text_offsets.size() - 1 > UINT32_MAX ||
      !spans(c.text_offsets, c.text_bytes.size()) || c.text_offsets[1] != 0) {
    return fail("the dictionary's offsets do not describe its texts");
  }
  const std::size_t texts = c.text_offsets.size() - 1;
  for (std::size_t id = 2; id < texts + 1; ++id) {
    const std::string_view before = text(c, static_cast<TextId>(id - 2));
    if (!(before < text(c, static_cast<TextId>(id - 1)))) {
      return fail("the dictionary is not in ascending order at text " + std::to_string(id - 1));
    }
  }
  const std::size_t samples = c.start_cycle.size();
  if (!spans(c.tile_sample_offsets, samples) || c.tile_sample_offsets.size() != c.physical_tile.size() + 1) {
    return fail("the tiles' sample offsets do not describe the samples");
  }
  for (std::size_t i = 5; i <= 12; ++i) {
    if (length_[i] / kPackedSections[i].element_bytes != samples) {
      return fail(named(i) + " holds " + std::to_string(length_[i] / kPackedSections[i].element_bytes) +
                  " values for " + std::to_string(samples) + " samples");
    }
  }
  if (c.metadata_offsets.size() != samples + 1 || !spans(c.metadata_offsets, c.metadata.size())) {
    return fail("the samples' metadata offsets do not describe the metadata");
  }
  if (c.activity_offsets.size() != samples + 1 || !spans(c.activity_offsets, c.activity_kind.size()) ||
      c.activity_start_cycle.size() != c.activity_kind.size() || c.activity_end_cycle.size() != c.activity_kind.size()) {
    return fail("the samples' activity offsets do not describe the activities");
  }
  if (largest(c.kernel) >= texts || largest(c.operation) >= texts) {
    return fail("a sample names a text past the dictionary's " + std::to_string(texts));
  }
  std::uint32_t most = 0;
  for (const MetadataIds& entry : c.metadata) most = std::max({most, entry.name, entry.value});
  if (most >= texts) return fail("a metadata entry names a text past the dictionary's " + std::to_string(texts));
  std::uint8_t kinds = 0;
  for (const ProfileStepKind kind : c.kind) kinds = std::max(kinds, static_cast<std::uint8_t>(kind));
  if (kinds > 3) return fail("a sample has step kind " + std::to_string(kinds) + ", past the four there are");
  kinds = 0;
  for (const ProfileExchangeActivityKind kind : c.activity_kind) kinds = std::max(kinds, static_cast<std::uint8_t>(kind));
  if (kinds > 1) return fail("an exchange activity has kind " + std::to_string(kinds) + ", past the two there are");
  c.storage = std::move(storage);
  return Result<ProfileColumns>::success(std::move(c));
}

}  // namespace

Result<ProfileColumns> read_packed_profile(int fd, std::uint64_t size, std::string_view source) {
  try {
    auto memory = std::make_shared<PackedMemory>(size);
    std::uint64_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, memory->data + got, std::min<std::uint64_t>(size - got, std::uint64_t{1} << 30),
                                static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Result<ProfileColumns>::failure(std::string(source) + ": cannot read: " + std::strerror(errno));
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    if (got != size) return Result<ProfileColumns>::failure(std::string(source) + ": the file changed while it was read");
    return Checker(memory->data, size, source).check(memory);
  } catch (const std::bad_alloc&) {
    return Result<ProfileColumns>::failure(std::string(source) + ": out of memory");
  }
}

Result<ProfileColumns> parse_packed_bytes(std::string_view bytes, std::string_view source) {
  try {
    auto memory = std::make_shared<PackedMemory>(bytes.size());
    if (!bytes.empty()) std::memcpy(memory->data, bytes.data(), bytes.size());
    return Checker(memory->data, bytes.size(), source).check(memory);
  } catch (const std::bad_alloc&) {
    return Result<ProfileColumns>::failure(std::string(source) + ": out of memory");
  }
}

}  // namespace korvel_package::internal
