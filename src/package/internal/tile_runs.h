// package/internal/tile_runs.h
//
// Internal to korvel (target korvel_internal, not installed). The parts of a
// tile-by-tile profile read: decoding runs of tiles on several threads with
// the first fault in file order, and the document around the tiles array.
#ifndef KORVEL_PACKAGE_INTERNAL_TILE_RUNS_H_
#define KORVEL_PACKAGE_INTERNAL_TILE_RUNS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"
#include "package/internal/file_input.h"
#include "package/internal/profile_decoder.h"
#include "package/internal/strict_reader.h"

namespace korvel_package::internal {

// A document that does not start with an object fails at once, before any of
// it is parsed (a file of zero bytes or binary data is not read through).
std::optional<Status> fails_at_start(std::string_view bytes, StrictReader& json);

// Decodes runs of tiles with one decoder per thread. Tiles of a run are
// handed out one at a time, so a large tile does not hold the others back;
// after a run, its outcome is settled in file order.
class TileRuns {
 public:
  TileRuns(std::string_view source, unsigned threads) : source_(source), threads_(threads) {
    decoders_.emplace_back(source_);
  }

  // Decodes tiles[first + k] from the elements [begin, end) of `data`, whose
  // byte 0 stands at input offset `offset`. False once a tile failed: then
  // `failure` holds the message the whole read would give.
  bool run(char* data, std::size_t capacity, std::size_t offset,
           const std::vector<std::pair<std::size_t, std::size_t>>& elements, std::vector<TileProfile>& tiles);

  const Poison& poison() const { return poison_; }
  std::string failure;

 private:
  struct Outcome {
    std::string failure;  // empty when the tile was decoded
    bool out_of_memory = false;
    Poison poison;        // a repaired byte the tile's read did not meet
  };

  // A tile decoded alone knows nothing of bytes repaired before it; when an
  // earlier tile left one unmet and this tile failed, it is decoded again
  // carrying it, as one read through the document would have.
  bool settle(char* data, std::size_t capacity, std::size_t offset,
              const std::vector<std::pair<std::size_t, std::size_t>>& elements, std::vector<TileProfile>& tiles,
              std::size_t first);

  std::string_view source_;
  unsigned threads_;
  std::vector<TileDecoder> decoders_;
  std::vector<Outcome> outcomes_;
  Poison poison_;  // the first repaired byte no read has met yet
};

// The bytes around the tiles array, with the array emptied: "...[" + "]...".
struct OuterDocument {
  PaddedBuffer bytes;
  InputPlace place;
  od::parser parser;
  od::document doc;

  // False when it does not parse as it is: the whole read then reports it.
  bool start(std::string_view head, std::string_view tail, std::size_t tail_offset);
};

// Decodes the outer document; its "tiles" member takes `tiles`, or fails with
// the tiles' failure there, after any fault that comes before it.
Status decode_outer(StrictReader& json, OuterDocument& outer, TileRuns& runs, bool tiles_ok,
                    std::vector<TileProfile>& tiles, ProfileReport& report);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_TILE_RUNS_H_
