/*
 * Creates korvel.KorvelWarning as a UserWarning subclass on the module and issues it through
 * Python's warnings machinery.
 */
#include "warnings.h"

namespace py = pybind11;

namespace korvel_python {

void register_warning_category(py::module_& m) {
  PyObject* category = PyErr_NewExceptionWithDoc(
      "korvel.KorvelWarning",
      "Input that korvel reads and answers, but whose answer may not mean what it seems: a physical tile given twice, "
      "samples out of order, a query setting that is ignored, a profile counted twice in a calibration.",
      PyExc_UserWarning, nullptr);
  if (category == nullptr) throw py::error_already_set();
  // reinterpret_steal takes over the new reference, which the module then holds.
  m.add_object("KorvelWarning", py::reinterpret_steal<py::object>(category));
}

void warn(const std::string& message) {
  const py::object category = py::module_::import("korvel._korvel").attr("KorvelWarning");
  // A nonzero result means a filter turned the warning into an exception, which propagates as
  // error_already_set.
  if (PyErr_WarnEx(category.ptr(), message.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace korvel_python
