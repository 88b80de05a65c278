// Profile files: a strict on-demand reader and a streaming writer.
#include "korvel/package/profile_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "korvel/package/words.h"
#include "package/internal/strict_json.h"

namespace korvel_package {
namespace {

using internal::bit;
using internal::MemberNames;
namespace od = internal::od;

constexpr std::size_t kProgressStride = std::size_t{64} << 20;
constexpr std::size_t kReleaseStride = std::size_t{32} << 20;
// Small enough that what read() brings is still in cache when it is parsed.
constexpr std::size_t kWindowBytes = std::size_t{4} << 20;

// Member tables: each name's position is the member index that the matching read_* lambda switches
// on and the bit its required mask uses, so reordering a table means changing that switch and mask
// with it.
constexpr MemberNames<3> kReportMembers{"version", "clock_hz", "tiles"};
constexpr MemberNames<2> kTileMembers{"physical_tile", "samples"};
constexpr MemberNames<3> kSampleMembers{"start_cycle", "end_cycle", "step"};
constexpr MemberNames<9> kStepMembers{"kind",          "local_index", "phase",
                                      "epoch",         "operation",   "kernel",
                                      "metadata",      "exchange_activities",
                                      "exchange_event_cycles"};
constexpr MemberNames<2> kMetadataMembers{"name", "value"};
constexpr MemberNames<3> kActivityMembers{"kind", "start_cycle", "end_cycle"};

// A regular file read front to back through one reused buffer: the bytes
// [offset(), offset() + size()) of the file, followed by zeroed padding.
class FileWindow {
 public:
  // Windows under 64 bytes are raised to 64; a request of 10 gives 64. No buffer is reserved and
  // nothing is read until the first refill(0), which must come before data() or view() are used.
  FileWindow(int fd, std::size_t total, std::size_t bytes) : fd_(fd), total_(total), bytes_(bytes < 64 ? 64 : bytes) {}

  char* data() const { return buffer_.data(); }
  std::size_t size() const { return buffer_.size; }
  std::size_t capacity() const { return buffer_.capacity(); }
  std::size_t offset() const { return offset_; }
  std::string_view view() const { return {buffer_.data(), buffer_.size}; }
  // Becomes true only once the whole size given at opening is in and a one-byte probe read past it
  // has returned end of file.
  bool at_end() const { return ended_; }

  // Drops the bytes before `keep` and reads on. The window doubles when what
  // is kept fills more than half of it, so that a refill always brings enough
  // to make progress. False, with `error` set, when reading fails or the file
  // is not the size it had when opened.
  bool refill(std::size_t keep) {
    // Precondition: keep <= size(). With 100 bytes held and keep 30, the last 70 bytes move to the
    // front and offset_ rises by 30, so window offsets stay relative to offset().
    const std::size_t kept = buffer_.size - keep;
    if (kept != 0 && keep != 0) std::memmove(buffer_.data(), buffer_.data() + keep, kept);
    buffer_.size = kept;
    offset_ += keep;
    // The first call reserves because capacity is 0. Later, with bytes_ at 4 MiB and 3 MiB kept,
    // bytes_ doubles to 8 MiB before reading on. A failed reserve throws bad_alloc, which the
    // callers catch.
    if (kept > bytes_ / 2 || buffer_.capacity() == 0) {
      if (kept > bytes_ / 2) bytes_ *= 2;
      if (!buffer_.reserve(bytes_ + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
    }
    // Short reads are looped over and EINTR is retried. A read of 0 bytes before total_ means the
    // file shrank, and failed() reports a changed file.
    while (buffer_.size < bytes_ && position_ < total_) {
      const std::size_t want = std::min(bytes_ - buffer_.size, total_ - position_);
      const ssize_t got = ::read(fd_, buffer_.data() + buffer_.size, want);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return failed(got);
      buffer_.size += static_cast<std::size_t>(got);
      position_ += static_cast<std::size_t>(got);
    }
    // Once total_ bytes are in, a one-byte read must find end of file; any byte means the file
    // grew since it was opened. The probe runs once, guarded by ended_.
    if (position_ == total_ && !ended_) {
      char extra = 0;
      ssize_t got = 0;
      do {
        got = ::read(fd_, &extra, 1);
      } while (got < 0 && errno == EINTR);
      if (got != 0) return failed(got);
      ended_ = true;
    }
    // The zeroed bytes after the data are the padding simdjson needs; the reserve above always
    // adds SIMDJSON_PADDING beyond bytes_.
    std::memset(buffer_.data() + buffer_.size, 0, simdjson::SIMDJSON_PADDING);
    return true;
  }

  std::string error;

 private:
  // A negative result carries errno's text; 0 (early end) or a positive count (bytes past the
  // opening size) both mean the file changed.
  bool failed(ssize_t got) {
    error = got < 0 ? "cannot read: " + std::string(std::strerror(errno)) : "the file changed while it was read";
    return false;
  }

  int fd_;
  // The size at opening: reading never goes past it, and the end probe checks it still holds.
  std::size_t total_;
  // The target fill of the window, doubled by refill when kept bytes crowd it.
  std::size_t bytes_;
  internal::PaddedBuffer buffer_;
  std::size_t offset_ = 0;    // of the window's first byte in the file
  std::size_t position_ = 0;  // of the next byte to read
  bool ended_ = false;
};

// Reads a profile document into a ProfileReport through StrictReader's checks, either whole, split
// tile by tile from a buffer, or streamed from a FileWindow.
class Reader : public internal::StrictReader {
 public:
  // progress_ stays null when no callback is set, so report_progress is skipped. Otherwise it
  // points at the caller's object, which must outlive the Reader.
  Reader(std::string_view source, const ReadProgress& progress)
      : StrictReader(source), progress_(progress ? &progress : nullptr) {}

  // Parses the document tile by tile where its shape allows, else whole.
  Result<ProfileReport> run(internal::PaddedBuffer& buffer, bool by_tile = true);

  // done: the report is filled. whole: the caller must read the file from its start with run().
  // failed: the error is in the window's `error` or in the reader.
  enum class Streamed { done, whole, failed };
  // Reads the file as it arrives, tile by tile; `whole` when it is better
  // read whole, which reports its faults the way the other reads do.
  Streamed stream(FileWindow& window, ProfileReport& report);
  // Used only by stream(); run() sets total_size_ from its buffer.
  void set_total_size(std::size_t bytes) { total_size_ = bytes; }

 private:
  // Reads the top-level object; read_tiles(value, tiles) reads the "tiles"
  // member, which may be an emptied stand-in for tiles read apart.
  template <typename ReadTiles>
  bool read_report(od::document& doc, ProfileReport& report, ReadTiles&& read_tiles);
  // Appends one record per element and fills it in place.
  bool read_all_tiles(od::value& value, std::vector<TileProfile>& out) {
    return read_elements(value, [&](od::value& element) {
      out.emplace_back();
      return read_tile(element, out.back());
    });
  }
  bool read_tiles(internal::PaddedBuffer& buffer, const internal::ArrayMemberExtents& tiles,
                  std::vector<TileProfile>& out);
  bool read_tile(od::value& value, TileProfile& tile);
  bool read_sample(od::value& value, CycleSample& sample);
  bool read_step(od::value& value, ProfileStep& step);
  bool read_metadata(od::value& value, ProfileMetadata& entry);
  bool read_activity(od::value& value, ProfileExchangeActivity& activity);

  // Reads a list through a reused scratch vector so that the owned list gets
  // one allocation of exactly the right size.
  template <typename T, typename ReadOne>
  bool read_list(od::value& value, std::vector<T>& scratch, std::vector<T>& out, ReadOne&& read_one) {
    // Each nesting level has its own scratch vector. Samples use sample_scratch_, while the
    // metadata and activities read inside each sample's step use theirs, so an inner list never
    // clears the scratch an outer list is still filling.
    scratch.clear();
    const bool ok = read_elements(value, [&](od::value& element) {
      scratch.emplace_back();
      // read_one is a pointer to a Reader member function, called on this reader.
      return (this->*read_one)(element, scratch.back());
    });
    // On failure `out` is left untouched; the partly filled scratch is cleared on the next call.
    if (!ok) return false;
    out.reserve(scratch.size());
    // The scratch keeps its capacity for the next list; its moved-from elements are cleared then.
    out.assign(std::make_move_iterator(scratch.begin()), std::make_move_iterator(scratch.end()));
    return true;
  }

  // Called for each sample. With progress_origin_ at file offset 8 MiB and a sample 60 MiB into
  // the window, done is 68 MiB; that passes 64 MiB, so the callback runs and the next report waits
  // until 132 MiB.
  void report_progress(const char* position) {
    // `position` must lie in the input that begins at progress_origin_.
    const std::size_t done = static_cast<std::size_t>(position - progress_origin_) + progress_offset_;
    if (done >= next_progress_) {
      (*progress_)(done, total_size_);
      next_progress_ = done + kProgressStride;
    }
  }

  const ReadProgress* progress_;
  std::size_t next_progress_ = kProgressStride;
  // Reset for each window when streaming, so done is counted in file offsets.
  const char* progress_origin_ = nullptr;  // stands at input offset progress_offset_
  std::size_t progress_offset_ = 0;
  std::size_t total_size_ = 0;  // of the whole input

  // Reused scratch for read_list, one per kind of list, so that nested lists do not share one.
  std::vector<CycleSample> sample_scratch_;
  std::vector<ProfileMetadata> metadata_scratch_;
  std::vector<ProfileExchangeActivity> activity_scratch_;
};

template <typename ReadTiles>
bool Reader::read_report(od::document& doc, ProfileReport& report, ReadTiles&& read_tiles) {
  // Bits 1 and 2 make clock_hz and tiles required; version (bit 0) may be absent.
  return read_root_object(doc, [&](od::object& object) {
    constexpr std::uint32_t required = bit(1) | bit(2);
    return read_members(object, kReportMembers, required, [&](std::size_t member, od::value& value) {
      switch (member) {
        case 0: {
          // The exact token "1" passes at once. Any other value is read as an unsigned integer
          // only to build the message, so 2 gives "unsupported version 2, expected 1", and a
          // non-integer fails inside read_unsigned with "the integer 1" as what was expected.
          const std::string_view token = token_of(value);
          if (token == "1") return true;
          std::uint64_t version = 0;
          if (!read_unsigned(value, UINT64_MAX, "the integer 1", version)) return false;
          return fail("unsupported version " + std::to_string(version) + ", expected 1");
        }
        case 1:
          return read_u64(value, report.clock_hz);
        default:
          // The tiles member is read at its place in document order, so faults before and after it
          // are met in the same order whichever read_tiles is passed.
          return read_tiles(value, report.tiles);
      }
    });
  });
}

// Each tile is a document of its own, parsed in place with one parser: its
// index then spans one tile rather than the whole input, and stays in cache.
bool Reader::read_tiles(internal::PaddedBuffer& buffer, const internal::ArrayMemberExtents& tiles,
                        std::vector<TileProfile>& out) {
  // One parser is sized once for the largest tile and reused, so parsing a tile never grows it.
  od::parser parser;
  if (tiles.largest != 0) {
    if (auto error = parser.allocate(tiles.largest)) {
      // Clearing the path keeps the allocation failure from being tied to a member.
      path_.clear();
      return fail(internal::describe_error(error));
    }
  }
  out.reserve(tiles.elements.size());
  // doc_ is pointed at each tile's document while it is read and then set back to the outer
  // document that the caller resumes reading.
  od::document* const outer = doc_;
  std::size_t released = 0;
  // Adds an index to the path, updated per tile, so faults name the tile they are in.
  path_.push_index(0);
  for (std::size_t i = 0; i < tiles.elements.size(); ++i) {
    path_.set_index(i);
    const auto [begin, end] = tiles.elements[i];
    od::document doc;
    // Each tile is parsed in place. The bytes after it, up to the buffer's capacity, serve as its
    // padding, so no tile is copied.
    if (!iterate(parser, buffer.data() + begin, end - begin, buffer.capacity() - begin, doc)) return false;
    doc_ = &doc;
    od::value root;
    if (auto error = doc.get_value().get(root)) return fail_json(error);
    out.emplace_back();
    if (!read_tile(root, out.back())) return false;
    doc_ = outer;
    // What is read is copied into the records: its memory can go.
    if (end - released >= kReleaseStride) {
      buffer.release_front(end);
      released = end;
    }
  }
  path_.pop();
  return true;
}

bool Reader::read_tile(od::value& value, TileProfile& tile) {
  od::object object;
  if (!open_object(value, object)) return false;
  // Both members are required.
  return read_members(object, kTileMembers, bit(0) | bit(1), [&](std::size_t member, od::value& field) {
    if (member == 0) return read_u32(field, tile.physical_tile);
    return read_list(field, sample_scratch_, tile.samples, &Reader::read_sample);
  });
}

bool Reader::read_sample(od::value& value, CycleSample& sample) {
  // The raw token's address places the sample in the input for progress.
  if (progress_ != nullptr) report_progress(value.raw_json_token().data());
  od::object object;
  if (!open_object(value, object)) return false;
  // All three members are required.
  return read_members(object, kSampleMembers, bit(0) | bit(1) | bit(2), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0:
        return read_u32(field, sample.start_cycle);
      case 1:
        return read_u32(field, sample.end_cycle);
      default:
        return read_step(field, sample.step);
    }
  });
}

bool Reader::read_step(od::value& value, ProfileStep& step) {
  od::object object;
  if (!open_object(value, object)) return false;
  // Only kind is required; the other members keep ProfileStep's values when absent, matching
  // write_step, which leaves out zero and empty ones.
  return read_members(object, kStepMembers, bit(0), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0: {
        std::string_view word;
        if (!read_text(field, word)) return false;
        const auto kind = parse_step_kind(word);
        // The message lists every accepted step-kind word.
        if (!kind) return fail_type(internal::one_of(kStepKindWords.data(), kStepKindWords.size()), token_of(field));
        step.kind = *kind;
        return true;
      }
      case 1:
        return read_u32(field, step.local_index);
      case 2:
        return read_u32(field, step.phase);
      case 3:
        return read_u32(field, step.epoch);
      case 4:
        return read_string(field, step.operation);
      case 5:
        return read_string(field, step.kernel);
      case 6:
        return read_list(field, metadata_scratch_, step.metadata, &Reader::read_metadata);
      case 7:
        return read_list(field, activity_scratch_, step.exchange_activities, &Reader::read_activity);
      default:
        return read_u32(field, step.exchange_event_cycles);
    }
  });
}

bool Reader::read_metadata(od::value& value, ProfileMetadata& entry) {
  od::object object;
  if (!open_object(value, object)) return false;
  return read_members(object, kMetadataMembers, bit(0) | bit(1), [&](std::size_t member, od::value& field) {
    // Member 0 fills the name, member 1 the value.
    return read_string(field, member == 0 ? entry.name : entry.value);
  });
}

bool Reader::read_activity(od::value& value, ProfileExchangeActivity& activity) {
  od::object object;
  if (!open_object(value, object)) return false;
  return read_members(object, kActivityMembers, bit(0) | bit(1) | bit(2), [&](std::size_t member, od::value& field) {
    switch (member) {
      case 0: {
        std::string_view word;
        if (!read_text(field, word)) return false;
        const auto kind = parse_exchange_activity_kind(word);
        if (!kind) {
          return fail_type("\"" + std::string(kExchangeActivityKindWords[0]) + "\" or \"" +
                               std::string(kExchangeActivityKindWords[1]) + "\"",
                           token_of(field));
        }
        activity.kind = *kind;
        return true;
      }
      case 1:
        return read_u32(field, activity.start_cycle);
      default:
        return read_u32(field, activity.end_cycle);
    }
  });
}

// Parsed whole, the document needs an index about as large as itself; tile by
// tile, the index spans one tile. The members around the tiles array are read
// from a copy with that array emptied, in document order as before. Shapes
// the split does not expect are parsed whole, which reports their faults.
Result<ProfileReport> Reader::run(internal::PaddedBuffer& buffer, bool by_tile) {
  // Every read path comes here, so each names a file that is no JSON text alike.
  if (auto what = internal::describe_non_json_start({buffer.data(), std::min<std::size_t>(buffer.size, 64)})) {
    // Only the first 64 bytes are inspected, and the message is prefixed with the source name.
    return Result<ProfileReport>::failure(std::string(source_) + ": " + *what);
  }
  // Faults are located in this buffer until the split below sets a copy.
  set_input(buffer.data(), buffer.size);
  progress_origin_ = buffer.data();
  total_size_ = buffer.size;
  ProfileReport report;
  // Catches bad_alloc from the reserves, parsers and vectors below and turns it into an error.
  try {
    internal::ArrayMemberExtents tiles;
    internal::PaddedBuffer outer;
    od::parser outer_parser;
    od::document outer_doc;
    bool ok = false;
    // The split needs a size simdjson accepts, a tiles array found by the outline scan, and room
    // for the outer copy. With '[' at 40 and ']' at 900 in 1000 bytes, the copy is 1000 - 859 =
    // 141 bytes.
    if (by_tile && buffer.size <= simdjson::SIMDJSON_MAXSIZE_BYTES &&
        internal::find_array_member(std::string_view(buffer.data(), buffer.size), "tiles", tiles) &&
        outer.reserve(buffer.size - (tiles.close - tiles.open - 1) + simdjson::SIMDJSON_PADDING)) {
      // The copy keeps everything up to and including '[' and everything from ']' on.
      const std::size_t cut = tiles.open + 1;
      std::memcpy(outer.data(), buffer.data(), cut);
      std::memcpy(outer.data() + cut, buffer.data() + tiles.close, buffer.size - tiles.close);
      outer.size = buffer.size - (tiles.close - cut);
      outer.zero_padding();
      const simdjson::padded_string_view view(outer.data(), outer.size, outer.capacity());
      // When the outer copy does not parse, the whole read runs instead and reports the fault.
      by_tile = outer_parser.iterate(view).get(outer_doc) == simdjson::SUCCESS;
      if (by_tile) {
        // Gives the reader the copy together with the cut position and the length removed there.
        set_copy(outer.data(), outer.size, cut, tiles.close - cut);
        // The emptied value is ignored; the tiles are read from the original buffer at the extents
        // found by the scan.
        ok = read_report(outer_doc, report, [&](od::value&, std::vector<TileProfile>& out) {
          return read_tiles(buffer, tiles, out);
        });
      }
    } else {
      by_tile = false;
    }
    if (!by_tile) {
      od::parser parser;
      od::document doc;
      ok = iterate(parser, buffer.data(), buffer.size, buffer.capacity(), doc) &&
           read_report(doc, report, [&](od::value& value, std::vector<TileProfile>& out) {
             return read_all_tiles(value, out);
           });
    }
    // finish() runs only after a successful read; any failure becomes the reader's recorded error.
    if (!ok || !finish()) return Result<ProfileReport>::failure(take_error());
  } catch (const std::bad_alloc&) {
    // The path is cleared so that out-of-memory is not tied to a member.
    path_.clear();
    (void)fail("out of memory");
    return Result<ProfileReport>::failure(take_error());
  }
  // The final call reports total_ as both done and total.
  if (progress_ != nullptr) (*progress_)(total_, total_);
  return Result<ProfileReport>::success(std::move(report));
}

// The tiles are found and parsed as the window brings them, and their bytes
// dropped; the bytes around the tiles array are kept and read last, as one
// document with that array emptied. Every fault sends the file to the whole
// read, so that its message is the one that read gives.
Reader::Streamed Reader::stream(FileWindow& window, ProfileReport& report) {
  try {
    // refill(0) keeps every byte, so the window starts at file offset 0 and doubles until the
    // tiles opener is found, the shape is odd, or the file ends.
    std::size_t open = 0;
    for (;;) {
      const internal::Scan scan = internal::find_array_member_open(window.view(), "tiles", open);
      if (scan == internal::Scan::found) break;
      if (scan == internal::Scan::odd || window.at_end()) return Streamed::whole;
      if (!window.refill(0)) return Streamed::failed;
    }
    // `open` is both a window index and a file offset, since the window still starts at 0.
    const std::string head(window.data(), open + 1);  // nothing was dropped yet

    std::vector<TileProfile> tiles;
    od::parser parser;
    internal::ArrayElementScan elements;
    // Scanning starts just past '['.
    std::size_t at = open + 1;
    std::pair<std::size_t, std::size_t> element;
    bool closed = false;
    while (!closed) {
      const internal::Scan scan = elements.next(window.view(), at, element, closed);
      if (scan == internal::Scan::odd) return Streamed::whole;
      // The window drops the bytes before `at`, keeping a partial element, and offsets restart at
      // 0 in the new window.
      if (scan == internal::Scan::needs_more) {
        if (window.at_end()) return Streamed::whole;
        if (!window.refill(at)) return Streamed::failed;
        at = 0;
        continue;
      }
      if (closed) break;
      // The window's data and offset change with refills, so input and progress origin are set
      // again before each tile.
      set_input(window.data(), window.size());
      progress_origin_ = window.data();
      progress_offset_ = window.offset();
      const auto [begin, end] = element;
      od::document doc;
      // Any fault in a tile sends the file to the whole read, so its message is the whole read's.
      if (!iterate(parser, window.data() + begin, end - begin, window.capacity() - begin, doc)) return Streamed::whole;
      doc_ = &doc;
      od::value root;
      if (doc.get_value().get(root) != simdjson::SUCCESS) return Streamed::whole;
      tiles.emplace_back();
      // A set poison_ also sends the file to the whole read.
      if (!read_tile(root, tiles.back()) || poison_ != nullptr) return Streamed::whole;
    }

    // The tail starts at element.first; the check below accepts it only if the tail begins with
    // the array's ']'.
    std::string tail(window.data() + element.first, window.size() - element.first);
    // refill(size()) drops the whole window each time, and the rest of the file is appended to the
    // tail.
    while (!window.at_end()) {
      if (!window.refill(window.size())) return Streamed::failed;
      tail.append(window.data(), window.size());
    }
    internal::PaddedBuffer outer;
    if (!outer.reserve(head.size() + tail.size() + simdjson::SIMDJSON_PADDING)) throw std::bad_alloc();
    std::memcpy(outer.data(), head.data(), head.size());
    std::memcpy(outer.data() + head.size(), tail.data(), tail.size());
    outer.size = head.size() + tail.size();
    outer.zero_padding();
    // The same shape the split of a whole document accepts, tiles emptied.
    internal::ArrayMemberExtents emptied;
    // The copy must show an empty array at the same '[' position, with ']' right after it.
    if (!internal::find_array_member({outer.data(), outer.size}, "tiles", emptied) || emptied.open != open ||
        emptied.close != open + 1) {
      return Streamed::whole;
    }
    // Faults in the outer members are now located in the head-and-tail copy.
    set_input(outer.data(), outer.size);
    od::parser outer_parser;
    od::document outer_doc;
    const simdjson::padded_string_view view(outer.data(), outer.size, outer.capacity());
    if (outer_parser.iterate(view).get(outer_doc) != simdjson::SUCCESS) return Streamed::whole;
    // The tiles read during streaming are moved in when the tiles member is reached.
    const bool ok = read_report(outer_doc, report, [&](od::value&, std::vector<TileProfile>& out) {
      out = std::move(tiles);
      return true;
    });
    if (!ok || !finish()) return Streamed::whole;
  } catch (const std::bad_alloc&) {
    path_.clear();
    (void)fail("out of memory");
    return Streamed::failed;
  }
  // Reports completion against the file's size.
  if (progress_ != nullptr) (*progress_)(total_size_, total_size_);
  return Streamed::done;
}

Result<ProfileReport> read_file(const std::string& path, std::size_t window_bytes, bool* streamed,
                                const ReadProgress& progress) {
  // `streamed` is set only when the streamed read succeeds.
  if (streamed != nullptr) *streamed = false;
  internal::InputFile file;
  if (Status opened = internal::open_input(path, "profile", file); !opened.ok()) {
    return Result<ProfileReport>::failure(std::move(opened.error));
  }
  const std::string source = internal::source_of(path);
  // Streaming is tried only for regular, non-empty files within simdjson's size limit; anything
  // else is read whole.
  if (file.regular && file.size != 0 && file.size <= simdjson::SIMDJSON_MAXSIZE_BYTES) {
    {
      // The scope ends the reader and window before the descriptor is rewound.
      Reader reader(source, progress);
      FileWindow window(file.fd, file.size, window_bytes);
      ProfileReport report;
      reader.set_total_size(file.size);
      switch (reader.stream(window, report)) {
        case Reader::Streamed::done:
          if (streamed != nullptr) *streamed = true;
          return Result<ProfileReport>::success(std::move(report));
        case Reader::Streamed::failed:
          // A read fault is reported with the window's message; otherwise the reader's error, such
          // as out of memory, is used.
          if (!window.error.empty()) return Result<ProfileReport>::failure(source + ": " + window.error);
          return Result<ProfileReport>::failure(reader.take_error());
        case Reader::Streamed::whole:
          break;
      }
    }
    // Streaming has moved the file position, so the whole read must start again from offset 0.
    if (::lseek(file.fd, 0, SEEK_SET) != 0) {
      return Result<ProfileReport>::failure(source + ": cannot read: " + std::strerror(errno));
    }
  }
  internal::PaddedBuffer buffer;
  if (Status read = internal::read_input(file, path, "profile", buffer); !read.ok()) {
    return Result<ProfileReport>::failure(std::move(read.error));
  }
  // The whole read still splits by tile when the shape allows.
  return Reader(source, progress).run(buffer);
}

}  // namespace

// The text is copied into a padded buffer because the parser needs padding after the input.
Result<ProfileReport> parse_profile(std::string_view json, std::string_view source_name, const ReadProgress& progress) {
  internal::PaddedBuffer buffer;
  if (!internal::copy_to_buffer(json, buffer)) {
    return Result<ProfileReport>::failure(std::string(source_name) + ": not enough memory to read the document");
  }
  return Reader(source_name, progress).run(buffer);
}

// Forces the whole-document read with no progress, for comparing against the split read.
Result<ProfileReport> internal::parse_profile_whole_document(std::string_view json, std::string_view source_name) {
  internal::PaddedBuffer buffer;
  if (!internal::copy_to_buffer(json, buffer)) {
    return Result<ProfileReport>::failure(std::string(source_name) + ": not enough memory to read the document");
  }
  return Reader(source_name, {}).run(buffer, false);
}

// Uses the default window of 4 MiB and does not report whether streaming was used.
Result<ProfileReport> read_profile_file(const std::string& path, const ReadProgress& progress) {
  return read_file(path, kWindowBytes, nullptr, progress);
}

Result<ProfileReport> internal::read_profile_file_windowed(const std::string& path, std::size_t window_bytes,
                                                           bool* streamed, const ReadProgress& progress) {
  return read_file(path, window_bytes, streamed, progress);
}

// ---------------------------------------------------------------------------
// Writer

namespace {

using internal::append_escaped;

std::string errno_text(int error) { return std::strerror(error); }

class JsonWriter {
 public:
  // `file` may be null: the text then only accumulates in `out`.
  explicit JsonWriter(std::FILE* file) : file_(file) {
    // Room for 1.25 MiB: a flush only happens once 1 MiB is passed, and the sample that crosses it
    // adds a little more.
    if (file_ != nullptr) out.reserve(kFlushBytes + (kFlushBytes >> 2));
  }

  std::string out;

  void raw(std::string_view text) { out += text; }
  void number(std::uint64_t value) {
    char digits[24];
    // A 64-bit value has at most 20 decimal digits, which fit in 24.
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  }
  void string(std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
  }
  // The name argument carries its quotes, colon and any leading comma or brace.
  void member(std::string_view quoted_name_colon, std::uint64_t value) {
    out += quoted_name_colon;
    number(value);
  }
  void member(std::string_view quoted_name_colon, std::string_view text) {
    out += quoted_name_colon;
    string(text);
  }

  // Hands full buffers to the file; false once writing failed.
  bool maybe_flush() {
    // Without a file, or under 1 MiB, nothing is written and the current state is returned.
    if (file_ == nullptr || out.size() < kFlushBytes) return ok_;
    return flush();
  }
  bool flush() {
    // After a failed write nothing more is written; the buffer is cleared either way, so a failure
    // does not keep growing it.
    if (file_ != nullptr && ok_ && !out.empty()) {
      if (std::fwrite(out.data(), 1, out.size(), file_) != out.size()) {
        ok_ = false;
        // errno is saved at once, before later calls can change it.
        errno_ = errno;
      }
      out.clear();
    }
    return ok_;
  }
  bool ok() const { return ok_; }
  int error_number() const { return errno_; }

 private:
  static constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
  std::FILE* file_;
  bool ok_ = true;
  int errno_ = 0;
};

// Members equal to their defaults are left out; the reader supplies them.
void write_step(JsonWriter& w, const ProfileStep& step) {
  // The first member written opens the object with "{" and the rest follow ",". Since kind is
  // always written, the object is never empty, and a step with phase 3 comes out as
  // {"phase":3,"kind":...}.
  const char* separator = "{";  // before the next member
  const auto counter = [&](std::string_view quoted_name_colon, std::uint32_t value) {
    if (value == 0) return;
    w.raw(separator);
    w.member(quoted_name_colon, value);
    separator = ",";
  };
  counter("\"local_index\":", step.local_index);
  counter("\"phase\":", step.phase);
  counter("\"epoch\":", step.epoch);
  if (!step.operation.empty()) {
    w.raw(separator);
    w.member("\"operation\":", step.operation);
    separator = ",";
  }
  w.raw(separator);
  w.raw("\"kind\":\"");
  w.raw(step_kind_word(step.kind));
  w.raw("\"");
  // Members after kind always start with a comma, because kind precedes them.
  if (!step.kernel.empty()) w.member(",\"kernel\":", step.kernel);
  if (!step.metadata.empty()) {
    w.raw(",\"metadata\":[");
    for (std::size_t i = 0; i < step.metadata.size(); ++i) {
      w.member(i == 0 ? "{\"name\":" : ",{\"name\":", step.metadata[i].name);
      w.member(",\"value\":", step.metadata[i].value);
      w.raw("}");
    }
    w.raw("]");
  }
  if (!step.exchange_activities.empty()) {
    w.raw(",\"exchange_activities\":[");
    for (std::size_t i = 0; i < step.exchange_activities.size(); ++i) {
      const ProfileExchangeActivity& activity = step.exchange_activities[i];
      w.raw(i == 0 ? "{\"kind\":" : ",{\"kind\":");
      w.raw("\"");
      w.raw(exchange_activity_kind_word(activity.kind));
      w.raw("\"");
      w.member(",\"start_cycle\":", activity.start_cycle);
      w.member(",\"end_cycle\":", activity.end_cycle);
      w.raw("}");
    }
    w.raw("]");
  }
  if (step.exchange_event_cycles != 0) w.member(",\"exchange_event_cycles\":", step.exchange_event_cycles);
  w.raw("}");
}

// One tile header per line and one sample per line: greppable, diffable and
// only a byte per sample above the most compact form.
bool write_report(JsonWriter& w, const ProfileReport& report) {
  // The version is written as 1, the only version the reader accepts.
  w.member("{\"version\":1,\"clock_hz\":", report.clock_hz);
  w.raw(",\"tiles\":[");
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    // Each tile starts on a new line, with a comma before all but the first.
    w.member(t == 0 ? "\n{\"physical_tile\":" : ",\n{\"physical_tile\":", tile.physical_tile);
    w.raw(",\"samples\":[");
    for (std::size_t s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& sample = tile.samples[s];
      w.raw(s == 0 ? "\n{\"step\":" : ",\n{\"step\":");
      write_step(w, sample.step);
      w.member(",\"start_cycle\":", sample.start_cycle);
      w.member(",\"end_cycle\":", sample.end_cycle);
      w.raw("}");
      // Checked after each sample, so the buffer stays near 1 MiB, and writing stops at the first
      // failed flush.
      if (!w.maybe_flush()) return false;
    }
    // An empty samples list stays on the tile's line.
    w.raw(tile.samples.empty() ? "]}" : "\n]}");
  }
  w.raw(report.tiles.empty() ? "]}\n" : "\n]}\n");
  return w.flush();
}

}  // namespace

// With no file the writer never flushes, so the result only signals success and the text is all in
// `out`.
std::string profile_to_json(const ProfileReport& report) {
  JsonWriter writer(nullptr);
  (void)write_report(writer, report);
  return std::move(writer.out);
}

Status write_profile_file(const ProfileReport& report, const std::string& path) {
  // "-" writes to standard output, which is flushed but never closed.
  const bool to_stdout = path == "-";
  const std::string target = to_stdout ? std::string("<stdout>") : path;
  std::FILE* file = to_stdout ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Status::failure(target + ": cannot open for writing: " + errno_text(errno));
  JsonWriter writer(file);
  bool ok = false;
  try {
    ok = write_report(writer, report);
  } catch (const std::bad_alloc&) {
    // On out of memory the file is closed and whatever was already written is left in it.
    if (!to_stdout) std::fclose(file);
    return Status::failure(target + ": out of memory while writing");
  }
  // The writer's saved errno is used unless fflush or fclose fail first; fclose runs even after an
  // earlier failure, and its errno replaces the error only when all had gone well until then.
  int error = writer.error_number();
  if (ok && std::fflush(file) != 0) {
    ok = false;
    error = errno;
  }
  if (!to_stdout && std::fclose(file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return Status::failure(target + ": cannot write: " + errno_text(error));
  return Status::success();
}

}  // namespace korvel_package
