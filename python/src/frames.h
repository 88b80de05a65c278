// pandas DataFrames of korvel's results.
//
// Numbers keep the width of their C++ field (uint64 for counts, cycles and
// offsets, uint32 for tiles, phases, epochs and durations); texts are str,
// kinds are categoricals. Columns are filled from C++ into numpy arrays, so a
// large frame never holds a Python object per row for its numeric columns.
#ifndef KORVEL_PYTHON_FRAMES_H_
#define KORVEL_PYTHON_FRAMES_H_

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "korvel/profile.h"
#include "korvel/profile/group_key.h"

namespace korvel_python {

// Columns are named as samples() names the same idea, so the frames merge
// on their keys.
//
// name, the group's key under `group_by` (kind as a categorical, kernel with
// "" for no kernel, operation; or the dimensions: phase and epoch, tile as
// uint32, metadata_key and metadata_value as str), then the GroupSummary
// fields in their order.
pybind11::object groups_frame(const std::vector<korvel_profile::GroupSummary>& groups,
                              korvel_profile::GroupBy group_by);

// name, the key columns as groups_frame, status (categorical "both",
// "only_base", "only_new"), then base_ and new_ of every GroupSummary figure
// (nullable: <NA> where the group is absent on that side), change_ of every
// figure (int64 or float64) and the four relative changes (nullable Float64).
pybind11::object comparison_groups_frame(const std::vector<korvel_profile::GroupComparison>& rows,
                                         korvel_profile::GroupBy group_by);

// tile, offset, end_offset, duration, kind, kernel and operation
// (categoricals), phase, epoch, and metadata as a tuple of (name, value).
pybind11::object sample_records_frame(const std::vector<korvel_profile::SampleRecord>& samples);

// kernel, dimensions (a tuple of (name, value) pairs in name order, so the
// column can be grouped and merged on), samples and the four cycle statistics.
pybind11::object measurements_frame(const std::vector<korvel_profile::CalibrationMeasurement>& measurements);

// Which metadata samples() gives a column of: every name, or the names listed.
struct MetadataChoice {
  bool every_name = false;
  std::vector<std::string> names;
};

// One row per sample of `profile`: tile, offset, end_offset and duration in
// cycles from the common origin, kind, kernel and operation as categoricals,
// phase, epoch, local_index, then one categorical per chosen metadata name
// (the step's first entry of that name; missing where it has none; prefixed
// "metadata_" if the name is one of the fixed columns). Every name comes in
// name order, listed names in the order given. Text categories are the texts
// the column uses, in byte order. kind's codes, phase, epoch and local_index
// are read-only views of the profile's memory, which their arrays keep
// alive; the other columns are computed without the GIL.
pybind11::object profile_samples_frame(const korvel_package::ProfileColumns& profile, const MetadataChoice& metadata);

}  // namespace korvel_python

#endif  // KORVEL_PYTHON_FRAMES_H_
