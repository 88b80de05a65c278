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

#include "package/internal/column_builder.h"

namespace korvel_package::internal {

// Decodes the tile object at [begin, begin + size), which is followed by at
// least 16 readable bytes, appending it to `out`. False when the tile is not
// plain or not valid: `out` then holds part of it, to be rolled back to its
// mark before the tile is decoded again strictly.
bool decode_plain_tile(const char* begin, std::size_t size, ColumnBuilder& out);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_PLAIN_TILE_H_
