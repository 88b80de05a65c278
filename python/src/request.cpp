#include "request.h"

#include <pybind11/stl.h>

#include <string_view>
#include <utility>

#include "output/json_writer.h"
#include "warnings.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_members.h"
#include "korvel/profile/query_words.h"

namespace py = pybind11;

namespace korvel_python {
namespace {

// The member being written, for messages about values JSON cannot carry.
struct Writer {
  std::string out;
  std::string_view member;
};

void append_value(Writer& w, py::handle value);

void append_string(Writer& w, py::handle text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (utf8 == nullptr) {
    // A lone surrogate (say from a file name decoded with surrogateescape)
    // has no UTF-8 form, so no query can hold it.
    PyErr_Clear();
    throw QueryFailure(std::string(kRequestSource) + ": " + std::string(w.member) +
                       ": a text with a lone surrogate (no UTF-8 form) cannot be part of a query");
  }
  korvel_output::append_json_string(w.out, std::string_view(utf8, static_cast<std::size_t>(size)));
}

template <typename Items>
void append_array(Writer& w, const Items& items) {
  w.out += '[';
  bool first = true;
  for (py::handle item : items) {
    if (!first) w.out += ',';
    first = false;
    append_value(w, item);
  }
  w.out += ']';
}

// Whatever iterates as a sequence of values: numpy arrays, pandas Index and
// Series, range, generators. Texts, bytes and mappings do not count.
bool is_plain_iterable(py::handle value) {
  PyObject* object = value.ptr();
  if (PyUnicode_Check(object) || PyBytes_Check(object) || PyByteArray_Check(object) || PyDict_Check(object)) {
    return false;
  }
  if (PyMapping_Check(object) && !PySequence_Check(object) && py::hasattr(value, "keys")) return false;
  return py::isinstance<py::iterable>(value);
}

void append_value(Writer& w, py::handle value) {
  std::string& out = w.out;
  PyObject* object = value.ptr();
  if (value.is_none()) {
    out += "null";
  } else if (PyBool_Check(object)) {
    out += object == Py_True ? "true" : "false";
  } else if (PyUnicode_Check(object)) {
    append_string(w, value);
  } else if (PyFloat_Check(object)) {
    // Written as Python spells it, so 2.0 reaches the reader as a fractional
    // number and is refused like the same value in a query file.
    out += py::repr(value).cast<std::string>();
  } else if (PyList_Check(object) || PyTuple_Check(object) || PyAnySet_Check(object)) {
    append_array(w, value);
  } else if (is_plain_iterable(value)) {
    // numpy arrays come here, not as an index. Iterated once, so a
    // generator is consumed here and nowhere else.
    append_array(w, py::reinterpret_borrow<py::iterable>(value));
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
      append_string(w, key);
      out += ':';
      append_value(w, item);
    }
    out += '}';
  } else {
    throw py::type_error("query request: a " + py::type::of(value).attr("__name__").cast<std::string>() +
                         " cannot be written in a query");
  }
}

// "metadata" entries may be given the Python way: "name" or (name, value).
void append_metadata(Writer& w, py::handle filters) {
  std::string& out = w.out;
  if (!PyList_Check(filters.ptr()) && !PyTuple_Check(filters.ptr()) && !is_plain_iterable(filters)) {
    append_value(w, filters);  // the reader names the wrong type
    return;
  }
  out += '[';
  bool first = true;
  for (py::handle entry : py::reinterpret_borrow<py::iterable>(filters)) {
    if (!first) out += ',';
    first = false;
    const bool pair = PyTuple_Check(entry.ptr()) || PyList_Check(entry.ptr());
    const py::ssize_t size = pair ? py::len(entry) : 0;
    if (PyUnicode_Check(entry.ptr())) {
      out += "{\"name\":";
      append_string(w, entry);
      out += '}';
    } else if (pair && (size == 1 || size == 2)) {
      const auto items = py::reinterpret_borrow<py::sequence>(entry);
      out += "{\"name\":";
      append_value(w, items[0]);
      if (size == 2) {
        out += ",\"value\":";
        append_value(w, items[1]);
      }
      out += '}';
    } else {
      append_value(w, entry);
    }
  }
  out += ']';
}

}  // namespace

std::string request_json(const py::dict& request) {
  Writer w;
  w.out = "{";
  bool first = true;
  for (auto [key, value] : request) {
    if (!first) w.out += ',';
    first = false;
    w.member = "(a keyword)";
    append_string(w, key);
    const std::string member = key.cast<std::string>();
    w.member = member;
    w.out += ':';
    if (member == "metadata") {
      append_metadata(w, value);
    } else {
      append_value(w, value);
    }
  }
  w.out += '}';
  return std::move(w.out);
}

void warn_about(const korvel_profile::Query& query) {
  using korvel_profile::GroupBy;
  if (query.group_by == GroupBy::Metadata && !query.metadata_key) {
    warn("grouping by metadata without metadata_key groups by the entry with the empty name: steps without one "
         "fall in one group \"(missing)\"");
  }
  if (query.group_by != GroupBy::Metadata && query.metadata_key) {
    warn("the metadata key " + py::repr(py::str(*query.metadata_key)).cast<std::string>() +
         " is ignored: it applies only to group_by=\"metadata\"");
  }
}

korvel_profile::Query parse_request(const py::dict& request) {
  const std::string json = request_json(request);
  auto parsed = korvel_profile::parse_query(json, kRequestSource);
  if (!parsed.ok()) throw QueryFailure(parsed.error);
  warn_about(*parsed.value);
  return std::move(*parsed.value);
}

py::dict query_members(const korvel_profile::Query& query) {
  return py::module_::import("json").attr("loads")(korvel_profile::query_json(query));
}

py::dict query_request(const korvel_profile::Query& query) {
  static const std::string defaults_json = korvel_profile::query_json(korvel_profile::Query{});
  const py::dict defaults = py::module_::import("json").attr("loads")(defaults_json);
  py::dict request;
  for (auto [name, value] : query_members(query)) {
    if (!value.equal(defaults[name])) request[name] = value;
  }
  return request;
}

}  // namespace korvel_python
