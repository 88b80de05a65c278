// package/internal/plain_tile.h
//
// Internal to korvel (target korvel_internal, not installed). A fast decoder
// for tiles written plainly, the way korvel and most producers write them:
// texts without escapes, integers in range, known members. It reads the bytes
// directly, without building a JSON index, and gives up at the first thing it
// does not expect; the strict decoder then reads the tile and says what is
// wrong. Whatever it accepts, the strict decoder reads to the same records.
#ifndef KORVEL_PACKAGE_INTERNAL_PLAIN_TILE_H_
#define KORVEL_PACKAGE_INTERNAL_PLAIN_TILE_H_

#include <cstddef>
#include <vector>

#include "korvel/package/profile_report.h"

namespace korvel_package::internal {

// Lists reused from tile to tile, so that each owned list is allocated once at
// its exact size.
struct PlainTileScratch {
  std::vector<ProfileMetadata> metadata;
  std::vector<ProfileExchangeActivity> activities;
};

// Decodes the tile object at [begin, begin + size), which is followed by at
// least 16 readable bytes, into `tile` (reserving `expected_samples`). False when the tile is not plain or not valid: `tile`
// is then in an unspecified state and must be decoded again strictly.
bool decode_plain_tile(const char* begin, std::size_t size, std::size_t expected_samples, TileProfile& tile,
                       PlainTileScratch& scratch);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_PLAIN_TILE_H_
