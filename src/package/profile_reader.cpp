// Profile files: the read paths. A document is split into tiles by the outline
// scanner and its tiles decoded concurrently; the members around the tiles
// array are decoded once, as a copy with that array emptied. Whatever the
// path and the thread count, a faulty document gives the message of the first
// fault in file order, the one a whole-document read gives.
#include "korvel/package/profile_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "package/internal/file_input.h"
#include "package/internal/json_scanner.h"
#include "package/internal/profile_decoder.h"
#include "package/internal/strict_json.h"
#include "package/internal/strict_reader.h"

namespace korvel_package {
namespace {

using internal::InputPlace;
using internal::Poison;
using internal::StrictReader;
using internal::TileDecoder;
namespace od = internal::od;

constexpr std::size_t kProgressStride = std::size_t{64} << 20;
constexpr std::size_t kReleaseStride = std::size_t{32} << 20;
// Per thread: small enough that what read() brings is still in cache when it
// is parsed, large enough to hold several tiles.
constexpr std::size_t kWindowBytes = std::size_t{4} << 20;

unsigned thread_count(unsigned asked) {
  if (asked != 0) return asked;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

// A document that does not start with an object fails at once, before any of
// it is parsed (a file of zero bytes or binary data is not read through).
std::optional<Status> fails_at_start(std::string_view bytes, StrictReader& json) {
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
    shown = internal::show_token(bytes.substr(i, end - i));
  }
  json.path().clear();
  return json.fail("expected an object, got " + shown + " (at byte " + std::to_string(i) + ")");
}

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
        Status decoded = Status::failure("");
        try {
          decoded = internal::decode_tile_document(decoder, data + begin, end - begin, capacity - begin, place,
                                                   first + k, tiles[first + k]);
        } catch (const std::bad_alloc&) {
          decoder.json.path().clear();
          decoded = decoder.json.fail("out of memory");
        }
        outcomes_[k].poison = decoder.json.poison();
        if (!decoded.ok()) {
          outcomes_[k].failure = std::move(decoded.error);
          std::size_t seen = first_failed.load();
          while (k < seen && !first_failed.compare_exchange_weak(seen, k)) {
          }
        }
      }
    };
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads_, count)) - (count == 0 ? 0 : 1);
    while (decoders_.size() < helpers + 1) decoders_.emplace_back(source_);
    std::vector<std::thread> started;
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

  const Poison& poison() const { return poison_; }
  std::string failure;

 private:
  struct Outcome {
    std::string failure;  // empty when the tile was decoded
    Poison poison;        // a repaired byte the tile's read did not meet
  };

  // A tile decoded alone knows nothing of bytes repaired before it; when an
  // earlier tile left one unmet and this tile failed, it is decoded again
  // carrying it, as one read through the document would have.
  bool settle(char* data, std::size_t capacity, std::size_t offset,
              const std::vector<std::pair<std::size_t, std::size_t>>& elements, std::vector<TileProfile>& tiles,
              std::size_t first) {
    for (std::size_t k = 0; k < outcomes_.size(); ++k) {
      Outcome& outcome = outcomes_[k];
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
        failure = internal::decode_tile_document(decoder, data + begin, end - begin, capacity - begin, place,
                                                 first + k, tiles[first + k])
                      .error;
      }
      return false;
    }
    return true;
  }

  std::string_view source_;
  unsigned threads_;
  std::vector<TileDecoder> decoders_;
  std::vector<Outcome> outcomes_;
  Poison poison_;  // the first repaired byte no read has met yet
};

// The bytes around the tiles array, with the array emptied: "...[" + "]...".
struct OuterDocument {
  internal::PaddedBuffer bytes;
  InputPlace place;
  od::parser parser;
  od::document doc;

  // False when it does not parse as it is: the whole read then reports it.
  bool start(std::string_view head, std::string_view tail, std::size_t tail_offset) {
    if (!bytes.reserve(head.size() + tail.size() + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
    std::memcpy(bytes.data(), head.data(), head.size());
    std::memcpy(bytes.data() + head.size(), tail.data(), tail.size());
    bytes.size = head.size() + tail.size();
    bytes.zero_padding();
    place = {bytes.data(), bytes.size, 0, head.size(), tail_offset - head.size()};
    const simdjson::padded_string_view view(bytes.data(), bytes.size, bytes.capacity());
    return parser.iterate(view).get(doc) == simdjson::SUCCESS;
  }
};

// Decodes the outer document; its "tiles" member takes `tiles`, or fails with
// the tiles' failure there, after any fault that comes before it.
Status decode_outer(StrictReader& json, OuterDocument& outer, TileRuns& runs, bool tiles_ok,
                    std::vector<TileProfile>& tiles, ProfileReport& report) {
  json.set_input(outer.place);
  json.path().clear();
  Status read = internal::decode_report(json, outer.doc, report, [&](od::value&, std::vector<TileProfile>& out) {
    if (!tiles_ok) return Status::failure(runs.failure);
    out = std::move(tiles);
    json.inherit_poison(runs.poison());
    return Status::success();
  });
  if (!read.ok()) return read;
  return json.finish();
}

class Reader {
 public:
  Reader(std::string_view source, const ReadOptions& options)
      : source_(source), options_(options), threads_(thread_count(options.threads)) {}

  // Parses a document held in memory, tile by tile where its shape allows.
  Result<ProfileReport> run(internal::PaddedBuffer& buffer, bool by_tile = true);

  enum class Streamed { done, whole, failed };
  // Reads the file as it arrives, tile by tile; `whole` when its shape asks
  // for the whole read, which reports such faults.
  Streamed stream(int fd, std::size_t total, std::size_t window_bytes, ProfileReport& report);

  std::string error;

 private:
  Result<ProfileReport> run_whole(internal::PaddedBuffer& buffer);
  void progress(std::size_t done, std::size_t total) {
    if (options_.progress && (done >= next_progress_ || done == total)) {
      options_.progress(done, total);
      next_progress_ = done + kProgressStride;
    }
  }

  std::string_view source_;
  const ReadOptions& options_;
  unsigned threads_;
  std::size_t next_progress_ = kProgressStride;
};

Result<ProfileReport> Reader::run_whole(internal::PaddedBuffer& buffer) {
  TileDecoder decoder(source_);
  StrictReader& json = decoder.json;
  json.set_input({buffer.data(), buffer.size, 0});
  ProfileReport report;
  od::document doc;
  Status read = json.iterate(decoder.parser, buffer.data(), buffer.size, buffer.capacity(), doc);
  if (read.ok()) {
    read = internal::decode_report(json, doc, report, [&](od::value& value, std::vector<TileProfile>& out) {
      return json.read_elements(value, [&](od::value& element) {
        return internal::decode_tile(decoder, element, out.emplace_back());
      });
    });
  }
  if (read.ok()) read = json.finish();
  if (!read.ok()) return Result<ProfileReport>::failure(std::move(read.error));
  progress(buffer.size, buffer.size);
  return Result<ProfileReport>::success(std::move(report));
}

// Tiles are decoded in runs of about 64 MiB, so that progress can be told
// and the bytes read can be handed back to the system as the records grow.
Result<ProfileReport> Reader::run(internal::PaddedBuffer& buffer, bool by_tile) {
  StrictReader json(source_);
  json.set_input({buffer.data(), buffer.size, 0});
  try {
    if (auto failed = fails_at_start({buffer.data(), buffer.size}, json)) {
      return Result<ProfileReport>::failure(std::move(failed->error));
    }
    internal::ArrayMemberExtents extents;
    if (!by_tile || !internal::find_array_member({buffer.data(), buffer.size}, "tiles", extents)) {
      return run_whole(buffer);
    }
    OuterDocument outer;
    const std::string_view all(buffer.data(), buffer.size);
    if (!outer.start(all.substr(0, extents.open + 1), all.substr(extents.close), extents.close)) {
      return run_whole(buffer);
    }
    ProfileReport report;
    std::vector<TileProfile> tiles;
    tiles.reserve(extents.elements.size());
    TileRuns runs(source_, threads_);
    bool tiles_ok = true;
    std::vector<std::pair<std::size_t, std::size_t>> run_elements;
    std::size_t released = 0;
    for (std::size_t i = 0; i < extents.elements.size() && tiles_ok;) {
      run_elements.clear();
      const std::size_t run_begin = extents.elements[i].first;
      while (i < extents.elements.size() &&
             (run_elements.empty() || extents.elements[i].second - run_begin <= kProgressStride)) {
        run_elements.push_back(extents.elements[i++]);
      }
      tiles_ok = runs.run(buffer.data(), buffer.capacity(), 0, run_elements, tiles);
      const std::size_t done = run_elements.back().second;
      if (done < buffer.size) progress(done, buffer.size);
      // What is read is copied into the records: its memory can go.
      if (tiles_ok && done - released >= kReleaseStride) {
        buffer.release_front(done);
        released = done;
      }
    }
    Status read = decode_outer(json, outer, runs, tiles_ok, tiles, report);
    if (!read.ok()) return Result<ProfileReport>::failure(std::move(read.error));
    progress(buffer.size, buffer.size);
    return Result<ProfileReport>::success(std::move(report));
  } catch (const std::bad_alloc&) {
    json.path().clear();
    return Result<ProfileReport>::failure(json.fail("out of memory").error);
  }
}

// A regular file read front to back through one reused buffer: the bytes
// [offset(), offset() + size()) of the file, followed by zeroed padding.
class FileWindow {
 public:
  FileWindow(int fd, std::size_t total, std::size_t bytes) : fd_(fd), total_(total), bytes_(bytes < 64 ? 64 : bytes) {}

  char* data() const { return buffer_.data(); }
  std::size_t size() const { return buffer_.size; }
  std::size_t capacity() const { return buffer_.capacity(); }
  std::size_t offset() const { return offset_; }
  std::string_view view() const { return {buffer_.data(), buffer_.size}; }
  bool at_end() const { return ended_; }

  // Drops the bytes before `keep` and reads on. The window doubles when what
  // is kept fills more than half of it, so that a refill always brings enough
  // to make progress. False, with `error` set, when reading fails or the file
  // is not the size it had when opened.
  bool refill(std::size_t keep) {
    const std::size_t kept = buffer_.size - keep;
    if (kept != 0 && keep != 0) std::memmove(buffer_.data(), buffer_.data() + keep, kept);
    buffer_.size = kept;
    offset_ += keep;
    if (kept > bytes_ / 2 || buffer_.capacity() == 0) {
      if (kept > bytes_ / 2) bytes_ *= 2;
      if (!buffer_.reserve(bytes_ + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
    }
    while (buffer_.size < bytes_ && position_ < total_) {
      const std::size_t want = std::min(bytes_ - buffer_.size, total_ - position_);
      const ssize_t got = ::read(fd_, buffer_.data() + buffer_.size, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return failed(got);
      buffer_.size += static_cast<std::size_t>(got);
      position_ += static_cast<std::size_t>(got);
    }
    if (position_ == total_ && !ended_) {
      char extra = 0;
      ssize_t got = 0;
      do {
        got = ::read(fd_, &extra, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 0) return failed(got);
      ended_ = true;
    }
    std::memset(buffer_.data() + buffer_.size, 0, simdjson::SIMDJSON_PADDING);
    return true;
  }

  std::string error;

 private:
  bool failed(ssize_t got) {
    error = got < 0 ? "cannot read: " + std::string(std::strerror(errno)) : "the file changed while it was read";
    return false;
  }

  int fd_;
  std::size_t total_;
  std::size_t bytes_;
  internal::PaddedBuffer buffer_;
  std::size_t offset_ = 0;    // of the window's first byte in the file
  std::size_t position_ = 0;  // of the next byte to read
  bool ended_ = false;
};

// The tiles are found as the window brings them and decoded a window at a
// time; the bytes around the tiles array are kept and decoded last. After a
// failed tile the rest is only scanned: a fault of shape further on (which the
// whole read reports first) still sends the file to the whole read.
Reader::Streamed Reader::stream(int fd, std::size_t total, std::size_t window_bytes, ProfileReport& report) {
  FileWindow window(fd, total, window_bytes);
  StrictReader json(source_);
  try {
    if (!window.refill(0)) {
      error = std::string(source_) + ": " + window.error;
      return Streamed::failed;
    }
    if (auto failed = fails_at_start(window.view(), json)) {
      error = std::move(failed->error);
      return Streamed::failed;
    }
    std::size_t open = 0;
    for (;;) {
      const internal::Scan scan = internal::find_array_member_open(window.view(), "tiles", open);
      if (scan == internal::Scan::found) break;
      if (scan == internal::Scan::odd || window.at_end()) return Streamed::whole;
      if (!window.refill(0)) {
        error = std::string(source_) + ": " + window.error;
        return Streamed::failed;
      }
    }
    const std::string head(window.data(), open + 1);  // nothing was dropped yet

    std::vector<TileProfile> tiles;
    TileRuns runs(source_, threads_);
    bool tiles_ok = true;
    internal::ArrayElementScan scanner;
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    std::size_t at = open + 1;
    std::pair<std::size_t, std::size_t> element;
    bool closed = false;
    while (!closed) {
      const internal::Scan scan = scanner.next(window.view(), at, element, closed);
      if (scan == internal::Scan::odd) return Streamed::whole;
      if (scan == internal::Scan::found) {
        if (!closed && tiles_ok) elements.push_back(element);
        if (!closed) continue;
      }
      if (!elements.empty()) {
        tiles_ok = runs.run(window.data(), window.capacity(), window.offset(), elements, tiles);
        elements.clear();
        progress(window.offset() + at, total);
      }
      if (closed) break;
      if (window.at_end()) return Streamed::whole;
      if (!window.refill(at)) {
        error = std::string(source_) + ": " + window.error;
        return Streamed::failed;
      }
      at = 0;
    }

    const std::size_t tail_offset = window.offset() + element.first;
    std::string tail(window.data() + element.first, window.size() - element.first);
    while (!window.at_end()) {
      if (!window.refill(window.size())) {
        error = std::string(source_) + ": " + window.error;
        return Streamed::failed;
      }
      tail.append(window.data(), window.size());
    }
    OuterDocument outer;
    if (!outer.start(head, tail, tail_offset)) return Streamed::whole;
    // The same shape the split of a whole document accepts, tiles emptied.
    internal::ArrayMemberExtents emptied;
    if (!internal::find_array_member({outer.bytes.data(), outer.bytes.size}, "tiles", emptied) ||
        emptied.open != open || emptied.close != open + 1) {
      return Streamed::whole;
    }
    Status read = decode_outer(json, outer, runs, tiles_ok, tiles, report);
    if (!read.ok()) {
      error = std::move(read.error);
      return Streamed::failed;
    }
  } catch (const std::bad_alloc&) {
    json.path().clear();
    error = json.fail("out of memory").error;
    return Streamed::failed;
  }
  progress(total, total);
  return Streamed::done;
}

Result<ProfileReport> read_file(const std::string& path, std::size_t window_bytes, bool* streamed,
                                const ReadOptions& options) {
  if (streamed != nullptr) *streamed = false;
  internal::InputFile file;
  if (Status opened = internal::open_input(path, "profile", file); !opened.ok()) {
    return Result<ProfileReport>::failure(std::move(opened.error));
  }
  const std::string source = internal::source_of(path);
  if (file.regular && file.size != 0) {
    {
      Reader reader(source, options);
      ProfileReport report;
      switch (reader.stream(file.fd, file.size, window_bytes, report)) {
        case Reader::Streamed::done:
          if (streamed != nullptr) *streamed = true;
          return Result<ProfileReport>::success(std::move(report));
        case Reader::Streamed::failed:
          if (streamed != nullptr) *streamed = true;
          return Result<ProfileReport>::failure(std::move(reader.error));
        case Reader::Streamed::whole:
          break;
      }
    }
    if (::lseek(file.fd, 0, SEEK_SET) != 0) {
      return Result<ProfileReport>::failure(source + ": cannot read: " + std::strerror(errno));
    }
  }
  internal::PaddedBuffer buffer;
  if (Status read = internal::read_input(file, path, "profile", buffer, options.max_stream_bytes); !read.ok()) {
    return Result<ProfileReport>::failure(std::move(read.error));
  }
  return Reader(source, options).run(buffer);
}

Result<ProfileReport> parse_in_memory(std::string_view json, std::string_view source_name, const ReadOptions& options,
                                      bool by_tile) {
  internal::PaddedBuffer buffer;
  if (!internal::copy_to_buffer(json, buffer)) {
    return Result<ProfileReport>::failure(std::string(source_name) + ": not enough memory to read the document");
  }
  return Reader(source_name, options).run(buffer, by_tile);
}

}  // namespace

Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name, const ReadOptions& options) {
  return parse_in_memory(json, source_name, options, true);
}

Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name, const ReadProgress& progress) {
  ReadOptions options;
  options.progress = progress;
  return parse_in_memory(json, source_name, options, true);
}

Result<ProfileReport> internal::parse_profile_whole_document(std::string_view json, std::string_view source_name) {
  ReadOptions options;
  options.threads = 1;
  return parse_in_memory(json, source_name, options, false);
}

Result<ProfileReport> read_profile_file(const std::string& path, const ReadOptions& options) {
  return read_file(path, kWindowBytes * thread_count(options.threads), nullptr, options);
}

Result<ProfileReport> read_profile_file(const std::string& path, const ReadProgress& progress) {
  ReadOptions options;
  options.progress = progress;
  return read_profile_file(path, options);
}

Result<ProfileReport> internal::read_profile_file_windowed(const std::string& path, std::size_t window_bytes,
                                                           bool* streamed, const ReadOptions& options) {
  return read_file(path, window_bytes, streamed, options);
}

}  // namespace korvel_package
