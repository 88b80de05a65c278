// korvel._korvel: the compiled half of the korvel Python package.
//
// Profiles stay C++ records behind a shared pointer; Python sees counts,
// DataFrames and dicts of the results. Reading, querying and calibrating run
// without the GIL, so threads can work on several profiles at once.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frames.h"
#include "korvel/profile.h"
#include "korvel/profile/query_words.h"
#include "report_output.h"  // the command's JSON, so to_dict() equals its output
#include "request.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel_python {
namespace {

struct ProfileFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct CalibrationFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A loaded profile. Queries only read the records, so copies of the handle
// share them.
struct Profile {
  std::shared_ptr<const korvel_package::ProfileReport> report;
  std::string path;
  std::uint64_t sample_count = 0;
};

struct QueryResult {
  korvel_profile::QueryReport report;
  korvel_profile::Query query;
};

struct Calibration {
  korvel_profile::CalibrationDatabase database;
};

std::uint64_t count_samples(const korvel_package::ProfileReport& report) {
  std::uint64_t total = 0;
  for (const auto& tile : report.tiles) total += tile.samples.size();
  return total;
}

// Reads the file; the caller has released the GIL.
korvel_package::ProfileReport read_or_fail(const std::string& path) {
  auto loaded = korvel_package::read_profile_file(path);
  if (!loaded.ok()) throw ProfileFailure(loaded.error);
  return std::move(*loaded.value);
}

Profile read_profile(const std::filesystem::path& path) {
  Profile profile;
  profile.path = path.string();
  {
    py::gil_scoped_release nogil;
    auto report = std::make_shared<const korvel_package::ProfileReport>(read_or_fail(profile.path));
    profile.sample_count = count_samples(*report);
    profile.report = std::move(report);
  }
  return profile;
}

QueryResult run_query(const Profile& profile, korvel_profile::Query query) {
  QueryResult result;
  {
    py::gil_scoped_release nogil;
    result.report = korvel_profile::query(*profile.report, query);
  }
  result.query = std::move(query);
  return result;
}

QueryResult profile_query(const Profile& profile, const py::object& query, const py::kwargs& request) {
  if (!query.is_none()) {
    if (!py::isinstance<korvel_profile::Query>(query)) {
      throw py::type_error("query() takes a korvel.Query; give a request's members as keyword arguments");
    }
    if (!request.empty()) throw py::type_error("query() takes a korvel.Query or keyword arguments, not both");
    return run_query(profile, query.cast<korvel_profile::Query>());
  }
  return run_query(profile, parse_request(request));
}

bool is_single_source(const py::handle& item) {
  return py::isinstance<py::str>(item) || py::isinstance<py::bytes>(item) || py::isinstance<Profile>(item) ||
         py::hasattr(item, "__fspath__");
}

Calibration calibrate(const py::iterable& sources, const std::string& target, const std::string& build_id) {
  if (is_single_source(sources)) {
    throw py::type_error("calibrate() takes a list of profiles or paths; wrap a single one in a list");
  }
  // calibrate_profiles wants the reports side by side. Paths are read straight
  // into place; a Profile's records are shared with its Python object, so they
  // are copied.
  std::vector<std::variant<std::shared_ptr<const korvel_package::ProfileReport>, std::string>> inputs;
  for (py::handle item : sources) {
    if (py::isinstance<Profile>(item)) {
      inputs.emplace_back(item.cast<const Profile&>().report);
    } else {
      inputs.emplace_back(item.cast<std::filesystem::path>().string());
    }
  }
  Calibration calibration;
  py::gil_scoped_release nogil;
  std::vector<korvel_package::ProfileReport> reports;
  reports.reserve(inputs.size());
  for (const auto& input : inputs) {
    if (const auto* shared = std::get_if<0>(&input)) {
      reports.push_back(**shared);
    } else {
      reports.push_back(read_or_fail(std::get<1>(input)));
    }
  }
  auto result = korvel_profile::calibrate_profiles(reports, target, build_id);
  if (!result.ok()) throw CalibrationFailure(result.error);
  calibration.database = std::move(*result.value);
  return calibration;
}

py::object json_loads(const std::string& text) { return py::module_::import("json").attr("loads")(text); }

std::string quoted(const std::string& text) { return py::repr(py::str(text)).cast<std::string>(); }

std::string query_repr(const korvel_profile::Query& query) {
  std::string text = "korvel.Query(";
  bool first = true;
  for (auto [name, value] : query_request(query)) {
    if (!first) text += ", ";
    first = false;
    text += name.cast<std::string>() + "=" + py::repr(value).cast<std::string>();
  }
  return text + ")";
}

void bind_query(py::module_& m) {
  using korvel_profile::Query;
  py::class_<Query>(m, "Query", R"pbdoc(
A query request: which samples to select, how to group and order them, how
many groups and samples to return.

Built from keyword arguments with the query file's member names and values,
checked by the query file reader itself::

    q = korvel.Query(kind="compute", group_by="tile", sort_by="work_cycles",
                     limit=8, sample_limit=5, metadata=[("block", "0")])

Members: group_by ("kind", "kernel", "operation", "phase", "tile",
"metadata"), sort_by ("phase_cycles", "work_cycles", "maximum_cycles",
"samples", "name"), kind ("exchange", "compute", "synchronization", "idle"),
kernel, operation_contains, metadata_key (str), tiles and phases (lists of
int), metadata (a list of names, (name, value) tuples or {"name", "value"}
dicts; every entry must match), at_offset, limit and sample_limit (int).
None or an absent member means the default. A bad request raises
korvel.QueryError with the reader's message.

Queries are immutable, compare equal by value and can be pickled.
)pbdoc")
      .def(py::init([](const py::kwargs& request) { return parse_request(request); }))
      .def_property_readonly(
          "group_by", [](const Query& q) { return std::string(korvel_profile::group_by_word(q.group_by)); },
          "The grouping word, e.g. \"kernel\".")
      .def_property_readonly(
          "sort_by", [](const Query& q) { return std::string(korvel_profile::sort_by_word(q.sort_by)); }, "The ordering word, e.g. \"phase_cycles\".")
      .def_property_readonly(
          "kind",
          [](const Query& q) -> std::optional<std::string> {
            if (!q.kind) return std::nullopt;
            return std::string(korvel_profile::step_kind_word(*q.kind));
          },
          "Only samples of this kind, or None for every kind.")
      .def_readonly("kernel", &Query::kernel, "Only samples of exactly this kernel (\"\" = no kernel), or None.")
      .def_readonly("operation_contains", &Query::operation_contains,
                    "Only samples whose operation contains this text, or None.")
      .def_property_readonly(
          "tiles", [](const Query& q) { return std::vector<std::uint32_t>(q.tiles.begin(), q.tiles.end()); },
          "Only these physical tiles, ascending; empty selects every tile.")
      .def_property_readonly(
          "phases", [](const Query& q) { return std::vector<std::uint32_t>(q.phases.begin(), q.phases.end()); },
          "Only these phases (any epoch), ascending; empty selects every phase.")
      .def_property_readonly(
          "metadata",
          [](const Query& q) {
            py::list filters;
            for (const auto& f : q.metadata) filters.append(py::make_tuple(f.name, py::cast(f.value)));
            return filters;
          },
          "The metadata filters as (name, value or None) tuples; all must match.")
      .def_readonly("metadata_key", &Query::metadata_key, "The metadata name grouped by under group_by=\"metadata\".")
      .def_readonly("at_offset", &Query::at_offset,
                    "Only samples running at this many cycles after the common origin, or None.")
      .def_readonly("limit", &Query::limit, "Keep at most this many groups, or None for all.")
      .def_readonly("sample_limit", &Query::sample_limit, "List this many longest samples; 0 lists none.")
      .def("to_request", &query_request, R"pbdoc(
The members that differ from the default, as a dict that is also a valid
query file (json.dump it) and that Query(**request) reads back.
)pbdoc")
      .def("__repr__", &query_repr)
      .def(py::self == py::self)
      .def(py::pickle([](const Query& q) { return query_request(q); },
                      [](const py::dict& request) { return parse_request(request); }));
}

std::string profile_repr(const Profile& p) {
  return "<korvel.Profile " + quoted(p.path) + ": " + std::to_string(p.report->tiles.size()) + " tiles, " +
         std::to_string(p.sample_count) + " samples at " + std::to_string(p.report->clock_hz) + " Hz>";
}

std::string report_repr(const QueryResult& r) {
  const auto& report = r.report;
  return "<korvel.QueryReport " + std::to_string(report.matched_sample_count) + " of " +
         std::to_string(report.sample_count) + " samples matched on " + std::to_string(report.tile_count) +
         " tiles: " + std::to_string(report.groups.size()) + " groups, " + std::to_string(report.samples.size()) +
         " samples listed; span " + std::to_string(report.profile_span_cycles) + " cycles>";
}

std::string calibration_repr(const Calibration& c) {
  const auto& db = c.database;
  return "<korvel.CalibrationDatabase build " + quoted(db.build_id) + " for target " + quoted(db.target) + " at " +
         std::to_string(db.clock_hz) + " Hz: " + std::to_string(db.measurements.size()) + " measurements>";
}

void bind_profile(py::module_& m) {
  py::class_<Profile>(m, "Profile", R"pbdoc(
A profile read with korvel.read_profile. Its records stay in C++; a Profile
can answer any number of queries, from several threads at once.
)pbdoc")
      .def_readonly("path", &Profile::path, "The file it was read from.")
      .def_property_readonly(
          "clock_hz", [](const Profile& p) { return p.report->clock_hz; }, "The tiles' clock in hertz.")
      .def_property_readonly(
          "tile_count", [](const Profile& p) { return p.report->tiles.size(); }, "Number of tile records.")
      .def_readonly("sample_count", &Profile::sample_count, "Number of samples on all tiles.")
      .def("query", &profile_query, "query"_a = py::none(), R"pbdoc(
Answers a query: a korvel.Query, or keyword arguments with the query file's
member names and values::

    report = profile.query(kind="compute", group_by="tile",
                           sort_by="work_cycles", limit=8, sample_limit=5)

Without arguments: every sample, grouped by kernel, most phase cycles first.
Returns a korvel.QueryReport; a bad request raises korvel.QueryError. The GIL
is released while the query runs.
)pbdoc")
      .def(
          "samples", [](const Profile& p) { return profile_samples_frame(*p.report); }, R"pbdoc(
Every sample as one row of a pandas DataFrame, in the profile's tile and
sample order:

- tile (uint32): the physical tile;
- offset (uint64): start in cycles after the profile's common origin, correct
  across counter wrap;
- duration (uint32): cycles;
- kind, kernel, operation: categoricals (kernel "" for no kernel);
- phase, epoch (uint32).

The columns are filled in C++ without the GIL; no Python object is made per
sample.
)pbdoc")
      .def("__repr__", &profile_repr);

  m.def("read_profile", &read_profile, "path"_a, R"pbdoc(
Reads a profile file (str or os.PathLike; "-" reads standard input) and
returns a korvel.Profile. A file that cannot be read or is not a valid profile
raises korvel.ProfileError with the reader's message, which names the file and
the JSON path, e.g. "run.json: tiles[0].samples[3].step.kind: expected one of
...". The GIL is released while the file is read.
)pbdoc");
}

void bind_report(py::module_& m) {
  py::class_<QueryResult, std::shared_ptr<QueryResult>>(m, "QueryReport", R"pbdoc(
The answer to one query. tile_count, sample_count and the span describe the
whole profile; matched_sample_count, groups and samples the matched samples.
)pbdoc")
      .def_property_readonly(
          "query", [](const QueryResult& r) { return r.query; }, "The korvel.Query it answers.")
      .def_property_readonly(
          "clock_hz", [](const QueryResult& r) { return r.report.clock_hz; }, "The profile's clock in hertz.")
      .def_property_readonly(
          "tile_count", [](const QueryResult& r) { return r.report.tile_count; }, "Tile records of the profile.")
      .def_property_readonly(
          "sample_count", [](const QueryResult& r) { return r.report.sample_count; }, "Samples of the profile.")
      .def_property_readonly(
          "matched_sample_count", [](const QueryResult& r) { return r.report.matched_sample_count; },
          "Samples the query selected.")
      .def_property_readonly(
          "profile_span_cycles", [](const QueryResult& r) { return r.report.profile_span_cycles; },
          "Largest end offset of any sample, in cycles.")
      .def_property_readonly(
          "profile_span_ms", [](const QueryResult& r) { return r.report.profile_span_ms; },
          "The span in milliseconds; 0.0 at clock 0.")
      .def_property_readonly(
          "at_offset", [](const QueryResult& r) { return r.report.at_offset; }, "The query's at_offset, or None.")
      .def_property_readonly(
          "groups", [](const QueryResult& r) { return groups_frame(r.report.groups); }, R"pbdoc(
The groups as a pandas DataFrame, in the report's order: name, one column per
dimension (phase, epoch and physicalTile as uint32; metadataKey and
metadataValue as str), then sample_count, tile_count, phase_count,
phase_cycles, phase_ms, work_cycles, average_active_tiles, mean_cycles,
p50_cycles, p95_cycles, maximum_cycles, first_offset, last_offset. Counts,
cycles and offsets are uint64, the percentiles and maximum uint32.
)pbdoc")
      .def_property_readonly(
          "samples", [](const QueryResult& r) { return sample_records_frame(r.report.samples); }, R"pbdoc(
The listed samples, longest first, as a pandas DataFrame: physical_tile,
offset, duration, phase, epoch, kind (categorical), operation, kernel and
metadata (a list of (name, value) tuples).
)pbdoc")
      .def(
          "to_dict", [](const QueryResult& r) { return json_loads(korvel_tool::query_report_json(r.report)); },
          "The report as korvel-profile query --format json writes it, read by json.loads.")
      .def("__repr__", &report_repr);
}

void bind_calibration(py::module_& m) {
  py::class_<Calibration, std::shared_ptr<Calibration>>(m, "CalibrationDatabase", R"pbdoc(
A calibration database: per kernel and metadata combination, the number of
samples and the minimum, median, 95th percentile and maximum cycles per
invocation.
)pbdoc")
      .def_property_readonly(
          "schema_version", [](const Calibration& c) { return c.database.schema_version; }, "Always 1.")
      .def_property_readonly(
          "target", [](const Calibration& c) { return c.database.target; }, "The target it applies to.")
      .def_property_readonly(
          "build_id", [](const Calibration& c) { return c.database.build_id; }, "The build it measures.")
      .def_property_readonly(
          "clock_hz", [](const Calibration& c) { return c.database.clock_hz; }, "The profiles' common clock.")
      .def_property_readonly(
          "measurements", [](const Calibration& c) { return measurements_frame(c.database.measurements); },
          R"pbdoc(
The measurements as a pandas DataFrame in key order: kernel, dimensions (a
dict of metadata name to value), samples (uint64), minimum_cycles,
median_cycles, p95_cycles, maximum_cycles (uint32).
)pbdoc")
      .def(
          "to_dict", [](const Calibration& c) { return json_loads(korvel_tool::calibration_json(c.database)); },
          "The database as korvel-profile calibrate --format json writes it, read by json.loads.")
      .def("__len__", [](const Calibration& c) { return c.database.measurements.size(); })
      .def("__repr__", &calibration_repr);

  m.def("calibrate", &calibrate, "profiles"_a, py::kw_only(), "target"_a, "build_id"_a, R"pbdoc(
Builds a calibration database from profiles of one build: a list of
korvel.Profile objects or paths (str or os.PathLike), mixed as you like.

Every compute sample that names a kernel counts once; its cycles are divided,
rounding up, by its "invocations" metadata, and it is keyed by kernel and by
its other metadata except "reason", "value" and "invocations".

Raises korvel.CalibrationError with "at least one profile is required" or
"profile clock frequencies differ", and korvel.ProfileError for a path that
cannot be read. Paths are read, and the calibration runs, without the GIL.
A path is read for the call alone; a Profile's records are copied for it,
since the calibration takes all reports side by side.
)pbdoc");
}

}  // namespace
}  // namespace korvel_python

PYBIND11_MODULE(_korvel, m) {
  using namespace korvel_python;
  m.doc() = "The compiled part of korvel; import korvel instead.";
  m.attr("__version__") = KORVEL_VERSION;

  // All three are ValueErrors: each reports input the library refused.
  auto profile_error = py::register_exception<ProfileFailure>(m, "ProfileError", PyExc_ValueError);
  profile_error.doc() = "A profile file that cannot be read or is not valid; the message is the reader's.";
  auto query_error = py::register_exception<QueryFailure>(m, "QueryError", PyExc_ValueError);
  query_error.doc() = "A query request the query file reader refuses; the message is the reader's.";
  auto calibration_error = py::register_exception<CalibrationFailure>(m, "CalibrationError", PyExc_ValueError);
  calibration_error.doc() = "One of the calibration's two failures, with its message.";

  bind_query(m);
  bind_profile(m);
  bind_report(m);
  bind_calibration(m);
}
