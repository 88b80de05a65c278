// The trace export read back: every event matches the engine's offsets and
// durations, nesting holds on every thread, and the window and tiles cut it.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "output/chrome_trace.h"
#include "korvel/profile.h"
#include "query_fixtures.h"

namespace {

namespace fs = std::filesystem;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;

// Times follow the trace format: ts and dur are in microseconds. The cycle counts come from the
// event's args, and operation and metadata stay empty for exchange activities.
struct Event {
  std::string ph, name, cat;
  std::uint64_t tid = 0;
  double ts = 0, dur = 0;
  std::uint64_t offset_cycles = 0, duration_cycles = 0;
  std::string operation;
  std::string metadata;  // the args' metadata object as JSON text
};

struct Trace {
  std::map<std::uint64_t, std::string> thread_names;
  std::vector<Event> events;  // complete events only
};

// The trace is rendered, kept as a file and parsed back; events keep their written order, which
// the tests below rely on.
Trace write_and_read(const ProfileReport& report, const korvel_output::TraceWindow& window, const std::string& name) {
  korvel_output::TextOutput out;
  korvel_output::write_chrome_trace(korvel_package::to_columns(report), window, out);
  // Kept for a person to open in a trace viewer.
  const fs::path dir = fs::path(KORVEL_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << out.text;
  Trace trace;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // padded_string copies the text with the trailing padding simdjson's parser requires.
  const auto error = parser.parse(simdjson::padded_string(out.text)).get(doc);
  if (error) {
    ADD_FAILURE() << "not JSON: " << simdjson::error_message(error);
    return trace;
  }
  // Each value() call throws on a missing or mistyped field, which turns a malformed event into a
  // test error.
  EXPECT_EQ(std::string_view(doc["displayTimeUnit"].get_string().value()), "ns");
  for (simdjson::dom::object e : doc["traceEvents"].get_array()) {
    Event event;
    event.ph = std::string(e["ph"].get_string().value());
    event.name = std::string(e["name"].get_string().value());
    // Of the metadata events, only thread names are kept; any other M event is skipped.
    if (event.ph == "M") {
      if (event.name == "thread_name") {
        trace.thread_names[e["tid"].get_uint64().value()] = std::string(e["args"]["name"].get_string().value());
      }
      continue;
    }
    // Every event that is not metadata must be a complete event.
    EXPECT_EQ(event.ph, "X");
    event.tid = e["tid"].get_uint64().value();
    event.cat = std::string(e["cat"].get_string().value());
    event.ts = e["ts"].get_double().value();
    event.dur = e["dur"].get_double().value();
    simdjson::dom::object args = e["args"];
    event.offset_cycles = args["offset_cycles"].get_uint64().value();
    event.duration_cycles = args["duration_cycles"].get_uint64().value();
    if (event.cat != "exchange activity") {
      event.operation = std::string(args["operation"].get_string().value());
      event.metadata = simdjson::minify(args["metadata"]);
    }
    trace.events.push_back(std::move(event));
  }
  return trace;
}

// Complete events on one thread must nest perfectly: each one lies inside or
// wholly after every earlier one (the trace lists them in start order per thread).
void expect_nested(const Trace& trace) {
  // Each thread keeps a stack of intervals still open. For example, after [0, 100] the interval
  // [10, 20] nests inside it, but [90, 110] fails because 110 exceeds 100.
  std::map<std::uint64_t, std::vector<std::pair<double, double>>> open;
  for (const Event& e : trace.events) {
    auto& stack = open[e.tid];
    // Times are printed to the nanosecond; compare in whole nanoseconds.
    const double start = std::round(e.ts * 1000), end = std::round((e.ts + e.dur) * 1000);
    while (!stack.empty() && stack.back().second <= start) stack.pop_back();
    if (!stack.empty()) {
      EXPECT_GE(start, stack.back().first) << e.name;
      EXPECT_LE(end, stack.back().second) << e.name << " at " << e.ts << " on thread " << e.tid;
    }
    stack.push_back({start, end});
  }
}

TEST(ChromeTrace, EventsMatchTheEngineOnAGeneratedProfile) {
  const ProfileReport report = korvel_package::generate_profile({.tile_count = 5, .superstep_count = 20, .seed = 3});
  const Trace trace = write_and_read(report, {}, "trace-generated.json");
  const std::uint32_t base = korvel_profile::cycle_origin(report);
  // Cycles divided by MHz give microseconds, the unit of ts.
  const double mhz = static_cast<double>(report.clock_hz) / 1e6;

  std::size_t at = 0;
  for (const auto& tile : report.tiles) {
    EXPECT_EQ(trace.thread_names.at(tile.physical_tile), "tile " + std::to_string(tile.physical_tile));
    for (const auto& sample : tile.samples) {
      ASSERT_LT(at, trace.events.size());
      const Event& e = trace.events[at++];
      const std::uint64_t offset = korvel_profile::sample_offset(sample, base);
      const std::uint64_t length = korvel_profile::duration(sample);
      EXPECT_EQ(e.tid, tile.physical_tile);
      EXPECT_EQ(e.offset_cycles, offset);
      EXPECT_EQ(e.duration_cycles, length);
      // 0.0005 microseconds is half a nanosecond, one rounding of the start; the end adds the
      // rounding of dur, hence 0.0011.
      EXPECT_NEAR(e.ts, static_cast<double>(offset) / mhz, 0.0005);
      EXPECT_NEAR(e.ts + e.dur, static_cast<double>(offset + length) / mhz, 0.0011);
      EXPECT_EQ(e.cat, korvel_package::step_kind_word(sample.step.kind));
      EXPECT_EQ(e.name, sample.step.kernel.empty() ? e.cat : sample.step.kernel);
      EXPECT_EQ(e.operation, sample.step.operation);
      for (const auto& activity : sample.step.exchange_activities) {
        // Each step's exchange activities follow it directly, in the order recorded.
        const Event& a = trace.events[at++];
        EXPECT_EQ(a.cat, "exchange activity");
        EXPECT_EQ(a.name, activity.kind == korvel_package::ProfileExchangeActivityKind::Send ? "send" : "receive");
        // The subtraction wraps in 32 bits like the cycle counter, so it is cast before comparing.
        EXPECT_EQ(a.offset_cycles, static_cast<std::uint32_t>(activity.start_cycle - base));
        EXPECT_EQ(a.tid, tile.physical_tile);
      }
    }
  }
  EXPECT_EQ(at, trace.events.size());
  expect_nested(trace);
}

TEST(ChromeTrace, WindowTilesWrapAndMetadata) {
  using korvel_test::make_sample;
  ProfileReport report;
  report.clock_hz = 1'000'000'000;  // a cycle is a nanosecond
  // The exchange starts 5 cycles before the counter wraps and ends at 45, and the repeated
  // metadata key "block" is expected as an array.
  auto exchange = korvel_test::make_sample(ProfileStepKind::Exchange, 4294967291u, 45, "", {{"block", "1"}, {"block", "2"}, {"x", "\"<"}}, 2);
  // The receive overlaps the send, so it moves to the tile's overlap thread.
  exchange.step.exchange_activities = {{korvel_package::ProfileExchangeActivityKind::Send, 4294967295u, 20},
                                       {korvel_package::ProfileExchangeActivityKind::Receive, 10, 60}};
  // Tile 4 is pushed before tile 1, yet tile 1's event comes first.
  report.tiles.push_back({4, {exchange, make_sample(ProfileStepKind::Compute, 45, 100, "gemm")}});
  report.tiles.push_back({1, {make_sample(ProfileStepKind::Idle, 4294967291u, 4294967295u)}});

  const Trace all = write_and_read(report, {}, "trace-small.json");
  ASSERT_EQ(all.events.size(), 5u);
  EXPECT_EQ(all.events[0].tid, 1u);  // tiles in tile order
  const Event& step = all.events[1];
  // The step starts at offset 0 and lasts 5 + 45 = 50 cycles, which at 1 GHz is 0.05 microseconds.
  EXPECT_EQ(step.ts, 0.0);
  EXPECT_EQ(step.dur, 0.05);  // 50 cycles across the wrap
  EXPECT_EQ(step.metadata, R"({"block":["1","2"],"x":"\"<"})");
  EXPECT_EQ(all.events[2].tid, 4u);
  // The send starts at cycle 4294967295, 4 cycles after the origin, so ts is 0.004.
  EXPECT_EQ(all.events[2].ts, 0.004);
  EXPECT_EQ(all.events[3].tid, korvel_output::kOverlapThreadBase + 4);
  // The receive starts at offset 15 and is cut at 50: 35 cycles, or 0.035 microseconds.
  EXPECT_EQ(all.events[3].dur, 0.035);  // cut to its step's end at 50 cycles
  EXPECT_EQ(all.events[3].duration_cycles, 50u);  // the args keep the recorded length
  EXPECT_EQ(all.thread_names.at(korvel_output::kOverlapThreadBase + 4), "tile 4 overlapping activities");
  expect_nested(all);

  korvel_output::TraceWindow window;
  // The window starts at 50 and ends at 51; with tile 4 the only tile, only gemm (offsets 50 to
  // 105) is left.
  window.from_offset = 50;  // the exchange ends exactly here: out
  window.to_offset = 51;
  window.tiles = {4};
  const Trace cut = write_and_read(report, window, "trace-cut.json");
  ASSERT_EQ(cut.events.size(), 1u);
  EXPECT_EQ(cut.events[0].name, "gemm");
  // A tile outside the window gets no thread name either.
  EXPECT_EQ(cut.thread_names.count(1), 0u);
}

}  // namespace
