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

bool TileRuns::run(char* data, std::size_t capacity, std::size_t offset,
                   const std::vector<std::pair<std::size_t, std::size_t>>& elements, std::vector<TileProfile>& tiles) {
  const std::size_t first = tiles.size();
  const std::size_t count = elements.size();
  tiles.resize(first + count);
  outcomes_.assign(count, Outcome{});
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{count};
  const auto work = [&](TileDecoder& decoder) {
    for (std::size_t k = next.fetch_add(1); k < count && k < first_failed.load(); k = next.fetch_add(1)) {
      const auto [begin, end] = elements[k];
      decoder.json.inherit_poison({});
      const InputPlace place{data + begin, end - begin, offset + begin};
      bool failed = false;
      try {
        Status decoded = decode_tile_document(decoder, data + begin, end - begin, capacity - begin, place,
                                              first + k, tiles[first + k]);
        if (decoder.json.poison().present) outcomes_[k].poison = decoder.json.poison();
        failed = !decoded.ok();
        if (failed) outcomes_[k].failure = std::move(decoded.error);
      } catch (const std::bad_alloc&) {
        // Its message is made in settle(): making it here could throw again,
        // out of the thread.
        outcomes_[k].out_of_memory = true;
        failed = true;
      }
      if (failed) {
        std::size_t seen = first_failed.load();
        while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {
        }
      }
    }
  };
  const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads_, count)) - (count == 0 ? 0 : 1);
  while (decoders_.size() < helpers + 1) decoders_.emplace_back(source_);
  std::vector<std::thread> started;
  started.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) {
    try {
      started.emplace_back(work, std::ref(decoders_[t + 1]));
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  work(decoders_[0]);
  for (std::thread& thread : started) thread.join();
  return settle(data, capacity, offset, elements, tiles, first);
}
bool TileRuns::settle(char* data, std::size_t capacity, std::size_t offset,
            const std::vector<std::pair<std::size_t, std::size_t>>& elements, std::vector<TileProfile>& tiles,
            std::size_t first) {
  for (std::size_t k = 0; k < outcomes_.size(); ++k) {
    Outcome& outcome = outcomes_[k];
    if (outcome.out_of_memory) {
      tiles.clear();  // what was read can go: the read has failed
      TileDecoder& decoder = decoders_[0];
      decoder.json.path().clear();
      failure = decoder.json.fail("out of memory").error;
      return false;
    }
    if (outcome.failure.empty()) {
      if (!poison_.present && outcome.poison.present) poison_ = std::move(outcome.poison);
      continue;
    }
    failure = std::move(outcome.failure);
    if (poison_.present) {
      TileDecoder& decoder = decoders_[0];
      decoder.json.inherit_poison(poison_);
      const auto [begin, end] = elements[k];
      const InputPlace place{data + begin, end - begin, offset + begin};
      tiles[first + k] = {};
      failure = decode_tile_document(decoder, data + begin, end - begin, capacity - begin, place,
                                               first + k, tiles[first + k])
                    .error;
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
// Decodes the outer document; its "tiles" member takes `tiles`, or fails with
// the tiles' failure there, after any fault that comes before it.
Status decode_outer(StrictReader& json, OuterDocument& outer, TileRuns& runs, bool tiles_ok,
                    std::vector<TileProfile>& tiles, ProfileReport& report) {
  json.set_input(outer.place);
  json.path().clear();
  Status read = decode_report(json, outer.doc, report, [&](od::value&, std::vector<TileProfile>& out) {
    if (!tiles_ok) return Status::failure(runs.failure);
    out = std::move(tiles);
    json.inherit_poison(runs.poison());
    return Status::success();
  });
  if (!read.ok()) return read;
  return json.finish();
}


}  // namespace korvel_package::internal
