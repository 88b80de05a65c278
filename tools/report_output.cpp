#include "report_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "json_writer.h"
#include "text_table.h"

namespace korvel_tool {
namespace {

using korvel_profile::CalibrationDatabase;
using korvel_profile::GroupSummary;
using korvel_profile::QueryReport;
using korvel_profile::SampleRecord;

std::string metadata_text(const std::vector<korvel_profile::MetadataEntry>& metadata) {
  std::string text;
  for (const auto& entry : metadata) {
    if (!text.empty()) text += ' ';
    text += printable(entry.name);
    text += '=';
    text += printable(entry.value);
  }
  return text;
}

}  // namespace

std::string milliseconds(double ms) { return ms >= 1.0 || ms == 0.0 ? fmt::format("{:.3f}", ms) : fmt::format("{:.6f}", ms); }

std::string clock_text(std::uint64_t clock_hz) {
  if (clock_hz == 0) return "an unknown clock (0 Hz)";
  if (clock_hz % 1'000'000 == 0) return fmt::format("{} MHz", clock_hz / 1'000'000);
  return fmt::format("{} Hz", clock_hz);
}

void write_group_json(JsonWriter& json, const GroupSummary& group) {
  json.begin_object();
  json.key("name");
  json.string(group.name);
  json.key("dimensions");
  json.begin_object();
  for (const auto& [name, value] : group.dimensions) {
    json.key(name);
    json.string(value);
  }
  json.end_object();
  json.key("sample_count");
  json.number(group.sample_count);
  json.key("tile_count");
  json.number(group.tile_count);
  json.key("phase_count");
  json.number(group.phase_count);
  json.key("phase_cycles");
  json.number(group.phase_cycles);
  json.key("phase_ms");
  json.number(group.phase_ms);
  json.key("work_cycles");
  json.number(group.work_cycles);
  json.key("average_active_tiles");
  json.number(group.average_active_tiles);
  json.key("mean_cycles");
  json.number(group.mean_cycles);
  json.key("p50_cycles");
  json.number(std::uint64_t{group.p50_cycles});
  json.key("p95_cycles");
  json.number(std::uint64_t{group.p95_cycles});
  json.key("maximum_cycles");
  json.number(std::uint64_t{group.maximum_cycles});
  json.key("first_offset");
  json.number(group.first_offset);
  json.key("last_offset");
  json.number(group.last_offset);
  json.end_object();
}

void write_sample_json(JsonWriter& json, const SampleRecord& sample) {
  json.begin_object();
  json.key("physical_tile");
  json.number(std::uint64_t{sample.physical_tile});
  json.key("offset");
  json.number(sample.offset);
  json.key("duration");
  json.number(std::uint64_t{sample.duration});
  json.key("phase");
  json.number(std::uint64_t{sample.phase});
  json.key("epoch");
  json.number(std::uint64_t{sample.epoch});
  json.key("kind");
  json.string(sample.kind);
  json.key("operation");
  json.string(sample.operation);
  json.key("kernel");
  json.string(sample.kernel);
  json.key("metadata");
  json.begin_array();
  for (const auto& entry : sample.metadata) {
    json.begin_object();
    json.key("name");
    json.string(entry.name);
    json.key("value");
    json.string(entry.value);
    json.end_object();
  }
  json.end_array();
  json.end_object();
}

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

void append_samples_table(std::string& out, const std::vector<SampleRecord>& listed) {
  using Align = Table::Align;
  Table samples;
  for (const char* header : {"TILE", "OFFSET", "DURATION", "PHASE"}) samples.column(header, Align::Right);
  for (const char* header : {"KIND", "KERNEL", "OPERATION", "METADATA"}) samples.column(header, Align::Left);
  for (const auto& s : listed) {
    samples.row({fmt::format("{}", s.physical_tile), fmt::format("{}", s.offset), fmt::format("{}", s.duration),
                 fmt::format("{}/{}", s.phase, s.epoch), s.kind, printable(s.kernel), printable(s.operation),
                 metadata_text(s.metadata)});
  }
  samples.render(out);
}

std::string query_report_json(const QueryReport& report) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("clock_hz");
  json.number(report.clock_hz);
  json.key("tile_count");
  json.number(report.tile_count);
  json.key("sample_count");
  json.number(report.sample_count);
  json.key("matched_sample_count");
  json.number(report.matched_sample_count);
  json.key("profile_span_cycles");
  json.number(report.profile_span_cycles);
  json.key("profile_span_ms");
  json.number(report.profile_span_ms);
  json.key("at_offset");
  if (report.at_offset) {
    json.number(*report.at_offset);
  } else {
    json.null();
  }
  json.key("groups");
  json.begin_array();
  for (const auto& group : report.groups) write_group_json(json, group);
  json.end_array();
  json.key("samples");
  json.begin_array();
  for (const auto& sample : report.samples) write_sample_json(json, sample);
  json.end_array();
  json.end_object();
  return out;
}

std::string query_report_table(const QueryReport& report, const korvel_profile::Query& query) {
  std::string out = fmt::format("{} samples on {} tiles, {} matched; span {} cycles = {} ms at {}\n",
                                report.sample_count, report.tile_count, report.matched_sample_count,
                                report.profile_span_cycles, milliseconds(report.profile_span_ms),
                                clock_text(report.clock_hz));
  if (report.at_offset) out += fmt::format("running at offset {} cycles\n", *report.at_offset);
  if (query.group_by == korvel_profile::GroupBy::Metadata) {
    out += fmt::format("grouped by metadata \"{}\"\n", printable(query.metadata_key.value_or("")));
  }
  out += '\n';

  using Align = Table::Align;
  Table groups;
  for (const char* header : {"GROUP"}) groups.column(header, Align::Left);
  for (const char* header : {"SAMPLES", "TILES", "PHASES", "PHASE CYCLES", "PHASE MS", "WORK CYCLES", "AVG TILES",
                             "MEAN CYCLES", "P50", "P95", "MAX", "FIRST OFFSET", "LAST OFFSET"}) {
    groups.column(header, Align::Right);
  }
  for (const auto& g : report.groups) {
    groups.row({printable(g.name), fmt::format("{}", g.sample_count), fmt::format("{}", g.tile_count),
                fmt::format("{}", g.phase_count), fmt::format("{}", g.phase_cycles), milliseconds(g.phase_ms),
                fmt::format("{}", g.work_cycles), fmt::format("{:.2f}", g.average_active_tiles),
                fmt::format("{:.1f}", g.mean_cycles), fmt::format("{}", g.p50_cycles), fmt::format("{}", g.p95_cycles),
                fmt::format("{}", g.maximum_cycles), fmt::format("{}", g.first_offset),
                fmt::format("{}", g.last_offset)});
  }
  if (groups.empty()) {
    out += "no matching samples\n";
  } else {
    groups.render(out);
  }

  if (!report.samples.empty()) {
    out += fmt::format("\nlongest {} samples\n", report.samples.size());
    append_samples_table(out, report.samples);
  }
  return out;
}

std::string query_report_csv(const QueryReport& report) {
  std::set<std::string> dimension_keys;
  for (const auto& g : report.groups) {
    for (const auto& [name, value] : g.dimensions) dimension_keys.insert(name);
  }
  std::string out = "name";
  for (const auto& name : dimension_keys) out += ',' + csv_field(name);
  out +=
      ",sample_count,tile_count,phase_count,phase_cycles,phase_ms,work_cycles,average_active_tiles,mean_cycles,"
      "p50_cycles,p95_cycles,maximum_cycles,first_offset,last_offset\n";
  for (const auto& g : report.groups) {
    out += csv_field(g.name);
    for (const auto& name : dimension_keys) {
      out += ',';
      const auto found = g.dimensions.find(name);
      if (found != g.dimensions.end()) out += csv_field(found->second);
    }
    out += fmt::format(",{},{},{},{},{},{},{},{},{},{},{},{},{}\n", g.sample_count, g.tile_count, g.phase_count,
                       g.phase_cycles, json_double(g.phase_ms), g.work_cycles, json_double(g.average_active_tiles),
                       json_double(g.mean_cycles), g.p50_cycles, g.p95_cycles, g.maximum_cycles, g.first_offset,
                       g.last_offset);
  }
  return out;
}

std::string calibration_json(const CalibrationDatabase& database) {
  std::string out;
  JsonWriter json(out);
  json.begin_object();
  json.key("schema_version");
  json.number(std::uint64_t{database.schema_version});
  json.key("target");
  json.string(database.target);
  json.key("build_id");
  json.string(database.build_id);
  json.key("clock_hz");
  json.number(database.clock_hz);
  json.key("measurements");
  json.begin_array();
  for (const auto& m : database.measurements) {
    json.begin_object();
    json.key("key");
    json.begin_object();
    json.key("kernel");
    json.string(m.key.kernel);
    json.key("dimensions");
    json.begin_object();
    for (const auto& [name, value] : m.key.dimensions) {
      json.key(name);
      json.string(value);
    }
    json.end_object();
    json.end_object();
    json.key("samples");
    json.number(m.samples);
    json.key("minimum_cycles");
    json.number(std::uint64_t{m.minimum_cycles});
    json.key("median_cycles");
    json.number(std::uint64_t{m.median_cycles});
    json.key("p95_cycles");
    json.number(std::uint64_t{m.p95_cycles});
    json.key("maximum_cycles");
    json.number(std::uint64_t{m.maximum_cycles});
    json.end_object();
  }
  json.end_array();
  json.end_object();
  return out;
}

std::string calibration_table(const CalibrationDatabase& database) {
  std::string out = fmt::format("calibration of build \"{}\" for target \"{}\" at {}: {} measurements (cycles per invocation)\n\n",
                                printable(database.build_id), printable(database.target),
                                clock_text(database.clock_hz), database.measurements.size());
  using Align = Table::Align;
  Table table;
  table.column("KERNEL", Align::Left);
  table.column("DIMENSIONS", Align::Left);
  for (const char* header : {"SAMPLES", "MIN", "MEDIAN", "P95", "MAX"}) table.column(header, Align::Right);
  for (const auto& m : database.measurements) {
    std::string dimensions;
    for (const auto& [name, value] : m.key.dimensions) {
      if (!dimensions.empty()) dimensions += ' ';
      dimensions += printable(name) + '=' + printable(value);
    }
    table.row({printable(m.key.kernel), dimensions, fmt::format("{}", m.samples), fmt::format("{}", m.minimum_cycles),
               fmt::format("{}", m.median_cycles), fmt::format("{}", m.p95_cycles), fmt::format("{}", m.maximum_cycles)});
  }
  if (table.empty()) {
    out += "no compute samples with a kernel\n";
  } else {
    table.render(out);
  }
  return out;
}

}  // namespace korvel_tool
