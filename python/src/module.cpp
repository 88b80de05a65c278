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
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "frames.h"
#include "korvel/profile.h"
#include "korvel/profile/query_words.h"
#include "korvel/profile/calibration_store.h"
#include "output/diff_output.h"    // likewise for diff
#include "output/report_output.h"  // the command's JSON, so to_dict() equals its output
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

// A calibration in progress, one profile at a time; see korvel.Partial.
// Adding and merging run without the GIL, so two Python threads can reach one
// partial at once; its mutex keeps their changes apart.
struct Partial {
  korvel_profile::PartialCalibration partial;
  std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();

  Partial() = default;
  explicit Partial(korvel_profile::PartialCalibration p) : partial(std::move(p)) {}
};

void fail_calibration(const korvel_package::Status& status) {
  if (!status.ok()) throw CalibrationFailure(status.error);
}

void partial_add(Partial& self, const py::handle& source) {
  if (py::isinstance<Profile>(source)) {
    auto report = source.cast<const Profile&>().report;
    py::gil_scoped_release nogil;
    const std::lock_guard hold(*self.mutex);
    fail_calibration(korvel_profile::add_profile(self.partial, *report));
    return;
  }
  if (!py::isinstance<py::str>(source) && !py::isinstance<py::bytes>(source) && !py::hasattr(source, "__fspath__")) {
    throw py::type_error("Partial.add() takes a korvel.Profile or a path");
  }
  const std::string path = source.cast<std::filesystem::path>().string();
  py::gil_scoped_release nogil;
  // The report lives only for this call: a partial never keeps samples.
  const auto report = read_or_fail(path);
  const std::lock_guard hold(*self.mutex);
  fail_calibration(korvel_profile::add_profile(self.partial, report));
}

void partial_merge(Partial& self, const Partial& other) {
  if (&self == &other) {
    // Merging a partial with itself counts its samples twice; the library
    // takes two objects, so give it a copy.
    py::gil_scoped_release nogil;
    const std::lock_guard hold(*self.mutex);
    const auto copy = other.partial;
    fail_calibration(korvel_profile::merge_partials(self.partial, copy));
    return;
  }
  py::gil_scoped_release nogil;
  const std::scoped_lock hold(*self.mutex, *other.mutex);
  fail_calibration(korvel_profile::merge_partials(self.partial, other.partial));
}

Partial partial_from_bytes(const py::bytes& data) {
  std::string_view bytes = data;
  Partial out;
  auto parsed = korvel_profile::parse_partial(bytes);
  if (!parsed.ok()) throw CalibrationFailure(parsed.error);
  out.partial = std::move(*parsed.value);
  return out;
}

py::bytes partial_to_bytes(const Partial& self) {
  std::string bytes;
  {
    py::gil_scoped_release nogil;
    const std::lock_guard hold(*self.mutex);
    bytes = korvel_profile::serialize_partial(self.partial);
  }
  return py::bytes(bytes);
}

Calibration partial_finish(const Partial& self, const std::string& target, const std::string& build_id) {
  Calibration calibration;
  py::gil_scoped_release nogil;
  const std::lock_guard hold(*self.mutex);
  auto result = korvel_profile::finish_calibration(self.partial, target, build_id);
  if (!result.ok()) throw CalibrationFailure(result.error);
  calibration.database = std::move(*result.value);
  return calibration;
}

// One side of a comparison: a Profile as it is, or a path read for the call.
std::shared_ptr<const korvel_package::ProfileReport> diff_side(const py::handle& source, std::string& name) {
  if (py::isinstance<Profile>(source)) {
    const auto& profile = source.cast<const Profile&>();
    name = profile.path;
    return profile.report;
  }
  if (!py::isinstance<py::str>(source) && !py::isinstance<py::bytes>(source) && !py::hasattr(source, "__fspath__")) {
    throw py::type_error("diff() takes korvel.Profile objects or paths");
  }
  name = source.cast<std::filesystem::path>().string();
  return nullptr;
}

struct Comparison {
  korvel_profile::QueryComparison comparison;
  korvel_profile::Query query;
  korvel_output::DiffSources sources;
};

Comparison diff(const py::object& base, const py::object& next, const py::object& query, const py::kwargs& request) {
  Comparison out;
  if (!query.is_none()) {
    if (!py::isinstance<korvel_profile::Query>(query)) {
      throw py::type_error("diff() takes a korvel.Query; give a request's members as keyword arguments");
    }
    if (!request.empty()) throw py::type_error("diff() takes a korvel.Query or keyword arguments, not both");
    out.query = query.cast<korvel_profile::Query>();
  } else {
    out.query = parse_request(request);
  }
  auto base_report = diff_side(base, out.sources.base_name);
  auto new_report = diff_side(next, out.sources.new_name);
  py::gil_scoped_release nogil;
  if (!base_report) {
    base_report = std::make_shared<const korvel_package::ProfileReport>(read_or_fail(out.sources.base_name));
  }
  if (!new_report) {
    new_report = std::make_shared<const korvel_package::ProfileReport>(read_or_fail(out.sources.new_name));
  }
  out.comparison = korvel_profile::compare_profiles(*base_report, *new_report, out.query);
  return out;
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
          "to_dict", [](const QueryResult& r) { return json_loads(korvel_output::query_report_json(r.report)); },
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
          "to_dict", [](const Calibration& c) { return json_loads(korvel_output::calibration_json(c.database)); },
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

std::string partial_repr(const Partial& p) {
  const std::lock_guard hold(*p.mutex);
  return "<korvel.Partial " + std::to_string(p.partial.profile_count) + " profiles at " +
         std::to_string(p.partial.clock_hz) + " Hz: " + std::to_string(p.partial.measurements.size()) + " keys>";
}

void bind_partial(py::module_& m) {
  py::class_<Partial>(m, "Partial", R"pbdoc(
A calibration in progress: every sample's cycles of the profiles added so
far, per key, nothing summarised yet. Add profiles one at a time (each is read,
added and dropped), merge partials made elsewhere, and finish::

    part = korvel.Partial()
    part.add("run1.json")
    other = korvel.Partial.from_bytes(bytes_from_another_machine)
    part.merge(other)
    db = part.finish(target="demo", build_id="b1")

Adding and merging in any order and grouping gives, bit for bit, the database
korvel.calibrate gives for all the profiles at once. A partial pickles as its
bytes (to_bytes). Adding and merging release the GIL; several threads may use
one partial, each change waiting for the one before.
)pbdoc")
      .def(py::init<>(), "The empty partial: no profile yet.")
      .def("add", &partial_add, "profile"_a, R"pbdoc(
Adds the samples of one profile: a korvel.Profile or a path (str or
os.PathLike), which is read for the call alone. Raises korvel.CalibrationError
with "profile clock frequencies differ" when the partial already holds a
profile of another clock (the partial is then unchanged), and
korvel.ProfileError for a path that cannot be read.
)pbdoc")
      .def("merge", &partial_merge, "other"_a, R"pbdoc(
Adds everything another korvel.Partial holds. Raises korvel.CalibrationError
with "profile clock frequencies differ" when both hold profiles of different
clocks; this partial is then unchanged. Returns None.
)pbdoc")
      .def("to_bytes", &partial_to_bytes, R"pbdoc(
The partial as compact bytes for other processes and machines;
Partial.from_bytes reads them back into an equal partial.
)pbdoc")
      .def_static("from_bytes", &partial_from_bytes, "data"_a, R"pbdoc(
Reads bytes made by to_bytes. Bytes that are not a partial raise
korvel.CalibrationError naming the byte offset, e.g. "partial calibration:
... at byte 8".
)pbdoc")
      .def("finish", &partial_finish, py::kw_only(), "target"_a, "build_id"_a, R"pbdoc(
The korvel.CalibrationDatabase of everything added, as korvel.calibrate
returns it. Raises korvel.CalibrationError with "at least one profile is
required" when nothing was added. The partial is unchanged and can take more.
)pbdoc")
      .def_property_readonly(
          "profile_count", [](const Partial& p) {
            const std::lock_guard hold(*p.mutex);
            return p.partial.profile_count;
          },
          "Profiles added, directly or through merges.")
      .def_property_readonly(
          "clock_hz", [](const Partial& p) {
            const std::lock_guard hold(*p.mutex);
            return p.partial.clock_hz;
          },
          "The clock of every profile added; 0 while there is none.")
      .def("__len__", [](const Partial& p) {
            const std::lock_guard hold(*p.mutex);
            return p.partial.measurements.size();
          }, "Number of keys.")
      .def(
          "__eq__",
          [](const Partial& a, const py::object& b) -> py::object {
            if (!py::isinstance<Partial>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            const auto& other = b.cast<const Partial&>();
            if (&a == &other) return py::bool_(true);
            const std::scoped_lock hold(*a.mutex, *other.mutex);
            return py::bool_(a.partial == other.partial);
          },
          py::is_operator())
      .def("__repr__", &partial_repr)
      .def(py::pickle([](const Partial& p) { return py::make_tuple(partial_to_bytes(p)); },
                      [](const py::tuple& state) { return partial_from_bytes(state[0].cast<py::bytes>()); }));
}

struct Store {
  korvel_profile::CalibrationStore store;
};

Store read_store(const std::filesystem::path& path) {
  Store out;
  const std::string name = path.string();
  py::gil_scoped_release nogil;
  auto read = korvel_profile::read_calibration_store(name);
  if (!read.ok()) throw CalibrationFailure(read.error);
  out.store = std::move(*read.value);
  return out;
}

Calibration store_database(const Store& s) {
  return partial_finish(Partial(s.store.partial), s.store.target, s.store.build_id);
}

void bind_store(py::module_& m) {
  py::class_<Store>(m, "CalibrationStore", R"pbdoc(
A calibration store as korvel-profile calibrate -o writes it: the exact
partial calibration of its profiles, with target, build id and the files it
was made from.
)pbdoc")
      .def_property_readonly(
          "target", [](const Store& s) { return s.store.target; }, "The target it applies to.")
      .def_property_readonly(
          "build_id", [](const Store& s) { return s.store.build_id; }, "The build it measures.")
      .def_property_readonly(
          "clock_hz", [](const Store& s) { return s.store.partial.clock_hz; }, "The profiles' common clock.")
      .def_property_readonly(
          "sources",
          [](const Store& s) {
            py::list files, sizes, fingerprints;
            for (const auto& source : s.store.sources) {
              files.append(py::str(source.file));
              sizes.append(source.size_bytes);
              fingerprints.append(py::str(source.fingerprint));
            }
            return py::module_::import("pandas").attr("DataFrame")(py::dict(
                "file"_a = files, "size_bytes"_a = py::module_::import("numpy").attr("array")(sizes, "dtype"_a = "uint64"),
                "fingerprint"_a = fingerprints));
          },
          "The profiles it was made from, as a DataFrame: file, size_bytes (uint64), fingerprint.")
      .def_property_readonly(
          "partial", [](const Store& s) { return Partial(s.store.partial); },
          "Its korvel.Partial, to merge with others or finish.")
      .def("database", &store_database, R"pbdoc(
The korvel.CalibrationDatabase of the store, with its target and build id:
what korvel-profile calibrate --format json shows for it.
)pbdoc")
      .def_property_readonly(
          "measurements", [](const Store& s) { return measurements_frame(store_database(s).database.measurements); },
          "The measurements as a DataFrame, as CalibrationDatabase.measurements.")
      .def(
          "to_dict", [](const Store& s) { return json_loads(korvel_profile::calibration_store_json(s.store)); },
          "The store's JSON, read by json.loads.")
      .def("__repr__", [](const Store& s) {
        return "<korvel.CalibrationStore build " + quoted(s.store.build_id) + " for target " + quoted(s.store.target) +
               ": " + std::to_string(s.store.sources.size()) + " profiles, " +
               std::to_string(s.store.partial.measurements.size()) + " keys>";
      });

  m.def("read_calibration_store", &read_store, "path"_a, R"pbdoc(
Reads a calibration store file (str or os.PathLike; "-" reads standard input),
as written by korvel-profile calibrate ... -o store.json. A file that cannot
be read or is not a valid store raises korvel.CalibrationError with the
reader's message, "<file>: <JSON path>: <what>". The GIL is released while
reading.
)pbdoc");
}

py::dict totals_dict(const korvel_profile::ReportTotals& t) {
  return py::dict("clock_hz"_a = t.clock_hz, "tile_count"_a = t.tile_count, "sample_count"_a = t.sample_count,
                  "matched_sample_count"_a = t.matched_sample_count, "profile_span_cycles"_a = t.profile_span_cycles,
                  "profile_span_ms"_a = t.profile_span_ms);
}

std::string comparison_repr(const Comparison& c) {
  std::size_t counts[3] = {0, 0, 0};
  for (const auto& g : c.comparison.groups) ++counts[static_cast<int>(g.status)];
  return "<korvel.Comparison " + quoted(c.sources.base_name) + " -> " + quoted(c.sources.new_name) + ": " +
         std::to_string(c.comparison.groups.size()) + " groups (" + std::to_string(counts[0]) + " both, " +
         std::to_string(counts[1]) + " only_base, " + std::to_string(counts[2]) + " only_new)>";
}

void bind_diff(py::module_& m) {
  py::class_<Comparison, std::shared_ptr<Comparison>>(m, "Comparison", R"pbdoc(
The comparison of two runs answered by korvel.diff: the query's groups over a
base and a new profile, matched by name and dimensions. The whole-report
figures of each side are the dicts base and new; the groups, with every
figure of both sides and its change, are the DataFrame groups.
)pbdoc")
      .def_property_readonly(
          "query", [](const Comparison& c) { return c.query; }, "The korvel.Query both sides answer.")
      .def_property_readonly(
          "base_file", [](const Comparison& c) { return c.sources.base_name; }, "The base profile's path.")
      .def_property_readonly(
          "new_file", [](const Comparison& c) { return c.sources.new_name; }, "The new profile's path.")
      .def_property_readonly(
          "base", [](const Comparison& c) { return totals_dict(c.comparison.base_totals); }, R"pbdoc(
The base report's whole-report figures: clock_hz, tile_count, sample_count,
matched_sample_count, profile_span_cycles, profile_span_ms.
)pbdoc")
      .def_property_readonly(
          "new", [](const Comparison& c) { return totals_dict(c.comparison.new_totals); },
          "The new report's whole-report figures, as base.")
      .def_property_readonly(
          "at_offset", [](const Comparison& c) { return c.comparison.at_offset; }, "The query's at_offset, or None.")
      .def_property_readonly(
          "groups", [](const Comparison& c) { return comparison_groups_frame(c.comparison.groups); }, R"pbdoc(
The compared groups as a pandas DataFrame, largest change of the query's sort
figure first: name, one column per dimension, status (categorical "both",
"only_base" or "only_new"), base_ and new_ of every group figure (nullable
UInt64/UInt32/Float64, <NA> on the side where the group is absent), change_
of every figure (new minus base, an absent side counting as zeros; int64 or
float64) and relative_phase_cycles, relative_work_cycles,
relative_p50_cycles, relative_p95_cycles (nullable Float64, <NA> where the
base figure is 0).
)pbdoc")
      .def_property_readonly(
          "base_samples", [](const Comparison& c) { return sample_records_frame(c.comparison.base_samples); },
          "The base's longest samples (at most sample_limit), as QueryReport.samples.")
      .def_property_readonly(
          "new_samples", [](const Comparison& c) { return sample_records_frame(c.comparison.new_samples); },
          "The new profile's longest samples, likewise.")
      .def(
          "to_dict",
          [](const Comparison& c) { return json_loads(korvel_output::comparison_json(c.comparison, c.sources)); },
          "The comparison as korvel-profile diff BASE NEW --format json writes it, read by json.loads.")
      .def("__len__", [](const Comparison& c) { return c.comparison.groups.size(); }, "Number of groups.")
      .def("__repr__", &comparison_repr);

  m.def("diff", &diff, "base"_a, "new"_a, "query"_a = py::none(), R"pbdoc(
Compares two runs: answers one query over a base and a new profile
(korvel.Profile objects or paths) and matches their groups by name and
dimensions. The query is a korvel.Query or keyword arguments as for
Profile.query; its limit keeps the groups whose sort figure changed most, so
a group that vanished is kept if its change is among the largest::

    c = korvel.diff("before.json", "after.json", group_by="kernel", limit=10)
    c.groups[["name", "status", "change_phase_cycles", "relative_p50_cycles"]]
    c.base["profile_span_cycles"], c.new["profile_span_cycles"]

Returns a korvel.Comparison (groups as a DataFrame, whole-report figures as
attributes, to_dict() equal to the command's JSON). A bad request raises
korvel.QueryError, a path that cannot be read korvel.ProfileError. Reading
and comparing release the GIL.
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
  bind_partial(m);
  bind_diff(m);
  bind_store(m);
}
