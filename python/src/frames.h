// pandas DataFrames of korvel's results.
//
// Numbers keep the width of their C++ field (uint64 for counts, cycles and
// offsets, uint32 for tiles, phases, epochs and durations); texts are str,
// kinds are categoricals. Columns are filled from C++ into numpy arrays, so a
// large frame never holds a Python object per row for its numeric columns.
#ifndef KORVEL_PYTHON_FRAMES_H_
#define KORVEL_PYTHON_FRAMES_H_

#include <pybind11/pybind11.h>

#include <vector>

#include "korvel/profile.h"

namespace korvel_python {

// name, one column per dimension key (sorted; "phase", "epoch" and
// "physicalTile" as uint32), then the GroupSummary fields in their order.
pybind11::object groups_frame(const std::vector<korvel_profile::GroupSummary>& groups);

// name, one column per dimension key, status (categorical "both",
// "only_base", "only_new"), then base_ and new_ of every GroupSummary figure
// (nullable: <NA> where the group is absent on that side), change_ of every
// figure (int64 or float64) and the four relative changes (nullable Float64).
pybind11::object comparison_groups_frame(const std::vector<korvel_profile::GroupComparison>& rows);

// The SampleRecord fields in their order; metadata as a list of (name, value).
pybind11::object sample_records_frame(const std::vector<korvel_profile::SampleRecord>& samples);

// kernel, dimensions (a dict per row, since every key has its own names),
// samples and the four cycle statistics.
pybind11::object measurements_frame(const std::vector<korvel_profile::CalibrationMeasurement>& measurements);

// One row per sample of `report`: tile, offset and duration in cycles from the
// common origin, kind, kernel and operation as categoricals, phase, epoch.
// The pass over the report runs without the GIL.
pybind11::object profile_samples_frame(const korvel_package::ProfileReport& report);

}  // namespace korvel_python

#endif  // KORVEL_PYTHON_FRAMES_H_
