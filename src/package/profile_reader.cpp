// Profile files: the read paths. A document is split into tiles by the outline
// scanner and its tiles decoded concurrently into columns, joined in file
// order; the members around the tiles array are decoded once, as a copy with
// that array emptied. Whatever the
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "package/internal/file_input.h"
#include "korvel/package/packed_profile.h"
#include "package/internal/json_scanner.h"
#include "package/internal/packed_reader.h"
#include "package/internal/profile_decoder.h"
#include "package/internal/strict_json.h"
#include "package/internal/strict_reader.h"
#include "package/internal/tile_runs.h"

namespace korvel_package {
namespace {

using internal::InputPlace;
using internal::Poison;
using internal::StrictReader;
using internal::TileDecoder;
using internal::TileRuns;
using internal::OuterDocument;
namespace od = internal::od;

constexpr std::size_t kProgressStride = std::size_t{64} << 20;
constexpr std::size_t kReleaseStride = std::size_t{32} << 20;
// Per thread and per buffer (a file is read through two): small enough that
// what read() brings is still in cache when it is parsed, and that the
// decoders' columns of a window (two sets of them) stay small beside the
// profile's, large enough to hold several tiles. 8 MiB measured no faster
// and took 40 MB more at its peak.
constexpr std::size_t kWindowBytes = std::size_t{2} << 20;

unsigned thread_count(unsigned asked) {
  if (asked != 0) return asked;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

class Reader {
 public:
  Reader(std::string_view source, const ReadOptions& options)
      : source_(source), options_(options), threads_(thread_count(options.threads)) {}

  // Parses a document held in memory, tile by tile where its shape allows.
  Result<ProfileColumns> run(internal::PaddedBuffer& buffer, bool by_tile = true);

  enum class Streamed { done, whole, failed };
  // Reads the file as it arrives, tile by tile; `whole` when its shape asks
  // for the whole read, which reports such faults.
  Streamed stream(int fd, std::size_t total, std::size_t window_bytes, ProfileColumns& columns);

  std::string error;

 private:
  // The whole-document read of `buffer` at `place`, skipping the first
  // `skipped` tiles (stand-ins for tiles already read).
  Result<ProfileColumns> run_whole(internal::PaddedBuffer& buffer, const InputPlace& place, std::size_t skipped = 0);
  Result<ProfileColumns> run_whole(internal::PaddedBuffer& buffer) {
    return run_whole(buffer, {buffer.data(), buffer.size, 0}, 0);
  }
  Streamed fail_past_tiles(std::string_view head, std::size_t tiles, std::string_view rest, std::size_t rest_offset);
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

Result<ProfileColumns> Reader::run_whole(internal::PaddedBuffer& buffer, const InputPlace& place,
                                         std::size_t skipped) {
  TileDecoder decoder(source_);
  StrictReader& json = decoder.json;
  json.set_input(place);
  std::size_t tile = 0;
  internal::ColumnJoiner joined;
  joined.expect_input(buffer.size);
  std::uint64_t clock_hz = 0;
  od::document doc;
  Status read = json.iterate(decoder.parser, buffer.data(), buffer.size, buffer.capacity(), doc);
  if (read.ok()) {
    read = internal::decode_report(json, doc, clock_hz, [&](od::value& value) {
      return json.read_elements(value, [&](od::value& element) {
        if (tile++ < skipped) return Status::success();
        Status decoded = internal::decode_tile(json, element, decoder.columns);
        if (decoded.ok()) {
          joined.append(decoder.columns);
          decoder.columns.clear();
        }
        return decoded;
      });
    });
  }
  if (read.ok()) read = json.finish();
  if (!read.ok()) return Result<ProfileColumns>::failure(std::move(read.error));
  progress(buffer.size, buffer.size);
  return Result<ProfileColumns>::success(joined.finish(clock_hz));
}

// Tiles are decoded in runs of about 64 MiB, so that progress can be told
// and the bytes read can be handed back to the system as the records grow.
Result<ProfileColumns> Reader::run(internal::PaddedBuffer& buffer, bool by_tile) {
  StrictReader json(source_);
  json.set_input({buffer.data(), buffer.size, 0});
  try {
    if (auto failed = fails_at_start({buffer.data(), buffer.size}, json)) {
      return Result<ProfileColumns>::failure(std::move(failed->error));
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
    internal::ColumnJoiner joined;
    joined.expect_input(buffer.size);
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
      const std::size_t done = run_elements.back().second;
      tiles_ok = runs.run(buffer.data(), 0, run_elements, joined);
      if (done < buffer.size) progress(done, buffer.size);
      // What is read is copied into the columns: its memory can go.
      if (tiles_ok && done - released >= kReleaseStride) {
        buffer.release_front(done);
        released = done;
      }
    }
    std::uint64_t clock_hz = 0;
    Status read = decode_outer(json, outer, runs, tiles_ok, clock_hz);
    if (!read.ok()) return Result<ProfileColumns>::failure(std::move(read.error));
    runs.flush();
    progress(buffer.size, buffer.size);
    return Result<ProfileColumns>::success(joined.finish(clock_hz));
  } catch (const std::bad_alloc&) {
    json.path().clear();
    return Result<ProfileColumns>::failure(json.fail("out of memory").error);
  } catch (const std::length_error& past_limit) {
    json.path().clear();
    return Result<ProfileColumns>::failure(json.fail(past_limit.what()).error);
  }
}

// A regular file read front to back through two reused buffers: the bytes
// [offset(), offset() + size()) of the file, followed by zeroed padding.
class FileWindow {
 public:
  FileWindow(int fd, std::size_t total, std::size_t bytes) : fd_(fd), total_(total), bytes_(bytes < 64 ? 64 : bytes) {}

  char* data() const { return buffer().data(); }
  std::size_t size() const { return buffer().size; }
  std::size_t offset() const { return offset_; }
  std::string_view view() const { return {data(), size()}; }
  bool at_end() const { return ended_; }

  std::string error;  // why a refill failed

  // Drops the bytes before `keep` and reads on. The window doubles when what
  // is kept fills more than half of it, so that a refill always brings enough
  // to make progress. False, with `error` set, when reading fails or the file
  // is not the size it had when opened.
  bool refill(std::size_t keep) {
    PaddedBuffer& into = buffers_[current_];
    const std::size_t kept = into.size - keep;
    if (kept != 0 && keep != 0) std::memmove(into.data(), into.data() + keep, kept);
    into.size = kept;
    return read_on(into, keep);
  }

  // The same, but the kept bytes are copied to the other buffer, which is
  // read into and becomes the window. The bytes of the window before stay as
  // they are until the next refill, for readers on other threads.
  bool refill_elsewhere(std::size_t keep) {
    const PaddedBuffer& from = buffers_[current_];
    PaddedBuffer& into = buffers_[1 - current_];
    const std::size_t kept = from.size - keep;
    into.size = 0;  // nothing of its own to keep
    if (!into.reserve(kept + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
    if (kept != 0) std::memcpy(into.data(), from.data() + keep, kept);
    into.size = kept;
    current_ = 1 - current_;
    return read_on(into, keep);
  }

 private:
  using PaddedBuffer = internal::PaddedBuffer;
  const PaddedBuffer& buffer() const { return buffers_[current_]; }

  // Reads on into `into`, which holds the kept bytes, after `dropped` bytes
  // of the window before were let go.
  bool read_on(PaddedBuffer& into, std::size_t dropped) {
    const std::size_t kept = into.size;
    offset_ += dropped;
    if (kept > bytes_ / 2 || into.capacity() < bytes_ + simdjson::SIMDJSON_PADDING) {
      if (kept > bytes_ / 2) bytes_ *= 2;
      if (!into.reserve(bytes_ + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
    }
    while (into.size < bytes_ && position_ < total_) {
      const std::size_t want = std::min(bytes_ - into.size, total_ - position_);
      const ssize_t got = ::read(fd_, into.data() + into.size, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return failed(got);
      into.size += static_cast<std::size_t>(got);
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
    std::memset(into.data() + into.size, 0, simdjson::SIMDJSON_PADDING);
    return true;
  }

  bool failed(ssize_t got) {
    error = got < 0 ? "cannot read: " + std::string(std::strerror(errno)) : "the file changed while it was read";
    return false;
  }

  int fd_;
  std::size_t total_;
  std::size_t bytes_;
  PaddedBuffer buffers_[2];
  int current_ = 0;
  std::size_t offset_ = 0;    // of the window's first byte in the file
  std::size_t position_ = 0;  // of the next byte to read
  bool ended_ = false;
};

// A document whose tiles array is still open at its end, or whose members
// after the array do not parse as they are, while every tile before read
// well: the whole read would fail past those tiles, and gives the same
// message when each of them is stood in for by a "{}" it skips. So only the
// bytes around them are held, not the file. The bytes from `rest_offset` on
// are `rest`; `head` runs up to the array's '['.
Reader::Streamed Reader::fail_past_tiles(std::string_view head, std::size_t tiles, std::string_view rest,
                                         std::size_t rest_offset) {
  internal::PaddedBuffer document;
  // "{},{},...,{}": objects, so that the document ends in the same
  // character as it would with the tiles.
  const std::size_t stand_ins = tiles == 0 ? 0 : 3 * tiles - 1;
  const std::size_t cut = head.size() + stand_ins;
  if (!document.reserve(cut + rest.size() + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
  char* out = document.data();
  std::memcpy(out, head.data(), head.size());
  for (std::size_t t = 0; t < stand_ins; ++t) out[head.size() + t] = "{},"[t % 3];
  if (!rest.empty()) std::memcpy(out + cut, rest.data(), rest.size());
  document.size = cut + rest.size();
  document.zero_padding();
  Result<ProfileColumns> read = run_whole(document, {document.data(), document.size, 0, cut, rest_offset - cut}, tiles);
  if (read.ok()) return Streamed::whole;  // not to be expected: the whole read settles it
  error = std::move(read.error);
  return Streamed::failed;
}

// The tiles are found as the window brings them and decoded a window at a
// time; the bytes around the tiles array are kept and decoded last. After a
// failed tile the rest is only scanned: a fault of shape further on (which the
// whole read reports first) still sends the file to the whole read.
Reader::Streamed Reader::stream(int fd, std::size_t total, std::size_t window_bytes, ProfileColumns& columns) {
  FileWindow window(fd, total, window_bytes);
  StrictReader json(source_);
  try {
    if (!window.refill(0)) {
      error = std::string(source_) + ": " + window.error;
      return Streamed::failed;
    }
    // A bad start is named by its first token: have all of it in the window.
    for (;;) {
      const std::string_view view = window.view();
      const std::size_t first = view.find_first_not_of(" \t\n\r");
      if (window.at_end() || (first != std::string_view::npos && (view[first] == '{' || view.size() - first > 64))) {
        break;
      }
      if (!window.refill(0)) {
        error = std::string(source_) + ": " + window.error;
        return Streamed::failed;
      }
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

    internal::ColumnJoiner joined;
    joined.expect_input(total);
    TileRuns runs(source_, threads_);
    bool tiles_ok = true;
    internal::ArrayElementScan scanner;
    std::vector<std::pair<std::size_t, std::size_t>> elements;
    std::size_t at = open + 1;
    std::pair<std::size_t, std::size_t> element;
    bool closed = false;
    // A window's tiles are decoded while the next window is read and
    // scanned; the run before is settled first, so faults keep file order.
    std::size_t run_end = 0;  // input offset just past the run in flight
    std::size_t tiles_read = 0;  // handed to runs
    const auto finish_run = [&] {
      tiles_ok = runs.finish();
      progress(run_end, total);
    };
    while (!closed) {
      const internal::Scan scan = scanner.next(window.view(), at, element, closed);
      if (scan == internal::Scan::odd) return Streamed::whole;
      if (scan == internal::Scan::found && !closed) {
        elements.push_back(element);
        continue;
      }
      if (runs.running()) finish_run();
      if (!elements.empty() && tiles_ok) {
        tiles_read += elements.size();
        runs.start(window.data(), window.offset(), elements, joined);
        run_end = window.offset() + at;
      }
      elements.clear();
      if (closed) break;
      if (window.at_end()) {
        // Cut short inside the tiles array.
        if (runs.running()) finish_run();
        if (!tiles_ok || runs.poison().present) return Streamed::whole;
        return fail_past_tiles(head, tiles_read, window.view().substr(at), window.offset() + at);
      }
      if (!window.refill_elsewhere(at)) {
        error = std::string(source_) + ": " + window.error;
        return Streamed::failed;
      }
      at = 0;
    }
    if (runs.running()) finish_run();

    const std::size_t tail_offset = window.offset() + element.first;
    std::string tail(window.data() + element.first, window.size() - element.first);
    while (!window.at_end()) {
      if (!window.refill(window.size())) {
        error = std::string(source_) + ": " + window.error;
        return Streamed::failed;
      }
      tail.append(window.data(), window.size());
    }
    // The same shape the split of a whole document accepts, tiles emptied;
    // else the whole read reports what follows the tiles.
    OuterDocument outer;
    internal::ArrayMemberExtents emptied;
    if (!outer.start(head, tail, tail_offset) ||
        !internal::find_array_member({outer.bytes.data(), outer.bytes.size}, "tiles", emptied) ||
        emptied.open != open || emptied.close != open + 1) {
      if (!tiles_ok || runs.poison().present) return Streamed::whole;
      return fail_past_tiles(head, tiles_read, tail, tail_offset);
    }
    std::uint64_t clock_hz = 0;
    Status read = decode_outer(json, outer, runs, tiles_ok, clock_hz);
    if (!read.ok()) {
      error = std::move(read.error);
      return Streamed::failed;
    }
    runs.flush();
    columns = joined.finish(clock_hz);
  } catch (const std::bad_alloc&) {
    json.path().clear();
    error = json.fail("out of memory").error;
    return Streamed::failed;
  } catch (const std::length_error& past_limit) {
    json.path().clear();
    error = json.fail(past_limit.what()).error;
    return Streamed::failed;
  }
  progress(total, total);
  return Streamed::done;
}

Result<ProfileColumns> read_file(const std::string& path, std::size_t window_bytes, bool* streamed,
                                 const ReadOptions& options) {
  if (streamed != nullptr) *streamed = false;
  internal::InputFile file;
  if (Status opened = internal::open_input(path, "profile", file); !opened.ok()) {
    return Result<ProfileColumns>::failure(std::move(opened.error));
  }
  const std::string source = internal::source_of(path);
  if (file.regular && file.size != 0) {
    char head[kPackedMagic.size()] = {};
    if (::pread(file.fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        looks_packed({head, sizeof head})) {
      return internal::read_packed_profile(file.fd, file.size, source);
    }
    {
      Reader reader(source, options);
      ProfileColumns columns;
      switch (reader.stream(file.fd, file.size, window_bytes, columns)) {
        case Reader::Streamed::done:
          if (streamed != nullptr) *streamed = true;
          return Result<ProfileColumns>::success(std::move(columns));
        case Reader::Streamed::failed:
          if (streamed != nullptr) *streamed = true;
          return Result<ProfileColumns>::failure(std::move(reader.error));
        case Reader::Streamed::whole:
          break;
      }
    }
    if (::lseek(file.fd, 0, SEEK_SET) != 0) {
      return Result<ProfileColumns>::failure(source + ": cannot read: " + std::strerror(errno));
    }
  }
  internal::PaddedBuffer buffer;
  if (Status read = internal::read_input(file, path, "profile", buffer, options.max_stream_bytes); !read.ok()) {
    return Result<ProfileColumns>::failure(std::move(read.error));
  }
  if (looks_packed({buffer.data(), buffer.size})) {
    return internal::parse_packed_bytes({buffer.data(), buffer.size}, source);
  }
  return Reader(source, options).run(buffer);
}

Result<ProfileColumns> parse_in_memory(std::string_view json, std::string_view source_name, const ReadOptions& options,
                                       bool by_tile) {
  if (looks_packed(json)) return internal::parse_packed_bytes(json, source_name);
  internal::PaddedBuffer buffer;
  if (!internal::copy_to_buffer(json, buffer)) {
    return Result<ProfileColumns>::failure(std::string(source_name) + ": not enough memory to read the document");
  }
  return Reader(source_name, options).run(buffer, by_tile);
}

// The records API reads columns and turns them into records: one reader.
Result<ProfileReport> records_of(Result<ProfileColumns> read) {
  if (!read.ok()) return Result<ProfileReport>::failure(std::move(read.error));
  try {
    ProfileReport report = to_records(*read.value);
    return Result<ProfileReport>::success(std::move(report));
  } catch (const std::bad_alloc&) {
    return Result<ProfileReport>::failure("out of memory");
  }
}

}  // namespace

Result<ProfileColumns> parse_profile_columns(std::string_view json, std::string_view source_name,
                                             const ReadOptions& options) {
  return parse_in_memory(json, source_name, options, true);
}

Result<ProfileColumns> read_profile_columns(const std::string& path, const ReadOptions& options) {
  // A window and its padding fill whole 2 MiB pages, which are touched whole.
  return read_file(path, kWindowBytes * thread_count(options.threads) - simdjson::SIMDJSON_PADDING, nullptr, options);
}

Result<ProfileColumns> read_profile_columns(const std::string& path, const ReadProgress& progress) {
  ReadOptions options;
  options.progress = progress;
  return read_profile_columns(path, options);
}

Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name, const ReadOptions& options) {
  return records_of(parse_profile_columns(json, source_name, options));
}

Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name, const ReadProgress& progress) {
  ReadOptions options;
  options.progress = progress;
  return parse_profile(json, source_name, options);
}

Result<ProfileReport> read_profile_file(const std::string& path, const ReadOptions& options) {
  return records_of(read_profile_columns(path, options));
}

Result<ProfileReport> read_profile_file(const std::string& path, const ReadProgress& progress) {
  ReadOptions options;
  options.progress = progress;
  return read_profile_file(path, options);
}

Result<ProfileColumns> internal::parse_profile_columns_whole_document(std::string_view json,
                                                                      std::string_view source_name) {
  ReadOptions options;
  options.threads = 1;
  return parse_in_memory(json, source_name, options, false);
}

Result<ProfileReport> internal::parse_profile_whole_document(std::string_view json, std::string_view source_name) {
  return records_of(parse_profile_columns_whole_document(json, source_name));
}

Result<ProfileColumns> internal::read_profile_columns_windowed(const std::string& path, std::size_t window_bytes,
                                                               bool* streamed, const ReadOptions& options) {
  return read_file(path, window_bytes, streamed, options);
}

Result<ProfileReport> internal::read_profile_file_windowed(const std::string& path, std::size_t window_bytes,
                                                           bool* streamed, const ReadOptions& options) {
  return records_of(read_file(path, window_bytes, streamed, options));
}

}  // namespace korvel_package
