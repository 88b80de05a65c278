/*
 * Writes a profile's steps and their exchange activities as a Chrome trace JSON document, with one
 * thread per physical tile. plan_timeline supplies the tile rows and the common origin cycle. Each
 * sample inside the window that passes the kind and kernel filters becomes a complete event,
 * followed by its activities clipped to the step. Cycle offsets become nanoseconds through the
 * profile clock and are printed as microseconds. Text is flushed in pieces of about 64 KiB, and
 * the overlap threads are named at the end.
 */
#include "output/chrome_trace.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "output/json_writer.h"
#include "korvel/profile.h"

namespace korvel_output {
namespace {

using korvel_package::CycleSample;

// 128 bits so that offset times two billion cannot overflow before the division.
__extension__ typedef unsigned __int128 Wide;

// Nanoseconds from the origin to `offset`, rounded half up; monotonic in the
// offset, so rounding never breaks nesting.
std::uint64_t nanoseconds(std::uint64_t offset, std::uint64_t clock_hz) {
  // A zero clock gives no rate to convert by, so cycles pass through unchanged as nanoseconds.
  if (clock_hz == 0) return offset;
  // Computes offset * 1e9 / clock rounded half up: offset 3 at 2 GHz is 1.5 ns, and (6e9 + 2e9) /
  // 4e9 gives 2.
  return static_cast<std::uint64_t>((Wide{offset} * 2'000'000'000u + clock_hz) / (Wide{clock_hz} * 2));
}

// Prints nanoseconds as microseconds with three digits after the point: 1234 gives "1.234" and 5
// gives "0.005".
void append_micros(std::string& out, std::uint64_t ns) {
  fmt::format_to(std::back_inserter(out), "{}.{:03}", ns / 1000, ns % 1000);
}

// Metadata as an object; a name given more than once keeps all its values, in order, as an array.
void append_metadata(std::string& out, const korvel_package::ProfileColumns& profile,
                     std::span<const korvel_package::MetadataIds> metadata) {
  out += '{';
  bool first = true;
  // At each name's first appearance, every entry with that name is counted, and later appearances
  // are skipped. Names a, b, a with values x, y, z give {"a":["x","z"],"b":"y"}.
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    const korvel_package::TextId name = metadata[i].name;
    bool seen = false;
    std::size_t count = 0;
    for (std::size_t j = 0; j < metadata.size(); ++j) {
      if (metadata[j].name != name) continue;
      if (j < i) seen = true;
      ++count;
    }
    if (seen) continue;
    if (!first) out += ',';
    first = false;
    append_json_string(out, korvel_package::text(profile, name));
    out += ':';
    if (count == 1) {
      append_json_string(out, korvel_package::text(profile, metadata[i].value));
      continue;
    }
    out += '[';
    for (std::size_t j = i, written = 0; j < metadata.size(); ++j) {
      if (metadata[j].name != name) continue;
      if (written++ > 0) out += ',';
      append_json_string(out, korvel_package::text(profile, metadata[j].value));
    }
    out += ']';
  }
  out += '}';
}

struct EventTimes {
  std::uint64_t offset, duration;  // cycles
};

void append_times(std::string& out, EventTimes t, std::uint64_t clock_hz) {
  const std::uint64_t start = nanoseconds(t.offset, clock_hz);
  out += ",\"ts\":";
  append_micros(out, start);
  out += ",\"dur\":";
  // The duration is the difference of the two rounded ends, so an event ends exactly where one
  // starting at its end cycle begins.
  append_micros(out, nanoseconds(t.offset + t.duration, clock_hz) - start);
}

// Emits the thread_name and thread_sort_index metadata events for tid, each preceded by a
// separator, so an earlier event must already be in the array.
void append_thread(std::string& out, std::uint64_t tid, std::string_view name, std::uint64_t sort_index) {
  fmt::format_to(std::back_inserter(out), ",\n{{\"ph\":\"M\",\"pid\":1,\"tid\":{},\"name\":\"thread_name\",\"args\":{{\"name\":", tid);
  append_json_string(out, name);
  fmt::format_to(std::back_inserter(out),
                 "}}}},\n{{\"ph\":\"M\",\"pid\":1,\"tid\":{},\"name\":\"thread_sort_index\",\"args\":{{\"sort_index\":{}}}}}",
                 tid, sort_index);
}

}  // namespace

void write_chrome_trace(const korvel_package::ProfileColumns& profile, const TraceWindow& window, TextOutput& out) {
  korvel_profile::TimelineRequest rows_only;
  rows_only.tiles = window.tiles;
  // No bins are wanted; only the rows and the origin are used here.
  rows_only.bin_count = 0;
  const korvel_profile::TimelineLayout layout = korvel_profile::plan_timeline(profile, rows_only);
  const std::uint64_t clock = profile.clock_hz;
  const std::uint64_t from = window.from_offset;
  // With no upper bound, the window runs to the largest offset.
  const std::uint64_t to = window.to_offset.value_or(~std::uint64_t{0});

  std::string text = fmt::format(
      "{{\"displayTimeUnit\":\"ns\",\"otherData\":{{\"clock_hz\":{},\"origin_cycle\":{},\"profile_span_cycles\":{},"
      "\"time\":\"{}\"}},\n\"traceEvents\":[\n"
      "{{\"ph\":\"M\",\"pid\":1,\"name\":\"process_name\",\"args\":{{\"name\":\"tiles\"}}}}",
      clock, layout.base, layout.span_cycles,
      clock == 0 ? "the profile's clock is 0: one cycle is shown as one nanosecond"
                 : "microseconds from the common origin");
  // A kernel the profile never names matches no sample.
  korvel_package::TextId kernel_id = korvel_package::kEmptyText;
  // With a kernel filter, a name absent from the profile's texts leaves kernel_known false, and
  // every sample is then skipped below.
  const bool kernel_known = !window.kernel || korvel_package::find_text(profile, *window.kernel, kernel_id);
  std::vector<std::uint32_t> overlap_threads;
  std::uint32_t previous_tile = 0;
  for (std::size_t r = 0; r < layout.rows.size(); ++r) {
    const std::uint32_t physical_tile = profile.physical_tile[layout.rows[r]];
    const std::uint64_t tid = physical_tile;
    // A repeated tile number shares its thread; name it once.
    if (r == 0 || physical_tile != previous_tile) append_thread(text, tid, fmt::format("tile {}", tid), tid);
    previous_tile = physical_tile;
    bool overlap_named = false;
    const korvel_package::SampleRange range = korvel_package::tile_samples(profile, layout.rows[r]);
    for (std::uint64_t s = range.first; s < range.last; ++s) {
      const std::uint64_t offset = korvel_profile::sample_offset(profile, s, layout.base);
      const std::uint64_t length = korvel_profile::duration(profile, s);
      // A zero-length sample counts when it lies in [from, to), and a longer one when it overlaps
      // that window. With from 100 and to 200, offset 190 with length 20 is in, while offset 200
      // with length 0 is out.
      const bool inside = length == 0 ? offset >= from && offset < to : offset < to && offset + length > from;
      if (!inside) continue;
      if (window.kind && profile.kind[s] != *window.kind) continue;
      if (window.kernel && (!kernel_known || profile.kernel[s] != kernel_id)) continue;
      const std::string_view kind = korvel_package::step_kind_word(profile.kind[s]);
      const std::string_view kernel = korvel_package::text(profile, profile.kernel[s]);
      fmt::format_to(std::back_inserter(text), ",\n{{\"ph\":\"X\",\"pid\":1,\"tid\":{},\"name\":", tid);
      // A sample with an empty kernel name takes the step kind as its event name.
      append_json_string(text, kernel.empty() ? kind : kernel);
      text += ",\"cat\":";
      append_json_string(text, kind);
      append_times(text, {offset, length}, clock);
      text += ",\"args\":{\"operation\":";
      append_json_string(text, korvel_package::text(profile, profile.operation[s]));
      fmt::format_to(std::back_inserter(text), ",\"phase\":{},\"epoch\":{},\"offset_cycles\":{},\"duration_cycles\":{},\"metadata\":",
                     profile.phase[s], profile.epoch[s], offset, length);
      append_metadata(text, profile,
                      profile.metadata.subspan(profile.metadata_offsets[s],
                                               profile.metadata_offsets[s + 1] - profile.metadata_offsets[s]));
      text += "}}";

      // Activities inside their step, cut to it; one overlapping an earlier
      // activity of the step goes to the tile's overlap thread.
      std::uint64_t nested_end = offset;
      for (std::uint64_t a = profile.activity_offsets[s]; a < profile.activity_offsets[s + 1]; ++a) {
        const std::uint32_t activity_start = profile.activity_start_cycle[a];
        // The differences from the base are cut to 32 bits, that is, taken modulo 2^32, before
        // being widened.
        const std::uint64_t a_offset = static_cast<std::uint32_t>(activity_start - layout.base);
        const std::uint64_t a_length = static_cast<std::uint32_t>(profile.activity_end_cycle[a] - activity_start);
        const std::uint64_t start = std::max(a_offset, offset);
        const std::uint64_t end = std::min(a_offset + a_length, offset + length);
        // A start past the end means the activity lies outside the step; one that only touches the
        // step is kept with zero length.
        if (start > end) continue;
        std::uint64_t a_tid = tid;
        // nested_end is the end of the last activity kept on the tile thread. For a step at 10
        // with length 50 and activities 12-30, 20-40 and 35-45, the first stays, the second starts
        // before 30 and goes to the overlap thread, and the third stays and moves nested_end to
        // 45.
        if (start < nested_end) {
          a_tid = kOverlapThreadBase + tid;
          if (!overlap_named) overlap_threads.push_back(physical_tile);
          overlap_named = true;
        } else {
          nested_end = end;
        }
        const std::string_view name =
            profile.activity_kind[a] == korvel_package::ProfileExchangeActivityKind::Send ? "send" : "receive";
        fmt::format_to(std::back_inserter(text), ",\n{{\"ph\":\"X\",\"pid\":1,\"tid\":{},\"name\":\"{}\",\"cat\":\"exchange activity\"",
                       a_tid, name);
        append_times(text, {start, end - start}, clock);
        fmt::format_to(std::back_inserter(text), ",\"args\":{{\"offset_cycles\":{},\"duration_cycles\":{}}}}}", a_offset,
                       a_length);
      }
      // Flushes once the buffer passes 64 KiB, so a large profile is never held whole.
      if (text.size() > (1u << 16)) {
        out.write(text);
        text.clear();
      }
    }
  }
  // A tile can appear in several rows, so the collected tiles are sorted and deduplicated before
  // their overlap threads are named.
  std::sort(overlap_threads.begin(), overlap_threads.end());
  overlap_threads.erase(std::unique(overlap_threads.begin(), overlap_threads.end()), overlap_threads.end());
  for (const std::uint32_t tile : overlap_threads) {
    append_thread(text, kOverlapThreadBase + tile, fmt::format("tile {} overlapping activities", tile),
                  kOverlapThreadBase + tile);
  }
  text += "\n]}\n";
  out.write(text);
}

}  // namespace korvel_output
