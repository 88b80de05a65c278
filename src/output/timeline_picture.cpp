/*
 * Turns a planned timeline into a raster of merged tile rows by bins, and draws that raster as PNG
 * or SVG. make_timeline_raster sums each group of timeline rows into cycle counts per slot, keeps
 * each cell's dominant kind and kernel, and can also keep each layer's share in 1/kShareUnit.
 * geometry places the title, row labels, plot, axis ticks, legend and note in pixels, and both
 * writers use it. The PNG writer blends every plot pixel from the shares on an RGB canvas. The SVG
 * writer emits one stack of rectangles per run of equal columns. Both writers read raster.shares,
 * so the raster must be built with shares.
 */
#include "output/timeline_picture.h"

#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <span>

#include "output/bitmap_font.h"
#include "korvel/profile/cycle_arithmetic.h"
#include "output/markup_text.h"

namespace korvel_output {
namespace {

using korvel_profile::TimelineLayout;
// Wide holds products that can pass 64 bits: bin cycles times merged rows, and cumulative cycles
// times kShareUnit.
__extension__ typedef unsigned __int128 Wide;

// Where everything goes in a picture, in pixels. Shared by PNG and SVG so
// both show the same picture.
struct Geometry {
  int plot_left = 0;
  int plot_top = 0;
  int plot_width = 0;
  int plot_height = 0;
  // Pixels per raster row, between 1 and 16, as chosen by geometry.
  int row_height = 1;
  int width = 0;
  int height = 0;
  int axis_label_y = 0;  // top of the tick labels
  int legend_top = 0;
  int note_top = 0;      // the line under the legend
  // One of the round steps 1, 2, 5, 10 and so on, chosen so that labels sit at least one text line
  // apart.
  int label_every = 1;   // label every this many rows
  struct Tick {
    int x;
    std::string label;
  };
  std::vector<Tick> ticks;
  std::string axis_caption;
  struct LegendEntry {
    int x, y;
    std::uint32_t colour;
    std::string name;
  };
  std::vector<LegendEntry> legend;
};

constexpr int kMargin = 8;
constexpr int kLineHeight = 12;

// A picture's label: printable ASCII kept, anything else a '?', cut to `limit` characters.
std::string label_text(std::string_view text, std::size_t limit) {
  std::string out;
  for (const char c : text.substr(0, limit)) out += (c >= 0x20 && c <= 0x7E) ? c : '?';
  // A text over the limit ends in "..." in place of its last three kept characters, so with a
  // limit of 32 it keeps 29 characters and then the dots.
  if (text.size() > limit) out.replace(out.size() - 3, 3, "...");
  return out;
}

// Round steps of 1, 2 or 5 times a power of ten, about `target` ticks over the window.
std::vector<std::pair<double, std::string>> axis_ticks(double from, double to, int target) {
  std::vector<std::pair<double, std::string>> ticks;
  const double range = to - from;
  // An empty or reversed window, or a NaN, gives no ticks, so callers never divide by a zero
  // range.
  if (!(range > 0)) return ticks;
  const double raw = range / target;
  // For example, a range of 37 with 5 targets gives a raw step of 7.4 and a power of 1. The
  // factors 1, 2 and 5 fall short, so the step is 10.
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double step = power;
  for (const double factor : {1.0, 2.0, 5.0, 10.0}) {
    step = factor * power;
    if (step >= raw) break;
  }
  // Only as many decimals as the step needs: a step of 0.2 gives 1, and a step of 10 gives 0.
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
  // The small tolerances keep ticks that land on from or to despite floating-point error.
  for (double k = std::ceil(from / step - 1e-9); k * step <= to + step * 1e-9; k += 1.0) {
    const double value = k * step + 0.0;  // no "-0"
    ticks.push_back({value, fmt::format("{:.{}f}", value, decimals)});
  }
  return ticks;
}

// The layers in stacking order, then "nothing". Kernel names are cut to a
// legend's width; in a raster they are also kept to the font's characters.
std::vector<std::pair<std::uint32_t, std::string>> legend_items(const TimelineRaster& raster, bool raster_font) {
  std::vector<std::pair<std::uint32_t, std::string>> items;
  for (std::size_t l = 0; l < raster.layer_colours.size(); ++l) {
    const std::string& name = raster.layer_names[l];
    items.push_back({raster.layer_colours[l], raster_font ? label_text(name, 32) : name.substr(0, 32)});
  }
  items.push_back({kKindColours[0], std::string(kNothingLegend)});
  return items;
}

// Under the legend: how to read a column.
constexpr std::string_view kLegendNote =
    "Each pixel column of a row stacks the shares of its cycles from the bottom up; the rest is nothing.";

Geometry geometry(const TimelineRaster& raster, const PictureStyle& style, bool raster_font) {
  Geometry g;
  const int rows = static_cast<int>(raster.height());
  // Rows share about 480 pixels at 1 to 16 each: 30 rows get 16, 100 rows get 4, and 1000 rows get
  // 1.
  g.row_height = rows == 0 ? 16 : std::clamp(480 / rows, 1, 16);
  g.plot_width = static_cast<int>(style.width);
  g.plot_height = std::max(rows, 1) * g.row_height;
  std::size_t label_chars = 4;  // "tile"
  for (std::size_t r = 0; r < raster.height(); ++r) {
    label_chars = std::max(label_chars, tile_range_label(raster.first_tile[r], raster.last_tile[r]).size());
  }
  // The left margin is wide enough for the longest tile label in the bitmap font, plus a 6-pixel
  // gap before the plot.
  g.plot_left = kMargin + static_cast<int>(label_chars) * kGlyphAdvance + 6;
  g.plot_top = kMargin + kLineHeight + kLineHeight;  // title, then the "tile" caption
  g.width = g.plot_left + g.plot_width + 3 * kMargin;
  // Labels at least one line apart, on round row counts.
  const int needed = (kLineHeight + g.row_height - 1) / g.row_height;
  // If no step reaches needed, label_every stays at the last step, 10000.
  for (const int step : {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000}) {
    g.label_every = step;
    if (step >= needed) break;
  }

  const TimelineLayout& layout = raster.layout;
  const bool timed = layout.clock_hz != 0;
  const auto unit = [&](std::uint64_t offset) {
    // With a known clock, offsets are shown in ms; with a 0 Hz clock they stay in raw cycles.
    return timed ? korvel_profile::cycles_to_ms(offset, layout.clock_hz) : static_cast<double>(offset);
  };
  const double from = unit(layout.from_offset), to = unit(layout.to_offset);
  g.axis_caption = timed ? "ms from the common origin" : "cycles from the common origin (the clock is 0)";
  // The target is about one tick per 120 pixels and never below 2, so a 1200-pixel plot aims at 10
  // ticks.
  for (const auto& [value, label] : axis_ticks(from, to, std::max(2, g.plot_width / 120))) {
    const int x = g.plot_left + static_cast<int>(std::lround((value - from) / (to - from) * g.plot_width));
    g.ticks.push_back({x, label});
  }
  g.axis_label_y = g.plot_top + g.plot_height + 6;
  g.legend_top = g.axis_label_y + 2 * kLineHeight + 4;

  int x = g.plot_left, y = g.legend_top;
  // Each legend entry is a 10-pixel swatch, a 4-pixel gap, the name and 14 pixels of spacing. An
  // entry that would pass the right margin starts a new line at plot_left, unless it is already
  // the first entry on its line.
  for (auto& [colour, name] : legend_items(raster, raster_font)) {
    const int entry_width = 10 + 4 + text_width(name) + 14;
    if (x + entry_width > g.width - kMargin && x > g.plot_left) {
      x = g.plot_left;
      y += kLineHeight;
    }
    g.legend.push_back({x, y, colour, std::move(name)});
    x += entry_width;
  }
  g.note_top = y + kLineHeight + 2;
  g.height = g.note_top + kLineHeight + kMargin;
  // The picture is widened when the note under the legend is longer than the plot is wide.
  g.width = std::max(g.width, g.plot_left + text_width(kLegendNote) + kMargin);
  return g;
}

// The bin drawn in plot pixel column `x`.
std::size_t bin_at(const TimelineRaster& raster, const PictureStyle& style, int x) {
  // Plot columns map evenly onto bins. With 600 bins over 1200 pixels, columns 0 and 1 both draw
  // bin 0.
  return static_cast<std::size_t>(x) * raster.width / style.width;
}

// The shares of one cell, bottom layer first.
std::span<const std::uint16_t> cell_shares(const TimelineRaster& raster, std::size_t row, std::size_t bin) {
  const std::size_t layers = raster.layer_colours.size();
  // Shares are stored row by row, then bin by bin, with one entry per layer; see
  // TimelineRaster::shares.
  return {raster.shares.data() + (row * raster.width + bin) * layers, layers};
}

// The colour of the pixel `from_bottom` pixels up a cell's stack of `height`
// pixels: each layer and "nothing" weighted by the part of the pixel it
// covers. In units of kShareUnit * height, the pixel covers
// [from_bottom * kShareUnit, (from_bottom + 1) * kShareUnit) and a layer
// [below * height, (below + share) * height).
std::uint32_t stack_pixel(const TimelineRaster& raster, std::span<const std::uint16_t> shares, int from_bottom,
                          int height) {
  // Lengths are in units of kShareUnit * height, so a pixel spans exactly kShareUnit and a layer
  // spans share * height, and no division is needed.
  const std::uint64_t low = std::uint64_t(from_bottom) * kShareUnit, high = low + kShareUnit;
  std::uint64_t weights[3] = {0, 0, 0};
  std::uint64_t covered = 0, below = 0;
  for (std::size_t l = 0; l < shares.size(); ++l) {
    const std::uint64_t start = below * height, end = (below + shares[l]) * height;
    below += shares[l];
    // part is the overlap of the layer's span with this pixel's span, or 0 where they do not meet.
    const std::uint64_t part = std::min(end, high) > std::max(start, low) ? std::min(end, high) - std::max(start, low) : 0;
    if (part == 0) continue;
    covered += part;
    const std::uint32_t colour = raster.layer_colours[l];
    // Shifts of 16, 8 and 0 pick red, green and blue, each weighted by the layer's overlap.
    for (int c = 0; c < 3; ++c) weights[c] += part * (colour >> (16 - 8 * c) & 0xFF);
  }
  // Whatever part of the pixel no layer covers counts as the "nothing" colour.
  const std::uint64_t rest = kShareUnit - covered;
  std::uint32_t colour = 0;
  for (int c = 0; c < 3; ++c) {
    const std::uint64_t sum = weights[c] + rest * (kKindColours[0] >> (16 - 8 * c) & 0xFF);
    // The channel is the rounded weighted average. A pixel covered half by exchange and half by
    // nothing gets a red of about (0x4E + 0xF2) / 2 = 0xA0.
    colour = colour << 8 | static_cast<std::uint32_t>((sum + kShareUnit / 2) / kShareUnit);
  }
  return colour;
}

// --- PNG: an RGB canvas, since blended pixels take any colour.

struct Canvas {
  int width, height;
  std::vector<std::uint8_t> pixels;  // 3 bytes a pixel

  void set(int x, int y, std::uint32_t colour) {
    // set does no bounds check, so callers must keep x and y inside the canvas. fill and text clip
    // before they call it.
    std::uint8_t* p = pixels.data() + (std::size_t(y) * width + x) * 3;
    p[0] = std::uint8_t(colour >> 16);
    p[1] = std::uint8_t(colour >> 8);
    p[2] = std::uint8_t(colour);
  }
  void fill(int x, int y, int w, int h, std::uint32_t colour) {
    for (int j = std::max(y, 0); j < std::min(y + h, height); ++j) {
      for (int i = std::max(x, 0); i < std::min(x + w, width); ++i) set(i, j, colour);
    }
  }
  void text(int x, int y, std::string_view s, std::uint32_t colour) {
    for (const char c : s) {
      // Each glyph is kGlyphWidth column bytes; bit j of a byte is pixel row j counted down from
      // the glyph's top.
      const std::uint8_t* columns = glyph_columns(static_cast<unsigned char>(c));
      for (int i = 0; i < kGlyphWidth; ++i) {
        for (int j = 0; j < kGlyphHeight; ++j) {
          const int px = x + i, py = y + j;
          if ((columns[i] >> j & 1) && px >= 0 && px < width && py >= 0 && py < height) set(px, py, colour);
        }
      }
      x += kGlyphAdvance;
    }
  }
};

constexpr std::uint32_t kBackground = 0xFFFFFF;
constexpr std::uint32_t kInk = 0x222222;
constexpr std::uint32_t kAxis = 0x888888;

std::string colour_text(std::uint32_t colour) { return fmt::format("#{:06x}", colour); }

// A length to a hundredth of a pixel, without trailing zeros: "16", "3.5", "0.07".
std::string svg_number(double value) {
  std::string text = fmt::format("{:.2f}", value);
  while (text.back() == '0') text.pop_back();
  // fmt always writes two decimals, so only zeros after the point are trimmed: "10.00" becomes
  // "10." and then "10".
  if (text.back() == '.') text.pop_back();
  // Small negatives format as "-0.00" and trim to "-0", which is written as "0".
  return text == "-0" ? "0" : text;
}

}  // namespace

TimelineRaster make_timeline_raster(const korvel_package::ProfileColumns& profile,
                                    const korvel_profile::TimelineRequest& request, std::size_t max_rows,
                                    bool with_shares) {
  TimelineRaster raster;
  raster.layout = korvel_profile::plan_timeline(profile, request);
  const TimelineLayout& layout = raster.layout;
  raster.width = layout.bin_count;
  const std::size_t n = layout.rows.size();
  // At most max_rows raster rows, or fewer when there are fewer timeline rows. A layout with no
  // rows gives a raster of height 0.
  const std::size_t height = std::min(n, std::max<std::size_t>(max_rows, 1));
  const std::size_t slots = layout.slot_count;
  // The layout has slots beyond the kind slots only when kernels were asked for.
  const bool by_kernel = slots > korvel_profile::kTimelineKindSlots;
  // sum and one each hold one row of bins by slot: the group's running total and the row being
  // added.
  std::vector<std::uint64_t> sum(std::size_t{raster.width} * slots), one(sum.size());
  raster.kinds.resize(height * raster.width);
  if (by_kernel) raster.kernels.resize(raster.kinds.size());
  // The stack's layers as slots: the kinds bottom up, compute (slot 1) split
  // into its kernel slots when there are some.
  std::vector<std::uint32_t> layer_slots;
  // Colours and names are indexed from 1 + kind, because index 0 is "nothing".
  const auto add_kind = [&](korvel_profile::StepKind kind) {
    const auto slot = static_cast<std::uint32_t>(kind);
    layer_slots.push_back(slot);
    raster.layer_colours.push_back(kKindColours[1 + slot]);
    raster.layer_names.emplace_back(kKindNames[1 + slot]);
  };
  add_kind(korvel_profile::StepKind::Exchange);
  if (by_kernel) {
    for (std::uint32_t k = 0; k < layout.kernels.size(); ++k) {
      layer_slots.push_back(korvel_profile::kTimelineKindSlots + k);
      raster.layer_colours.push_back(kKernelColours[k % kKernelColours.size()]);
      raster.layer_names.push_back(layout.kernels[k]);
    }
    // The layout's last slot gathers every compute step outside the ranked kernels.
    layer_slots.push_back(static_cast<std::uint32_t>(slots - 1));
    raster.layer_colours.push_back(kOtherKernelColour);
    raster.layer_names.emplace_back(kOtherKernelName);
  } else {
    add_kind(korvel_profile::StepKind::Compute);
  }
  add_kind(korvel_profile::StepKind::Synchronization);
  add_kind(korvel_profile::StepKind::Idle);
  const std::size_t layers = layer_slots.size();
  if (with_shares) raster.shares.resize(height * raster.width * layers);
  for (std::size_t h = 0; h < height; ++h) {
    // Raster row h merges timeline rows lo up to hi. For example, 10 rows into 4 give 0-2, 2-5,
    // 5-7 and 7-10; none is empty, since height never exceeds n.
    const std::size_t lo = h * n / height, hi = (h + 1) * n / height;
    // The group's first row goes into sum, and each later row goes through one and is added on.
    korvel_profile::bin_tile(layout, profile, layout.rows[lo], sum);
    for (std::size_t r = lo + 1; r < hi; ++r) {
      korvel_profile::bin_tile(layout, profile, layout.rows[r], one);
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += one[i];
    }
    raster.first_tile.push_back(profile.physical_tile[layout.rows[lo]]);
    raster.last_tile.push_back(profile.physical_tile[layout.rows[hi - 1]]);
    for (std::size_t bin = 0; bin < raster.width; ++bin) {
      const std::span<const std::uint64_t> cell(sum.data() + bin * slots, slots);
      const auto kind = korvel_profile::dominant_kind(cell);
      const std::size_t at = h * raster.width + bin;
      // Code 0 marks a cell where no kind dominates.
      raster.kinds[at] = kind ? static_cast<std::uint8_t>(1 + static_cast<int>(*kind)) : 0;
      if (by_kernel && kind == korvel_profile::StepKind::Compute) {
        // When no kernel dominates, the code falls back to slot 0, stored as 1.
        raster.kernels[at] = static_cast<std::uint8_t>(1 + korvel_profile::dominant_kernel(cell).value_or(0));
      }
      if (!with_shares) continue;
      // Cumulative shares rounded once each, so the layers add up exactly.
      std::uint64_t held = 0;
      for (const std::uint32_t slot : layer_slots) held += cell[slot];
      const std::uint64_t bin_cycles =
          korvel_profile::bin_start(layout, static_cast<std::uint32_t>(bin + 1)) -
          korvel_profile::bin_start(layout, static_cast<std::uint32_t>(bin));
      // A cell's whole is its bin's cycles times the rows merged into it. If overlapping samples
      // hold more than that, the whole is their held total, so the layers never exceed kShareUnit.
      const Wide whole = std::max<Wide>(
          static_cast<Wide>(bin_cycles) * (hi - lo), held);
      std::uint16_t* out = raster.shares.data() + at * layers;
      std::uint64_t below = 0, previous = 0;
      for (std::size_t l = 0; l < layers; ++l) {
        below += cell[layer_slots[l]];
        const auto rounded = static_cast<std::uint64_t>(
            whole == 0 ? 0 : (static_cast<Wide>(below) * kShareUnit + whole / 2) / whole);
        // Taking differences of rounded running totals makes a column's shares add up exactly to
        // the rounded total of all its layers.
        out[l] = static_cast<std::uint16_t>(rounded - previous);
        previous = rounded;
      }
    }
  }
  return raster;
}

PlotArea timeline_plot_area(const TimelineRaster& raster, const PictureStyle& style) {
  // This uses the bitmap-font geometry, the same one write_timeline_png draws with.
  const Geometry g = geometry(raster, style, true);
  return {g.plot_left, g.plot_top, g.plot_width, g.row_height};
}

std::string tile_range_label(std::uint32_t first, std::uint32_t last) {
  return first == last ? fmt::format("{}", first) : fmt::format("{}-{}", first, last);
}

std::string timeline_title(const TimelineRaster& raster) {
  const TimelineLayout& layout = raster.layout;
  // "1 tile" takes no plural; any other count does.
  const std::string tiles = fmt::format("{} tile{}", layout.rows.size(), layout.rows.size() == 1 ? "" : "s");
  const std::string clock = layout.clock_hz == 0 ? "an unknown clock (0 Hz)"
                                                 : fmt::format("{:g} MHz", static_cast<double>(layout.clock_hz) / 1e6);
  if (layout.clock_hz == 0) {
    return fmt::format("{}, cycles {} to {} of a {} cycle span, {}", tiles, layout.from_offset,
                       layout.to_offset, layout.span_cycles, clock);
  }
  const auto ms = [&](std::uint64_t cycles) { return korvel_profile::cycles_to_ms(cycles, layout.clock_hz); };
  return fmt::format("{}, {:.4g} to {:.4g} ms of a {:.4g} ms span, {}", tiles, ms(layout.from_offset),
                     ms(layout.to_offset), ms(layout.span_cycles), clock);
}

std::optional<std::string> write_timeline_png(const TimelineRaster& raster, const PictureStyle& style,
                                              std::FILE* file) {
  const Geometry g = geometry(raster, style, true);
  // Every byte starts at 0xFF, so the canvas starts as the white of kBackground.
  Canvas canvas{g.width, g.height, std::vector<std::uint8_t>(std::size_t(g.width) * g.height * 3, 0xFF)};
  canvas.text(kMargin, kMargin, timeline_title(raster), kInk);
  canvas.text(kMargin, g.plot_top - kLineHeight, "tile", kInk);
  // The whole plot is first filled with the "nothing" colour; the stacked pixels then overwrite
  // it.
  canvas.fill(g.plot_left, g.plot_top, g.plot_width, g.plot_height, kKindColours[0]);
  for (std::size_t r = 0; r < raster.height(); ++r) {
    const int y = g.plot_top + static_cast<int>(r) * g.row_height;
    // A raster with no bins draws no stacks, so bin_at and cell_shares are never called for it.
    for (int x = 0; x < g.plot_width && raster.width > 0; ++x) {
      const auto shares = cell_shares(raster, r, bin_at(raster, style, x));
      for (int j = 0; j < g.row_height; ++j) {
        // j counts up from the row's bottom pixel, as stack_pixel expects, so stacks grow upward.
        canvas.set(g.plot_left + x, y + g.row_height - 1 - j, stack_pixel(raster, shares, j, g.row_height));
      }
    }
    if (r % g.label_every == 0) {
      const std::string label = tile_range_label(raster.first_tile[r], raster.last_tile[r]);
      // Labels end 6 pixels left of the plot and are centred on the row's height.
      canvas.text(g.plot_left - 6 - text_width(label), y + (g.row_height - kGlyphHeight) / 2, label, kInk);
    }
  }
  canvas.fill(g.plot_left, g.plot_top + g.plot_height, g.plot_width, 1, kAxis);
  for (const auto& tick : g.ticks) {
    canvas.fill(tick.x, g.plot_top + g.plot_height, 1, 4, kAxis);
    canvas.text(tick.x - text_width(tick.label) / 2, g.axis_label_y, tick.label, kInk);
  }
  canvas.text(g.plot_left, g.axis_label_y + kLineHeight, g.axis_caption, kInk);
  for (const auto& entry : g.legend) {
    canvas.fill(entry.x, entry.y, 10, 8, entry.colour);
    canvas.text(entry.x + 14, entry.y, entry.name, kInk);
  }
  canvas.text(g.plot_left, g.note_top, kLegendNote, kInk);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(g.width);
  image.height = static_cast<png_uint_32>(g.height);
  image.format = PNG_FORMAT_RGB;
  // In libpng's simplified API, a row stride of 0 means rows are packed at 3 bytes a pixel, as the
  // canvas holds them.
  if (!png_image_write_to_stdio(&image, file, 0, canvas.pixels.data(), 0, nullptr)) {
    // On failure, image.message holds libpng's text about what went wrong.
    return fmt::format("cannot write the PNG: {}", image.message);
  }
  return std::nullopt;
}

void write_timeline_svg(const TimelineRaster& raster, const PictureStyle& style, TextOutput& out) {
  // Without the raster font, legend names are only cut to 32 bytes and are not limited to the
  // font's characters, since SVG text is XML-escaped.
  const Geometry g = geometry(raster, style, false);
  std::string text;
  // Text sits on its baseline: the PNG font's top plus its height.
  const auto label = [&](int x, int y, std::string_view s, const char* anchor = "start") {
    // The y coordinate given is the top of the text, as in the PNG; the baseline sits kGlyphHeight
    // below it.
    text += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"{}\">", x, y + kGlyphHeight, anchor);
    append_xml_escaped(text, s);
    text += "</text>\n";
  };
  text += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
      "font-family=\"monospace\" font-size=\"10\" fill=\"{2}\">\n",
      g.width, g.height, colour_text(kInk));
  text += "<title>";
  append_xml_escaped(text, timeline_title(raster));
  text += "</title>\n";
  text += fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"{}\"/>\n", g.width, g.height, colour_text(kBackground));
  label(kMargin, kMargin, timeline_title(raster));
  label(kMargin, g.plot_top - kLineHeight, "tile");
  text += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>\n", g.plot_left, g.plot_top,
                      g.plot_width, g.plot_height, colour_text(kKindColours[0]));
  // Stacks of rectangles, one stack per run of columns with equal shares;
  // "nothing" is the plot's background. Left to the renderer's smoothing, a
  // layer thinner than a pixel blends into its pixel as in the PNG.
  text += "<g>\n";
  const std::size_t layers = raster.layer_colours.size();
  for (std::size_t r = 0; r < raster.height(); ++r) {
    const int y = g.plot_top + static_cast<int>(r) * g.row_height;
    for (int x = 0; x < g.plot_width && raster.width > 0;) {
      const auto shares = cell_shares(raster, r, bin_at(raster, style, x));
      // Columns to the right whose bins have the same shares extend the run, so one rectangle per
      // layer covers them all.
      int end = x + 1;
      while (end < g.plot_width &&
             std::equal(shares.begin(), shares.end(), cell_shares(raster, r, bin_at(raster, style, end)).begin())) {
        ++end;
      }
      std::uint64_t below = 0;
      for (std::size_t l = 0; l < layers; ++l) {
        if (shares[l] == 0) continue;
        // Pixels from the row's top, to a hundredth.
        const auto pixels = [&](std::uint64_t share) {
          return static_cast<double>(share) * g.row_height / kShareUnit;
        };
        // Layers stack from the row's bottom, so a layer's top sits at row_height minus the pixels
        // of itself and everything below it. With a row_height of 16 and a bottom layer of half,
        // the top is at 8 and the height is 8.
        const double top = g.row_height - pixels(below + shares[l]);
        below += shares[l];
        text += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"{}\"/>\n", g.plot_left + x,
                            svg_number(y + top), end - x, svg_number(pixels(shares[l])),
                            colour_text(raster.layer_colours[l]));
      }
      x = end;
    }
    // Once the buffer passes 64 KiB it is written out and emptied, so a large picture is never
    // held as text all at once.
    if (text.size() > (1u << 16)) {
      out.write(text);
      text.clear();
    }
  }
  text += "</g>\n";
  // Labels go on every label_every-th row and are anchored at their end, so they end 6 pixels left
  // of the plot, as in the PNG.
  for (std::size_t r = 0; r < raster.height(); r += g.label_every) {
    const int y = g.plot_top + static_cast<int>(r) * g.row_height + (g.row_height - kGlyphHeight) / 2;
    label(g.plot_left - 6, y, tile_range_label(raster.first_tile[r], raster.last_tile[r]), "end");
  }
  text += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"1\" fill=\"{}\"/>\n", g.plot_left,
                      g.plot_top + g.plot_height, g.plot_width, colour_text(kAxis));
  for (const auto& tick : g.ticks) {
    text += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"1\" height=\"4\" fill=\"{}\"/>\n", tick.x,
                        g.plot_top + g.plot_height, colour_text(kAxis));
    label(tick.x, g.axis_label_y, tick.label, "middle");
  }
  label(g.plot_left, g.axis_label_y + kLineHeight, g.axis_caption);
  for (const auto& entry : g.legend) {
    text += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"8\" fill=\"{}\"/>\n", entry.x, entry.y,
                        colour_text(entry.colour));
    label(entry.x + 14, entry.y, entry.name);
  }
  label(g.plot_left, g.note_top, kLegendNote);
  text += "</svg>\n";
  out.write(text);
}

}  // namespace korvel_output
