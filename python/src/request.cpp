#include "request.h"

#include <pybind11/stl.h>

#include <string_view>
#include <utility>

#include "output/json_writer.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_words.h"

namespace py = pybind11;

namespace korvel_python {
namespace {

void append_value(std::string& out, py::handle value);

void append_string(std::string& out, py::handle text) {
  korvel_output::append_json_string(out, text.cast<std::string>());
}

template <typename Items>
void append_array(std::string& out, const Items& items) {
  out += '[';
  bool first = true;
  for (py::handle item : items) {
    if (!first) out += ',';
    first = false;
    append_value(out, item);
  }
  out += ']';
}

void append_value(std::string& out, py::handle value) {
  PyObject* object = value.ptr();
  if (value.is_none()) {
    out += "null";
  } else if (PyBool_Check(object)) {
    out += object == Py_True ? "true" : "false";
  } else if (PyUnicode_Check(object)) {
    append_string(out, value);
  } else if (PyFloat_Check(object)) {
    // Written as Python spells it, so 2.0 reaches the reader as a fractional
    // number and is refused like the same value in a query file.
    out += py::repr(value).cast<std::string>();
  } else if (PyIndex_Check(object)) {
    // Python ints of any size and numpy integers; the reader checks the range.
    auto number = py::reinterpret_steal<py::object>(PyNumber_Index(object));
    if (!number) throw py::error_already_set();
    out += py::str(number).cast<std::string>();
  } else if (PyDict_Check(object)) {
    out += '{';
    bool first = true;
    for (auto [key, item] : value.cast<py::dict>()) {
      if (!PyUnicode_Check(key.ptr())) throw py::type_error("query request: member names must be str");
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      append_value(out, item);
    }
    out += '}';
  } else if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) {
    append_array(out, value);
  } else {
    throw py::type_error("query request: a " + py::type::of(value).attr("__name__").cast<std::string>() +
                         " cannot be written in a query");
  }
}

// "metadata" entries may be given the Python way: "name" or (name, value).
void append_metadata(std::string& out, py::handle filters) {
  if (!PyList_Check(filters.ptr()) && !PyTuple_Check(filters.ptr())) {
    append_value(out, filters);  // the reader names the wrong type
    return;
  }
  out += '[';
  bool first = true;
  for (py::handle entry : filters) {
    if (!first) out += ',';
    first = false;
    const bool pair = PyTuple_Check(entry.ptr()) || PyList_Check(entry.ptr());
    const py::ssize_t size = pair ? py::len(entry) : 0;
    if (PyUnicode_Check(entry.ptr())) {
      out += "{\"name\":";
      append_string(out, entry);
      out += '}';
    } else if (pair && (size == 1 || size == 2)) {
      const auto items = py::reinterpret_borrow<py::sequence>(entry);
      out += "{\"name\":";
      append_value(out, items[0]);
      if (size == 2) {
        out += ",\"value\":";
        append_value(out, items[1]);
      }
      out += '}';
    } else {
      append_value(out, entry);
    }
  }
  out += ']';
}

}  // namespace

std::string request_json(const py::dict& request) {
  std::string out = "{";
  bool first = true;
  for (auto [key, value] : request) {
    if (!first) out += ',';
    first = false;
    append_string(out, key);
    out += ':';
    if (key.cast<std::string_view>() == "metadata") {
      append_metadata(out, value);
    } else {
      append_value(out, value);
    }
  }
  out += '}';
  return out;
}

korvel_profile::Query parse_request(const py::dict& request) {
  const std::string json = request_json(request);
  auto parsed = korvel_profile::parse_query(json, kRequestSource);
  if (!parsed.ok()) throw QueryFailure(parsed.error);
  return std::move(*parsed.value);
}

py::dict query_request(const korvel_profile::Query& query) {
  const korvel_profile::Query defaults;
  py::dict request;
  if (query.group_by != defaults.group_by) request["group_by"] = korvel_profile::group_by_word(query.group_by);
  if (query.sort_by != defaults.sort_by) request["sort_by"] = korvel_profile::sort_by_word(query.sort_by);
  if (query.kind) request["kind"] = korvel_profile::step_kind_word(*query.kind);
  if (query.kernel) request["kernel"] = *query.kernel;
  if (query.operation_contains) request["operation_contains"] = *query.operation_contains;
  if (!query.tiles.empty()) request["tiles"] = py::cast(std::vector<std::uint32_t>(query.tiles.begin(), query.tiles.end()));
  if (!query.phases.empty()) {
    request["phases"] = py::cast(std::vector<std::uint32_t>(query.phases.begin(), query.phases.end()));
  }
  if (!query.metadata.empty()) {
    py::list filters;
    for (const auto& filter : query.metadata) {
      py::dict entry;
      entry["name"] = filter.name;
      if (filter.value) entry["value"] = *filter.value;
      filters.append(std::move(entry));
    }
    request["metadata"] = std::move(filters);
  }
  if (query.metadata_key) request["metadata_key"] = *query.metadata_key;
  if (query.at_offset) request["at_offset"] = *query.at_offset;
  if (query.limit) request["limit"] = *query.limit;
  if (query.sample_limit != defaults.sample_limit) request["sample_limit"] = query.sample_limit;
  return request;
}

}  // namespace korvel_python
