// Profile files: the streaming writer.
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "korvel/package/profile_file.h"
#include "korvel/package/words.h"
#include "package/internal/strict_reader.h"

namespace korvel_package {
namespace {

using internal::append_escaped;

// Turns an errno value into its message text as a std::string, for building Status messages.
std::string errno_text(int error) { return std::strerror(error); }

// Collects JSON text in `out`. With a file, callers hand full chunks to it through maybe_flush and
// end with flush. After the first failed fwrite no more text reaches the file: flush keeps
// returning false, and error_number keeps the errno of that failure for the message.
class JsonWriter {
 public:
  // `file` may be null: the text then only accumulates in `out`.
  explicit JsonWriter(std::FILE* file) : file_(file) {
    // Reserves a quarter more than the flush threshold (1 MiB plus 256 KiB). maybe_flush only runs
    // after a whole sample has been appended, so the buffer can pass 1 MiB by up to one sample
    // before it is emptied.
    if (file_ != nullptr) out.reserve(kFlushBytes + (kFlushBytes >> 2));
  }

  std::string out;

  void raw(std::string_view text) { out += text; }
  void number(std::uint64_t value) {
    // 24 bytes hold any uint64 (at most 20 decimal digits), so to_chars cannot fail and its ptr
    // marks the end of the digits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  }
  void string(std::string_view text) {
    out += '"';
    append_escaped(out, text);
    out += '"';
  }
  // The name comes already quoted, with its colon and any leading comma, e.g. ",\"end_cycle\":",
  // so each member costs two appends.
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
    // Writes only once `out` reaches kFlushBytes. Without a file the text just grows, and the
    // result is ok_, which nothing can clear in that case.
    if (file_ == nullptr || out.size() < kFlushBytes) return ok_;
    return flush();
  }
  bool flush() {
    if (file_ != nullptr && ok_ && !out.empty()) {
      // A failed write still clears `out` so the failed text is not held. errno is read right
      // after the failed fwrite, before another call can change it.
      if (std::fwrite(out.data(), 1, out.size(), file_) != out.size()) {
        ok_ = false;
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
  // The first member written opens the object with "{", and later ones get ",". Because "kind" is
  // always written, a step whose counters are all 0 and whose operation is empty still gets "{" at
  // the kind member.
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
  // Every member from kind on follows at least kind, so these start with a literal comma.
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
void write_head(JsonWriter& w, std::uint64_t clock_hz) {
  w.member("{\"version\":1,\"clock_hz\":", clock_hz);
  w.raw(",\"tiles\":[");
}

// `first` decides whether a comma comes before the tile. Each tile header and each sample start a
// new line, e.g. a tile with two samples gives
// \n{"physical_tile":3,"samples":[\n{...},\n{...}\n]}.
bool write_tile(JsonWriter& w, const TileProfile& tile, bool first) {
  w.member(first ? "\n{\"physical_tile\":" : ",\n{\"physical_tile\":", tile.physical_tile);
  w.raw(",\"samples\":[");
  for (std::size_t s = 0; s < tile.samples.size(); ++s) {
    const CycleSample& sample = tile.samples[s];
    w.raw(s == 0 ? "\n{\"step\":" : ",\n{\"step\":");
    write_step(w, sample.step);
    w.member(",\"start_cycle\":", sample.start_cycle);
    w.member(",\"end_cycle\":", sample.end_cycle);
    w.raw("}");
    // Checking after every sample keeps memory near 1 MiB plus one sample, even for huge tiles. A
    // false return stops at once.
    if (!w.maybe_flush()) return false;
  }
  // A tile without samples closes on its own line as "samples":[]}.
  w.raw(tile.samples.empty() ? "]}" : "\n]}");
  return w.maybe_flush();
}

bool write_tail(JsonWriter& w, bool no_tiles) {
  w.raw(no_tiles ? "]}\n" : "\n]}\n");
  // A full flush here, not maybe_flush, so the tail and any remainder under 1 MiB reach the file.
  return w.flush();
}

bool write_report(JsonWriter& w, const ProfileReport& report) {
  write_head(w, report.clock_hz);
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    if (!write_tile(w, report.tiles[t], t == 0)) return false;
  }
  return write_tail(w, report.tiles.empty());
}

}  // namespace

// Without a file nothing is ever written out, so write_report cannot fail here except by throwing.
// The whole text is left in writer.out.
std::string profile_to_json(const ProfileReport& report) {
  JsonWriter writer(nullptr);
  (void)write_report(writer, report);
  return std::move(writer.out);
}

Status write_profile(const ProfileReport& report, std::FILE* file, std::string_view target_name) {
  const auto failure = [&](std::string_view what) {
    return Status::failure(std::string(target_name) + ": " + std::string(what));
  };
  JsonWriter writer(file);
  bool ok = false;
  try {
    ok = write_report(writer, report);
  } catch (const std::bad_alloc&) {
    return failure("out of memory while writing");
  }
  // Here a false result can only come from a failed fwrite, so error_number holds its errno.
  if (!ok) return failure("cannot write: " + errno_text(writer.error_number()));
  return Status::success();
}

// Streams tiles from a callback source. The writer's ok() tells the two causes of a false result
// apart: a failed write leaves ok() false, and anything else is reported as the source ending
// early.
Status write_profile(std::uint64_t clock_hz, const TileSource& tiles, std::FILE* file, std::string_view target_name) {
  const auto failure = [&](std::string_view what) {
    return Status::failure(std::string(target_name) + ": " + std::string(what));
  };
  JsonWriter writer(file);
  bool ok = false;
  try {
    write_head(writer, clock_hz);
    bool first = true;
    ok = tiles([&](const TileProfile& tile) {
      const bool written = write_tile(writer, tile, first);
      // `first` is cleared after the first tile whatever the outcome. If it is still true at the
      // tail, the source gave no tiles, and write_tail closes with "]}" on the same line.
      first = false;
      return written;
    });
    // The short-circuit writes no tail once a tile has failed.
    ok = ok && write_tail(writer, first);
  } catch (const std::bad_alloc&) {
    return failure("out of memory while writing");
  }
  if (!ok && writer.ok()) return failure("the profile's tiles ended early");
  if (!ok) return failure("cannot write: " + errno_text(writer.error_number()));
  return Status::success();
}

// "-" means stdout, which is flushed but never closed. fflush surfaces errors from data still held
// in the stdio buffer. A close error counts only if nothing failed before it, so the first errno
// wins. A failure from write_profile itself is returned unchanged, ahead of either.
Status write_profile_file(const ProfileReport& report, const std::string& path) {
  const bool to_stdout = path == "-";
  const std::string target = to_stdout ? std::string("<stdout>") : path;
  std::FILE* file = to_stdout ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return Status::failure(target + ": cannot open for writing: " + errno_text(errno));
  Status written = write_profile(report, file, target);
  int error = 0;
  if (written.ok() && std::fflush(file) != 0) error = errno;
  // A file that is opened here is closed even when writing failed.
  if (!to_stdout && std::fclose(file) != 0 && error == 0) error = errno;
  if (written.ok() && error != 0) return Status::failure(target + ": cannot write: " + errno_text(error));
  return written;
}

}  // namespace korvel_package
