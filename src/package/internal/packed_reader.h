// package/internal/packed_reader.h
//
// Internal to korvel (target korvel_internal, not installed). The packed
// file's layout constants, shared by its writer and reader, and the reader
// that the profile file readers call when a file starts with the magic.
#ifndef KORVEL_PACKAGE_INTERNAL_PACKED_READER_H_
#define KORVEL_PACKAGE_INTERNAL_PACKED_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/package/profile_columns.h"
#include "korvel/package/result.h"

namespace korvel_package::internal {

inline constexpr std::size_t kPackedHeaderBytes = 64;
inline constexpr std::size_t kPackedSectionEntryBytes = 32;
inline constexpr std::size_t kPackedTrailerBytes = 16;
inline constexpr std::size_t kPackedSectionAlignment = 64;
// 0x01020304 as written on a little-endian machine: bytes 04 03 02 01.
inline constexpr std::uint32_t kPackedByteOrderMark = 0x01020304;

inline constexpr std::uint64_t align_up(std::uint64_t at) {
  return (at + kPackedSectionAlignment - 1) / kPackedSectionAlignment * kPackedSectionAlignment;
}

struct PackedSection {
  std::uint32_t id;
  std::uint32_t element_bytes;
  std::string_view name;
};

// Indexes of the sections in kPackedSections, and so in file order; a
// section's id is its index + 1.
namespace packed_section {
enum Index : std::size_t {
  kTextOffsets,
  kTextBytes,
  kPhysicalTile,
  kTileSampleOffsets,
  kStartCycle,
  kEndCycle,
  kLocalIndex,
  kPhase,
  kEpoch,
  kExchangeEventCycles,
  kKind,
  kKernel,
  kOperation,
  kMetadataOffsets,
  kActivityOffsets,
  kMetadata,
  kActivityKind,
  kActivityStartCycle,
  kActivityEndCycle,
};
}  // namespace packed_section

// The sections of format version 1, in file order.
inline constexpr std::size_t kPackedSectionCount = 19;
inline constexpr std::array<PackedSection, kPackedSectionCount> kPackedSections{{
    {1, 8, "text_offsets"},
    {2, 1, "text_bytes"},
    {3, 4, "physical_tile"},
    {4, 8, "tile_sample_offsets"},
    {5, 4, "start_cycle"},
    {6, 4, "end_cycle"},
    {7, 4, "local_index"},
    {8, 4, "phase"},
    {9, 4, "epoch"},
    {10, 4, "exchange_event_cycles"},
    {11, 1, "kind"},
    {12, 4, "kernel"},
    {13, 4, "operation"},
    {14, 4, "metadata_offsets"},
    {15, 4, "activity_offsets"},
    {16, 8, "metadata"},
    {17, 1, "activity_kind"},
    {18, 4, "activity_start_cycle"},
    {19, 4, "activity_end_cycle"},
}};

constexpr bool ids_follow_indexes() {
  for (std::size_t i = 0; i < kPackedSectionCount; ++i) {
    if (kPackedSections[i].id != i + 1) return false;
  }
  return kPackedSections[packed_section::kActivityEndCycle].name == "activity_end_cycle";
}
static_assert(ids_follow_indexes());

// Reads the packed file open as `fd`, of `size` bytes, from its start;
// messages name `source`.
Result<ProfileColumns> read_packed_profile(int fd, std::uint64_t size, std::string_view source);

// The same for bytes in memory, which are copied.
Result<ProfileColumns> parse_packed_bytes(std::string_view bytes, std::string_view source);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_PACKED_READER_H_
