// The trace event JSON that trace viewers open: one thread per tile, one
// complete event per sample, exchange activities nested in their step.
#ifndef KORVEL_OUTPUT_CHROME_TRACE_H_
#define KORVEL_OUTPUT_CHROME_TRACE_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "korvel/package/profile_columns.h"
#include "output/text_output.h"

namespace korvel_output {

// Which samples go into a trace: those overlapping [from_offset, to_offset)
// (a zero-length one when it starts inside), on the listed physical tiles, of
// the kind and kernel given. Every tile listed keeps its thread.
struct TraceWindow {
  std::uint64_t from_offset = 0;
  std::optional<std::uint64_t> to_offset;  // absent = no end
  std::set<std::uint32_t> tiles;           // empty = every tile
  std::optional<korvel_package::ProfileStepKind> kind;  // absent = every kind
  std::optional<std::string> kernel;                    // exactly; "" = steps without one; absent = any
};

// Thread of the activities of a tile that overlap an earlier activity of the
// same step, so the tile's own thread keeps perfect nesting: this plus the tile.
inline constexpr std::uint64_t kOverlapThreadBase = std::uint64_t{1} << 32;

// Streams the trace into `out`. Times are microseconds from the common origin,
// each bound rounded to the nearest nanosecond so nested events stay nested;
// with a clock of 0 a cycle counts as a nanosecond. Every event's args carry its
// exact offset and duration in cycles.
void write_chrome_trace(const korvel_package::ProfileColumns& profile, const TraceWindow& window, TextOutput& out);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_CHROME_TRACE_H_
