/*
 * Lays out rows of cell texts as a text table whose columns line up on display width. The long
 * write_table first makes every row once to measure each column (header included, each cell capped
 * by cell_width). Given a line width, it narrows flexible columns from left to right until the
 * line fits or they reach their floor. It then makes the rows again and writes the header and each
 * row, with two blanks between columns and the optional after_row line under each row. The short
 * overload feeds rows that already exist through the same path.
 */
#include "output/text_table.h"

#include <algorithm>

#include "output/terminal_text.h"

namespace korvel_output {

void write_table(TextOutput& out, const std::vector<TableColumn>& columns, std::size_t row_count,
                 const std::function<void(std::size_t, std::vector<std::string>&)>& cells, const TableFit& fit,
                 const std::function<std::string(std::size_t)>& after_row) {
  const auto cut = [&](const std::string& text, std::size_t width) {
    return cut_to_width(text, width, fit.cut_mark);
  };
  std::vector<std::size_t> widths(columns.size());
  for (std::size_t c = 0; c < columns.size(); ++c) widths[c] = display_width(columns[c].header);
  std::vector<std::string> row;
  for (std::size_t i = 0; i < row_count; ++i) {
    row.clear();
    cells(i, row);
    for (std::size_t c = 0; c < columns.size() && c < row.size(); ++c) {
      const std::size_t width = display_width(row[c]);
      // With cell_width 0 a cell counts at its full width; otherwise a wide cell counts as
      // cell_width. For example, a 40-wide cell with cell_width 20 raises the column only to 20,
      // and the header may still make the column wider.
      widths[c] = std::max(widths[c], fit.cell_width == 0 ? width : std::min(width, fit.cell_width));
    }
  }
  if (fit.line_width) {
    // A column of width 0 at the end shows nothing, not even its separator.
    std::size_t shown = columns.size();
    while (shown > 1 && widths[shown - 1] == 0) --shown;
    // Two blanks separate each pair of shown columns, so widths 4, 10 and 6 give 2 * 2 + 20 = 24.
    std::size_t total = 2 * (shown - 1);
    for (std::size_t c = 0; c < shown; ++c) total += widths[c];
    for (std::size_t c = 0; c < columns.size() && total > *fit.line_width; ++c) {
      if (!columns[c].flexible) continue;
      // The floor is the header's width or flexible_minimum, whichever is larger, unless the
      // column was already narrower than the minimum. A column never gives below its floor, so the
      // line can still end up wider than line_width.
      const std::size_t floor = std::max(display_width(columns[c].header), std::min(widths[c], fit.flexible_minimum));
      const std::size_t give = std::min(total - *fit.line_width, widths[c] - floor);
      widths[c] -= give;
      total -= give;
    }
  }

  const auto write_row = [&](const std::vector<std::string>& texts) {
    std::string line;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const std::string cell = c < texts.size() ? cut(texts[c], widths[c]) : std::string();
      // Padding fills the cut cell out to its column's width, on the left of right-aligned columns
      // and on the right of left-aligned ones.
      const std::size_t pad = widths[c] - display_width(cell);
      if (c > 0) line += "  ";
      if (!columns[c].left_aligned) line.append(pad, ' ');
      line += cell;
      if (columns[c].left_aligned) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    out.write(line);
  };
  std::vector<std::string> headers;
  for (const auto& column : columns) headers.push_back(column.header);
  write_row(headers);
  for (std::size_t i = 0; i < row_count; ++i) {
    row.clear();
    // cells must give the same texts here as in the measuring pass, or the rows no longer match
    // the widths.
    cells(i, row);
    write_row(row);
    if (after_row) {
      const std::string extra = after_row(i);
      if (!extra.empty()) out.write(extra + '\n');
    }
  }
}

void write_table(TextOutput& out, const std::vector<TableColumn>& columns,
                 const std::vector<std::vector<std::string>>& rows, const TableFit& fit) {
  write_table(
      out, columns, rows.size(),
      [&](std::size_t i, std::vector<std::string>& row) { row.insert(row.end(), rows[i].begin(), rows[i].end()); },
      fit);
}

}  // namespace korvel_output
