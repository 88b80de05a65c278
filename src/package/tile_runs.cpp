// Decoding the tiles of a profile on several threads, and the document
// around them.
#include "package/internal/tile_runs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include <simdjson.h>

namespace korvel_package::internal {

// A document that does not start with an object fails at once, before any of
// it is parsed (a file of zero bytes or binary data is not read through).
std::optional<Status> fails_at_start(std::string_view bytes, StrictReader& json) {
  // A byte-order mark, gzip or binary data is named as such rather than as a
  // stray byte, so that the user knows what to do about it.
  if (auto what = describe_non_json_start(bytes.substr(0, 64))) {
    return Status::failure(std::string(json.source()) + ": " + *what);
  }
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  if (i == bytes.size() || bytes[i] == '{') return std::nullopt;
  std::string shown;
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c == '[') {
    shown = "an array";
  } else if (c < 0x20 || c >= 0x7F) {
    char text[16];
    std::snprintf(text, sizeof text, "byte 0x%02X", static_cast<unsigned>(c));
    shown = text;
  } else {
    std::size_t end = i + 1;
    const std::size_t limit = std::min(bytes.size(), i + 41);
    if (c == '"') {
      while (end < limit && bytes[end] != '"') end += bytes[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, limit);
    } else {
      while (end < limit && std::strchr(" \t\r\n,:{}[]\"", bytes[end]) == nullptr &&
             static_cast<unsigned char>(bytes[end]) >= 0x20 && static_cast<unsigned char>(bytes[end]) < 0x7F) {
        ++end;
      }
    }
    shown = show_token(bytes.substr(i, end - i));
  }
  json.path().clear();
  return json.fail("expected an object, got " + shown + " (at byte " + std::to_string(i) + ")");
}

TileRuns::~TileRuns() {
  first_failed_.store(0);  // no tile is taken after this
  join();
  {
    const std::lock_guard<std::mutex> lock(helpers_mutex_);
    stopping_ = true;
  }
  helpers_wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void TileRuns::help(unsigned index) {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(helpers_mutex_);
      helpers_wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      if (index >= run_helpers_) continue;  // a run of few tiles
    }
    work(index + 1);
    {
      const std::lock_guard<std::mutex> lock(helpers_mutex_);
      ++helpers_finished_;
    }
    helpers_done_.notify_one();
  }
}

void TileRuns::work(std::size_t decoder_index) {
  TileDecoder& decoder = (*decoders_)[decoder_index];
  const std::size_t count = elements_.size();
  for (std::size_t task = next_.fetch_add(1);; task = next_.fetch_add(1)) {
    // The parts of appending the run before come last: smaller than tiles,
    // they even out the threads' ends of the run. They are taken even after
    // a tile failed, since what they throw comes first in file order.
    if (task >= count) {
      if (task - count >= append_parts_) break;
      append_part_keeping_error(task - count);
      continue;
    }
    const std::size_t k = task;
    if (k >= first_failed_.load()) continue;
    const auto [begin, end] = elements_[k];
    decoder.json.inherit_poison({});
    const InputPlace place{data_ + begin, end - begin, offset_ + begin};
    bool failed = false;
    try {
      Status decoded = decode_tile_document(decoder, data_ + begin, end - begin, place, first_ + k);
      failed = !decoded.ok();
      if (!failed) {
        placements_[k] = {static_cast<std::uint32_t>(decoder_index), static_cast<std::uint32_t>(decoder.columns.tiles() - 1)};
      }
      if (failed || decoder.json.poison().present) {
        const auto befell =
            static_cast<std::uint8_t>((failed ? kFailed : kDecoded) | (decoder.json.poison().present ? kPoisoned : 0));
        Event event{k, std::move(decoded.error), decoder.json.poison()};
        const std::lock_guard<std::mutex> lock(events_mutex_);
        events_.push_back(std::move(event));
        befell_[k] = befell;
      }
    } catch (const std::bad_alloc&) {
      // Its message is made in settle(): making it here could throw again,
      // out of the thread.
      befell_[k] = kOutOfMemory;
      failed = true;
    }
    if (failed) {
      std::size_t seen = first_failed_.load();
      while (k < seen && !first_failed_.compare_exchange_weak(seen, k)) {
      }
    }
  }
}

void TileRuns::join() {
  std::unique_lock<std::mutex> lock(helpers_mutex_);
  helpers_done_.wait(lock, [&] { return helpers_finished_ == run_helpers_; });
  run_helpers_ = 0;
  helpers_finished_ = 0;
}

void TileRuns::start(const char* data, std::size_t offset,
                     std::vector<std::pair<std::size_t, std::size_t>>& elements, ColumnJoiner& joined) {
  current_set_ = 1 - current_set_;
  decoders_ = &decoder_sets_[current_set_];
  data_ = data;
  offset_ = offset;
  elements_.swap(elements);
  elements.clear();
  joined_ = &joined;
  first_ = tiles_started_;
  const std::size_t count = elements_.size();
  tiles_started_ += count;
  placements_.resize(count);
  befell_.assign(count, kDecoded);
  events_.clear();
  next_.store(0);
  first_failed_.store(count);
  running_ = true;
  // The caller is one of the threads, from finish() on.
  const auto helpers = static_cast<unsigned>(std::min<std::size_t>(threads_, count)) - (count == 0 ? 0 : 1);
  while (decoders_->size() < helpers + 1) decoders_->emplace_back(source_);
  if (helpers == 0) {
    flush();
  } else if (pending_joined_ != nullptr) {
    // The run before is appended while this one is decoded, in parts taken
    // as tiles are: appending touches the joined columns' fresh pages, which
    // one thread alone would take long over.
    plan_pending();
    append_parts_ = ColumnJoiner::kAppendParts;
  }
  while (helpers_.size() < helpers) {
    try {
      const auto index = static_cast<unsigned>(helpers_.size());
      helpers_.emplace_back([this, index] { help(index); });
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  if (helpers == 0) return;
  {
    // What start set up reaches the helpers through the lock.
    const std::lock_guard<std::mutex> lock(helpers_mutex_);
    run_helpers_ = std::min<unsigned>(helpers, static_cast<unsigned>(helpers_.size()));
    helpers_finished_ = 0;
    ++generation_;
  }
  helpers_wake_.notify_all();
}

void TileRuns::plan_pending() {
  std::deque<TileDecoder>& decoders = decoder_sets_[running_ ? 1 - current_set_ : current_set_];
  appending_ = pending_joined_;
  pending_joined_ = nullptr;
  places_.clear();
  for (const Placement& placed : pending_placements_) places_.push_back({&decoders[placed.decoder].columns, placed.tile});
  pending_placements_.clear();
  appending_->plan_append(places_);
}

void TileRuns::append_part_keeping_error(std::size_t part) noexcept {
  try {
    appending_->append_part(part);
  } catch (...) {
    const std::lock_guard<std::mutex> lock(events_mutex_);
    if (!append_error_) append_error_ = std::current_exception();
  }
}

void TileRuns::appended() {
  std::deque<TileDecoder>& decoders = decoder_sets_[running_ ? 1 - current_set_ : current_set_];
  append_parts_ = 0;
  appending_ = nullptr;
  for (TileDecoder& decoder : decoders) decoder.columns.clear_samples();
}

bool TileRuns::finish() {
  work(0);
  join();
  if (append_parts_ != 0) appended();
  running_ = false;
  if (append_error_) {
    // The run before failed to append: that comes first in file order.
    const std::exception_ptr failed = std::exchange(append_error_, nullptr);
    std::rethrow_exception(failed);
  }
  const bool ok = settle();
  if (ok) {
    pending_placements_.swap(placements_);
    pending_joined_ = joined_;
  } else {
    for (TileDecoder& decoder : *decoders_) decoder.columns.clear();
  }
  return ok;
}

void TileRuns::flush() {
  if (pending_joined_ == nullptr) return;
  plan_pending();
  for (std::size_t part = 0; part < ColumnJoiner::kAppendParts; ++part) appending_->append_part(part);
  appended();
}

bool TileRuns::settle() {
  std::sort(events_.begin(), events_.end(), [](const Event& a, const Event& b) { return a.tile < b.tile; });
  auto event = events_.begin();
  for (std::size_t k = 0; k < befell_.size(); ++k) {
    if (befell_[k] == kDecoded) continue;
    if (befell_[k] == kOutOfMemory) {
      joined_->clear();  // what was read can go: the read has failed
      pending_joined_ = nullptr;
      for (std::deque<TileDecoder>& set : decoder_sets_) {
        for (TileDecoder& decoder : set) decoder.columns = ColumnBuilder{};
      }
      TileDecoder& decoder = (*decoders_)[0];
      decoder.json.path().clear();
      failure = decoder.json.fail("out of memory").error;
      return false;
    }
    while (event->tile != k) ++event;
    if ((befell_[k] & kFailed) == 0) {
      if (!poison_.present && event->poison.present) poison_ = std::move(event->poison);
      continue;
    }
    failure = std::move(event->failure);
    if (poison_.present) {
      TileDecoder& decoder = (*decoders_)[0];
      decoder.json.inherit_poison(poison_);
      const auto [begin, end] = elements_[k];
      const InputPlace place{data_ + begin, end - begin, offset_ + begin};
      failure = decode_tile_document(decoder, data_ + begin, end - begin, place, first_ + k).error;
    }
    return false;
  }
  return true;
}

bool OuterDocument::start(std::string_view head, std::string_view tail, std::size_t tail_offset) {
  if (!bytes.reserve(head.size() + tail.size() + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
  std::memcpy(bytes.data(), head.data(), head.size());
  std::memcpy(bytes.data() + head.size(), tail.data(), tail.size());
  bytes.size = head.size() + tail.size();
  bytes.zero_padding();
  place = {bytes.data(), bytes.size, 0, head.size(), tail_offset - head.size()};
  const simdjson::padded_string_view view(bytes.data(), bytes.size, bytes.capacity());
  return parser.iterate(view).get(doc) == simdjson::SUCCESS;
}
Status decode_outer(StrictReader& json, OuterDocument& outer, TileRuns& runs, bool tiles_ok, std::uint64_t& clock_hz) {
  json.set_input(outer.place);
  json.path().clear();
  Status read = decode_report(json, outer.doc, clock_hz, [&](od::value&) {
    if (!tiles_ok) return Status::failure(runs.failure);
    json.inherit_poison(runs.poison());
    return Status::success();
  });
  if (!read.ok()) return read;
  return json.finish();
}


}  // namespace korvel_package::internal
