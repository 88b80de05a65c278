// korvel.KorvelWarning: what the command prints as "warning:" reaches Python
// through the warnings module, so filters, -W and pytest.warns all work.
#ifndef KORVEL_PYTHON_WARNINGS_H_
#define KORVEL_PYTHON_WARNINGS_H_

#include <pybind11/pybind11.h>

#include <string>

namespace korvel_python {

// Registers korvel.KorvelWarning (a UserWarning) on the module.
void register_warning_category(pybind11::module_& m);

// warnings.warn(message, korvel.KorvelWarning), pointing at the caller's line.
// Needs the GIL; raises what the warnings filter raises (an "error" filter).
void warn(const std::string& message);

}  // namespace korvel_python

#endif  // KORVEL_PYTHON_WARNINGS_H_
