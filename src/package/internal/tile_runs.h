// package/internal/tile_runs.h
//
// Internal to korvel (target korvel_internal, not installed). The parts of a
// tile-by-tile profile read: decoding runs of tiles on several threads with
// the first fault in file order, and the document around the tiles array.
#ifndef KORVEL_PACKAGE_INTERNAL_TILE_RUNS_H_
#define KORVEL_PACKAGE_INTERNAL_TILE_RUNS_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/package/profile_report.h"
#include "korvel/package/result.h"
#include "package/internal/column_builder.h"
#include "package/internal/file_input.h"
#include "package/internal/profile_decoder.h"
#include "package/internal/strict_reader.h"

namespace korvel_package::internal {

// A document that does not start with an object fails at once, before any of
// it is parsed (a file of zero bytes or binary data is not read through).
std::optional<Status> fails_at_start(std::string_view bytes, StrictReader& json);

// Decodes runs of tiles with one decoder per thread. Tiles of a run are
// handed out one at a time, so a large tile does not hold the others back;
// after a run, its outcome is settled in file order. A run can be started and
// finished apart: between the two the caller may read on (into other memory)
// while helper threads decode, and then helps with what is left. A finished
// run's tiles are appended to the joined columns while the next run's tiles
// are decoded, by the same threads (two sets of decoders take turns), or by
// flush().
class TileRuns {
 public:
  TileRuns(std::string_view source, unsigned threads) : source_(source), threads_(threads) {
    decoder_sets_[0].emplace_back(source_);
  }
  TileRuns(const TileRuns&) = delete;
  TileRuns& operator=(const TileRuns&) = delete;
  // A run still going is stopped after the tiles in hand and waited for.
  ~TileRuns();

  // Decodes the tiles at the elements [begin, end) of `data`, whose byte 0
  // stands at input offset `offset` and whose last element is followed by
  // padding, and appends them to `joined` in file order. False once a tile
  // failed: then `failure` holds the message the whole read would give.
  // The tiles of a run that succeeded reach `joined` at the next start or
  // flush.
  bool run(const char* data, std::size_t offset, std::vector<std::pair<std::size_t, std::size_t>>& elements,
           ColumnJoiner& joined) {
    start(data, offset, elements, joined);
    return finish();
  }

  // The two halves of run. Until finish returns, `data` and `joined` belong
  // to the run: the caller must neither change nor free them.
  // start takes the elements over, leaving `elements` empty, and appends the
  // run before to `joined` while the tiles are decoded, in parts that the
  // threads take after the tiles, so that the caller's thread is free to
  // read on.
  // What appending throws (std::bad_alloc, std::length_error) is thrown by
  // start when there is no helper or past the limits, else by finish.
  void start(const char* data, std::size_t offset, std::vector<std::pair<std::size_t, std::size_t>>& elements,
             ColumnJoiner& joined);
  bool finish();
  // Appends the tiles of the last finished run, if it succeeded, to `joined`:
  // call it before the joined columns are used.
  void flush();
  bool running() const { return running_; }

  const Poison& poison() const { return poison_; }
  std::string failure;

 private:
  // Where each decoded tile of the run lies: a few bytes a tile, since a
  // window can hold hundreds of thousands of empty tiles.
  struct Placement {
    std::uint32_t decoder = 0;  // whose columns hold the decoded tile
    std::uint32_t tile = 0;     // and which of their tiles it is
  };
  // What befell a tile other than a plain decode; rare, so kept apart.
  enum Befell : std::uint8_t { kDecoded = 0, kFailed = 1, kOutOfMemory = 2, kPoisoned = 4 };
  struct Event {
    std::size_t tile = 0;  // k in the run
    std::string failure;
    Poison poison;  // a repaired byte the tile's read did not meet
  };

  // Takes tiles of the run until none is left or one has failed, then the
  // parts of appending the run before.
  void work(std::size_t decoder_index);
  // Waits until the run's helpers have run out of tasks.
  void join();
  // A helper thread's life: a run's tasks each time start() wakes it.
  void help(unsigned index);
  // Plans appending the finished run's tiles to their joiner.
  void plan_pending();
  // One part of that appending, on any thread; what it throws is kept for
  // finish().
  void append_part_keeping_error(std::size_t part) noexcept;
  // Once every part is in: the appended set's decoders are emptied for reuse.
  void appended();

  // A tile decoded alone knows nothing of bytes repaired before it; when an
  // earlier tile left one unmet and this tile failed, it is decoded again
  // carrying it, as one read through the document would have.
  bool settle();

  std::string_view source_;
  unsigned threads_;
  // Two sets: one decodes a run while the other's tiles, of the run before,
  // are appended. Not movable: each decoder keeps its buffers.
  std::deque<TileDecoder> decoder_sets_[2];
  int current_set_ = 0;
  std::deque<TileDecoder>* decoders_ = &decoder_sets_[0];
  std::vector<Placement> placements_;
  // The finished run waiting to be appended, in the set other than current.
  std::vector<Placement> pending_placements_;
  ColumnJoiner* pending_joined_ = nullptr;
  std::size_t tiles_started_ = 0;  // in every run so far: the next run's first tile
  std::vector<std::uint8_t> befell_;
  std::vector<Event> events_;  // in no order; guarded by events_mutex_
  std::mutex events_mutex_;
  Poison poison_;  // the first repaired byte no read has met yet

  // The run in flight.
  bool running_ = false;
  // The run before's appending, in parts taken after the tiles.
  ColumnJoiner* appending_ = nullptr;
  std::vector<ColumnJoiner::TilePlace> places_;
  std::size_t append_parts_ = 0;
  std::exception_ptr append_error_;  // guarded by events_mutex_ while the run goes
  const char* data_ = nullptr;
  std::size_t offset_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> elements_;
  ColumnJoiner* joined_ = nullptr;
  std::size_t first_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<std::size_t> first_failed_{0};
  // Helper threads, started at the first run that wants them and kept until
  // the end: starting threads for every run of a large file took more time
  // than waking them.
  std::vector<std::thread> helpers_;
  std::mutex helpers_mutex_;
  std::condition_variable helpers_wake_;
  std::condition_variable helpers_done_;
  std::uint64_t generation_ = 0;  // of the run in flight
  unsigned run_helpers_ = 0;      // helpers taking part in it
  unsigned helpers_finished_ = 0;
  bool stopping_ = false;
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

// Decodes the outer document, whose "tiles" member stands for the tiles
// already joined, or fails with the tiles' failure there, after any fault that
// comes before it.
Status decode_outer(StrictReader& json, OuterDocument& outer, TileRuns& runs, bool tiles_ok, std::uint64_t& clock_hz);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_TILE_RUNS_H_
