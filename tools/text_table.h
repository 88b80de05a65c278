// Aligned columns of text for the command's tables.
#ifndef KORVEL_TOOLS_TEXT_TABLE_H_
#define KORVEL_TOOLS_TEXT_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel_tool {

// Columns of text, aligned on their widths in code points.
class Table {
 public:
  enum class Align { Left, Right };

  // Columns must all be declared before rows are added: cell c of every row is measured and
  // aligned by column c.
  void column(std::string header, Align align) {
    headers_.push_back(std::move(header));
    aligns_.push_back(align);
  }
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool empty() const { return rows_.empty(); }

  void render(std::string& out) const {
    std::vector<std::size_t> widths(headers_.size());
    // A column is as wide as its widest entry, counting the header, so a header longer than every
    // cell still sets the width.
    for (std::size_t c = 0; c < headers_.size(); ++c) widths[c] = display_width(headers_[c]);
    for (const auto& r : rows_) {
      for (std::size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], display_width(r[c]));
    }
    render_row(out, headers_, widths);
    for (const auto& r : rows_) render_row(out, r, widths);
  }

  // Columns a text takes: UTF-8 continuation bytes take none of their own.
  static std::size_t display_width(std::string_view text) {
    // Only bytes not of the form 10xxxxxx are counted, so "é", two bytes in UTF-8, counts as one
    // column.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
  }

 private:
  void render_row(std::string& out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) const {
    std::string line;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      // widths[c] is at least this cell's width, so the subtraction cannot go below zero.
      const std::size_t pad = widths[c] - display_width(cells[c]);
      if (c > 0) line += "  ";
      if (aligns_[c] == Align::Right) line.append(pad, ' ');
      line += cells[c];
      // The last column is not padded on the left, so short cells leave no trailing blanks.
      if (aligns_[c] == Align::Left && c + 1 < cells.size()) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += '\n';
  }

  std::vector<std::string> headers_;
  std::vector<Align> aligns_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace korvel_tool

#endif  // KORVEL_TOOLS_TEXT_TABLE_H_
