// Timeline pictures: the binned timeline reduced to rows of pixel columns, and
// its renderings as PNG and SVG. Each column of a row stacks the shares of its
// cycles by kind (or kernel), bottom up, the rest of the row's height being
// "nothing", as the viewer's page does; a pixel the stack covers in part is
// the blend of what it covers. The HTML report draws the dominant codes.
#ifndef KORVEL_OUTPUT_TIMELINE_PICTURE_H_
#define KORVEL_OUTPUT_TIMELINE_PICTURE_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/profile/timeline.h"
#include "output/text_output.h"

namespace korvel_output {

// One colour per code: 0 nothing, 1 + StepKind for the kinds. "Nothing" (no
// sample running) is a pale cream, set apart from the white page and from idle.
inline constexpr std::array<std::uint32_t, 5> kKindColours = {0xF2E6C8, 0x4E79A7, 0x59A14F, 0xE15759, 0xBAB0AC};
inline constexpr std::array<std::string_view, 5> kKindNames = {"nothing", "exchange", "compute", "synchronization",
                                                               "idle"};
// Compute by kernel: the kernels in rank order, then every other compute step.
// Told apart from each other and from the kinds' colours at a glance.
inline constexpr std::array<std::uint32_t, 10> kKernelColours = {0x59A14F, 0xF28E2B, 0x7B4EA3, 0xEDC948, 0x2CB5C0,
                                                                 0x9C755F, 0xFF9DA7, 0xB5BD3A, 0x1B3F7A, 0x7F0F52};
inline constexpr std::uint32_t kOtherKernelColour = 0x3B5F38;
inline constexpr std::string_view kOtherKernelName = "other kernels";
inline constexpr std::string_view kNothingLegend = "nothing (no sample)";

// A share of a cell's cycles in units of 1/kShareUnit.
inline constexpr std::uint32_t kShareUnit = 65535;

// Pixel rows over tiles: one tile per row, or consecutive rows of the timeline
// merged when there are more tiles than `max_rows`.
struct TimelineRaster {
  korvel_profile::TimelineLayout layout;
  std::uint32_t width = 0;  // layout.bin_count
  std::vector<std::uint32_t> first_tile;  // physical tile of each row's first timeline row
  std::vector<std::uint32_t> last_tile;   // and of its last
  // Row-major, one byte per bin: 0 nothing, 1 + the dominant StepKind.
  std::vector<std::uint8_t> kinds;
  // Where compute dominates and kernels were asked for: 1 + the dominant
  // kernel slot (layout.kernels.size() for other kernels); 0 elsewhere.
  std::vector<std::uint8_t> kernels;
  // With shares: the layers of each column's stack, bottom first (exchange,
  // compute or each kernel slot then other kernels, synchronization, idle),
  // and per row, bin and layer the layer's share of the cell's cycles, in
  // 1/kShareUnit, rounded so that a column's shares add up to the rounded
  // share of all its layers. A cell's cycles are its bin's cycles times the
  // row's tiles, or the cycles its samples hold when overlapping samples hold more.
  std::vector<std::uint32_t> layer_colours;
  std::vector<std::string> layer_names;
  std::vector<std::uint16_t> shares;  // [(row * width + bin) * layer_colours.size() + layer]

  std::size_t height() const { return first_tile.size(); }
};

// Bins the report and keeps each pixel's dominant kind and kernel, and with
// `with_shares` each column's stack of shares. Memory: the raster (two bytes
// per layer and bin with shares) plus one row of bins per slot.
TimelineRaster make_timeline_raster(const korvel_package::ProfileColumns& profile,
                                    const korvel_profile::TimelineRequest& request, std::size_t max_rows,
                                    bool with_shares = false);

// "0-15", or "7" for a single tile.
std::string tile_range_label(std::uint32_t first, std::uint32_t last);

// The title line: tiles, the window in ms, the profile's span and clock.
std::string timeline_title(const TimelineRaster& raster);

struct PictureStyle {
  bool by_kernel = false;
  std::uint32_t width = 1200;  // pixels of the plot area
};

// Where the plot sits in a picture, in pixels: row r covers the pixel rows
// from top + r * row_height, plot column x the slice of time of bin x * bins / width.
struct PlotArea {
  int left = 0;
  int top = 0;
  int width = 0;
  int row_height = 1;
};
PlotArea timeline_plot_area(const TimelineRaster& raster, const PictureStyle& style);

// Writes the picture as PNG into `file`; what went wrong, or nothing. Write
// errors of the file itself show in its error flag. Both pictures draw the
// raster's shares, which it must have (make_timeline_raster with_shares).
std::optional<std::string> write_timeline_png(const TimelineRaster& raster, const PictureStyle& style,
                                              std::FILE* file);
// Writes the picture as SVG into `out`.
void write_timeline_svg(const TimelineRaster& raster, const PictureStyle& style, TextOutput& out);

}  // namespace korvel_output

#endif  // KORVEL_OUTPUT_TIMELINE_PICTURE_H_
