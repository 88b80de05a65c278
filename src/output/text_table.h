// The one table engine of korvel's text output: columns aligned on their
// display widths (as terminal_text measures them), optionally fitted to a
// line width by narrowing the columns that may give way.
#ifndef KORVEL_OUTPUT_TEXT_TABLE_H_
#define KORVEL_OUTPUT_TEXT_TABLE_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "output/text_output.h"

namespace korvel_output {

struct TableColumn {
  std::string header;
  bool left_aligned = false;  // texts; numbers are right-aligned
  bool flexible = false;      // gives up width so that a line fits `TableFit::line_width`
};

// How a table is fitted to the terminal.
struct TableFit {
  std::optional<std::size_t> line_width;  // none: every column as wide as its widest cell
  std::size_t flexible_minimum = 16;      // narrowest a flexible column gets (its header's width if wider)
  std::size_t cell_width = 0;             // every cell cut to this many columns first; 0 for no limit
  std::string_view cut_mark = "\xe2\x80\xa6";  // ends a cut cell
};

// Writes the header row and `row_count` rows. The rows are made twice, once
// for the widths and once to write them, so none is kept: `cells(i, row)`
// appends row i's texts (already escaped, see printable) to `row`. Cells
// wider than their column are cut. `after_row(i)`, when given, returns a
// line written under row i, or "" for none. Trailing blanks are trimmed.
void write_table(TextOutput& out, const std::vector<TableColumn>& columns, std::size_t row_count,
                 const std::function<void(std::size_t, std::vector<std::string>&)>& cells, const TableFit& fit = {},
                 const std::function<std::string(std::size_t)>& after_row = {});

// The same for rows already made, e.g. a short table of totals.
void write_table(TextOutput& out, const std::vector<TableColumn>& columns,
                 const std::vector<std::vector<std::string>>& rows, const TableFit& fit = {});

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_TEXT_TABLE_H_
