// The renderings of a comparison of two runs: an aligned table (80 columns,
// or every figure when wide), JSON and CSV, written as they are made.
#ifndef KORVEL_OUTPUT_DIFF_OUTPUT_H_
#define KORVEL_OUTPUT_DIFF_OUTPUT_H_

#include <string>

#include "korvel/profile/query.h"
#include "korvel/profile/query_diff.h"
#include "output/text_output.h"

namespace korvel_output {

// How the two profiles are named in the output: their paths as given.
struct DiffSources {
  std::string base_name;
  std::string new_name;
};

// The two reports' totals side by side, then one row per group. The narrow
// form shows the query's sort figure (phase cycles for name order), base and
// new, its change and change in percent, and "new" or "gone" for a group on
// one side only; group names are shortened (to no fewer than 12 columns) so
// that the group rows fit 80 columns. The wide form shows every figure and
// the full names. `hidden_groups` is how many groups a limit cut from the
// comparison; a line under the table counts them.
void write_comparison_table(TextOutput& out, const korvel_profile::QueryComparison& comparison,
                            const korvel_profile::Query& query, const DiffSources& sources, bool wide,
                            std::uint64_t hidden_groups = 0);
std::string comparison_table(const korvel_profile::QueryComparison& comparison, const korvel_profile::Query& query,
                             const DiffSources& sources, bool wide);

// {"base": {...}, "new": {...}, "at_offset", "groups": [{"name", "dimensions",
// "status", "base", "new", "change"}]}. Each side holds its file, totals and
// listed samples; a group's "base" and "new" are written as `query --format
// json` writes a group, or null.
void write_comparison_json(TextOutput& out, const korvel_profile::QueryComparison& comparison,
                           const DiffSources& sources);
std::string comparison_json(const korvel_profile::QueryComparison& comparison, const DiffSources& sources);

// One row per group: name, one column per dimension key, status, then base_,
// new_ and change_ of every figure and the relative changes; cells of an
// absent side are empty.
void write_comparison_csv(TextOutput& out, const korvel_profile::QueryComparison& comparison);
std::string comparison_csv(const korvel_profile::QueryComparison& comparison);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_DIFF_OUTPUT_H_
