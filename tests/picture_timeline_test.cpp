// Timeline pictures: PNGs decoded back and checked at known pixels, SVG text
// escaped, and the command's options.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <utility>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvel/profile.h"
#include "query_fixtures.h"
#include "output/timeline_picture.h"

namespace {

namespace fs = std::filesystem;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_package::TileProfile;
using korvel_test::make_sample;

// Writes the raster's PNG to `path`; what went wrong, or nothing.
std::optional<std::string> write_png(const korvel_output::TimelineRaster& raster,
                                     const korvel_output::PictureStyle& style, const fs::path& path) {
  // The file is opened in binary mode; if it cannot be opened, the writer is never called and the
  // message names the path.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "cannot open " + path.string();
  // A returned string is the writer's own error; an empty optional means the PNG was written.
  auto error = korvel_output::write_timeline_png(raster, style, file);
  // The close result is checked because buffered bytes only reach the file then; a writer error
  // already set is kept in preference to the close failure.
  if (std::fclose(file) != 0 && !error) error = "cannot write " + path.string();
  return error;
}

// Pictures go under the build tree so a person can open them after the run; create_directories
// does nothing when the directory already exists.
fs::path artifacts() {
  const fs::path dir = fs::path(KORVEL_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(dir);
  return dir;
}

// Tile 0 computes "gemm" for 500 cycles then exchanges for 500; tile 1
// synchronizes throughout; tile 2 idles for 250 and then has nothing.
ProfileReport three_tiles(const std::string& kernel = "gemm") {
  // At 1 GHz the 1000 cycles span 0.001 ms, which is the span the SVG title check expects.
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  // Tiles are pushed as 2, 0, 1; the cases below expect row 0 to show tile 0's compute, so they
  // depend on rows following tile number rather than push order.
  report.tiles.push_back({2, {make_sample(ProfileStepKind::Idle, 0, 250)}});
  report.tiles.push_back({0, {make_sample(ProfileStepKind::Compute, 0, 500, kernel), make_sample(ProfileStepKind::Exchange, 500, 1000)}});
  report.tiles.push_back({1, {make_sample(ProfileStepKind::Synchronization, 0, 1000)}});
  return report;
}

// Pixels are packed RGB triples, row after row with no padding, because decode passes a row stride
// of 0.
struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  // Index (y * width + x) * 3, returned as 0xRRGGBB to match the palette constants; for example,
  // at(2, 1) on a 10-wide image reads bytes 36 to 38.
  std::uint32_t at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 3;
    return std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
  }
};

Decoded decode(const fs::path& path) {
  png_image image{};
  // The simplified libpng API needs the version set before reading starts.
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << image.message;
    // On a failed open the result stays 0 by 0 with no pixels.
    return d;
  }
  // Asking for RGB after the header is read makes libpng convert any stored format to three bytes
  // per pixel, so the buffer is sized after this line.
  image.format = PNG_FORMAT_RGB;
  d.width = image.width;
  d.height = image.height;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  return d;
}

std::string read_file(const fs::path& path) {
  // Reads the whole file as bytes; the tests use it for captured stderr and parser reports.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The palette is indexed by kind: 0 nothing, 1 exchange, 2 compute, 3 synchronization, 4 idle,
// each packed as 0xRRGGBB.
constexpr std::uint32_t kNothing = korvel_output::kKindColours[0];
constexpr std::uint32_t kExchange = korvel_output::kKindColours[1];
constexpr std::uint32_t kCompute = korvel_output::kKindColours[2];
constexpr std::uint32_t kSync = korvel_output::kKindColours[3];
constexpr std::uint32_t kIdle = korvel_output::kKindColours[4];

// Whether two colours differ by at most one step in each channel (rounding).
bool near(std::uint32_t a, std::uint32_t b) {
  // Each of the three channels may differ by at most one; for example, 0x102030 and 0x112031 are
  // near, but 0x102030 and 0x122030 are not.
  for (int shift : {0, 8, 16}) {
    const int x = a >> shift & 0xFF, y = b >> shift & 0xFF;
    if (x - y > 1 || y - x > 1) return false;
  }
  return true;
}

// The blend of colours in proportion to their weights, channel by channel.
std::uint32_t blend(std::initializer_list<std::pair<std::uint32_t, double>> parts) {
  // Channels are built red first by shifting each rounded value in; the weights are expected to
  // sum to 1, so no channel passes 255.
  std::uint32_t out = 0;
  for (int shift : {16, 8, 0}) {
    double channel = 0;
    for (const auto& [colour, weight] : parts) channel += weight * (colour >> shift & 0xFF);
    // lround rounds halves away from zero, so a blend can land one step from the writer's own
    // rounding, which near allows for.
    out = out << 8 | static_cast<std::uint32_t>(std::lround(channel));
  }
  return out;
}

// Draws `report` and decodes the PNG again.
struct Drawn {
  korvel_output::TimelineRaster raster;
  korvel_output::PlotArea area;
  Decoded png;

  // Plot column x, raster row `row`, `from_bottom` pixels up from the row's bottom.
  std::uint32_t at(int x, int row, int from_bottom) const {
    // Row r covers pixels top + r*h to top + (r+1)*h - 1; from_bottom 0 is its last pixel. With h
    // = 16, row 1, from_bottom 0 is top + 31.
    return png.at(area.left + x, area.top + (row + 1) * area.row_height - 1 - from_bottom);
  }
};
Drawn draw(const ProfileReport& report, const korvel_profile::TimelineRequest& request, std::size_t max_rows,
           const korvel_output::PictureStyle& style, const std::string& name) {
  Drawn d;
  // The raster is drawn from the columnar form that to_columns builds from the report.
  d.raster = korvel_output::make_timeline_raster(korvel_package::to_columns(report), request, max_rows, true);
  const fs::path path = artifacts() / (name + ".png");
  // The PNG goes through a real file and a real decoder, so encoding and palette conversion are
  // checked too.
  EXPECT_FALSE(write_png(d.raster, style, path));
  d.png = decode(path);
  // The plot area comes from the same raster and style the PNG was drawn with, so Drawn::at
  // matches the drawing.
  d.area = korvel_output::timeline_plot_area(d.raster, style);
  return d;
}

// With 100 bins over 1000 cycles, each column holds 10 cycles: tile 0's compute fills columns 0 to
// 49, and tile 2's idle fills columns 0 to 24.
TEST(TimelinePicture, PngStacksTheSharesOfEachColumn) {
  struct Pixel {
    int x, row, from_bottom;
    std::uint32_t colour;
  };
  struct Case {
    std::string name;
    bool by_kernel;
    std::size_t max_rows;
    std::vector<Pixel> pixels;
  };
  // One row of 16 pixels for the three tiles: a third of each column each.
  const std::uint32_t third_compute_two_sync = blend({{kCompute, 1.0 / 3}, {kSync, 2.0 / 3}});
  // In the merged row, each tile takes 16/3 = 5.33 pixels at column 10. Pixels 0 to 4 are compute,
  // pixel 5 covers 5 to 6 (0.33 compute, 0.67 synchronization), and pixel 15 is idle.
  const Case cases[] = {
      {"one tile a row", false, 100,
       {{10, 0, 8, kCompute}, {49, 0, 0, kCompute}, {50, 0, 15, kExchange}, {99, 0, 8, kExchange},
        {0, 1, 0, kSync}, {99, 1, 15, kSync}, {24, 2, 8, kIdle}, {25, 2, 0, kNothing}, {99, 2, 15, kNothing}}},
      {"by kernel", true, 100, {{10, 0, 8, korvel_output::kKernelColours[0]}, {60, 0, 8, kExchange}, {50, 1, 8, kSync}}},
      // Compute, synchronization and idle a third each at the start, bottom
      // up; the pixel 5 up is a third compute and two thirds synchronization.
      {"tiles merged into one row", false, 1,
       {{10, 0, 0, kCompute}, {10, 0, 4, kCompute}, {10, 0, 5, third_compute_two_sync}, {10, 0, 6, kSync},
        {10, 0, 15, kIdle},
        // Later, exchange, synchronization and nothing (tile 2 has ended).
        {60, 0, 0, kExchange}, {60, 0, 7, kSync}, {60, 0, 15, kNothing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_profile::TimelineRequest request;
    request.bin_count = 100;
    request.kernel_count = c.by_kernel ? 8 : 0;
    const korvel_output::PictureStyle style{c.by_kernel, 100};
    // The pointer difference gives the case index, so the files are timeline-0 to timeline-2.
    const Drawn d = draw(three_tiles(), request, c.max_rows, style, "timeline-" + std::to_string(&c - cases));
    ASSERT_EQ(d.area.row_height, 16);
    // The PNG must extend past the plot so the background pixel two to the right of it is inside
    // the image.
    ASSERT_GT(d.png.width, static_cast<std::uint32_t>(d.area.left + d.area.width));
    for (const Pixel& p : c.pixels) {
      EXPECT_PRED2(near, d.at(p.x, p.row, p.from_bottom), p.colour)
          << "column " << p.x << ", row " << p.row << ", " << p.from_bottom << " up";
    }
    // Outside the plot is background, never a timeline colour.
    EXPECT_EQ(d.png.at(d.area.left + d.area.width + 2, d.area.top), 0xFFFFFFu);
  }
}

TEST(TimelinePicture, PngGivesAMinorityKindItsShareOfPixels) {
  // Every 100 cycles: 90 of compute, then 10 of exchange. One column per 100
  // cycles, so each holds 10% exchange: 1.6 of the row's 16 pixels.
  ProfileReport report;
  // A 10 000-cycle run over 100 columns gives 100 cycles a column, each 90 compute and 10
  // exchange.
  report.clock_hz = 1'000'000'000;
  TileProfile tile{0, {}};
  for (std::uint32_t t = 0; t < 10'000; t += 100) {
    tile.samples.push_back(make_sample(ProfileStepKind::Compute, t, t + 90));
    tile.samples.push_back(make_sample(ProfileStepKind::Exchange, t + 90, t + 100));
  }
  report.tiles.push_back(tile);
  korvel_profile::TimelineRequest request;
  request.bin_count = 100;
  const Drawn d = draw(report, request, 100, {false, 100}, "timeline-minority");
  for (int x = 0; x < 100; ++x) {
    SCOPED_TRACE(x);
    // Exchange stacks below compute: 1.6 pixels means pixel 0 is all exchange and pixel 1 is 0.6
    // exchange.
    EXPECT_EQ(d.at(x, 0, 0), kExchange);
    EXPECT_PRED2(near, d.at(x, 0, 1), blend({{kExchange, 0.6}, {kCompute, 0.4}}));
    EXPECT_EQ(d.at(x, 0, 2), kCompute);
    EXPECT_EQ(d.at(x, 0, 15), kCompute);
  }
}

TEST(TimelinePicture, PngBlendsRowsOfOnePixel) {
  // 600 tiles, one pixel each: every column half compute, a quarter
  // synchronization and a quarter nothing.
  ProfileReport report;
  // Each tile has 1000 cycles, and with 10 bins of 100 cycles each bin has 50 compute, 25
  // synchronization and 25 cycles with no sample.
  report.clock_hz = 1'000'000'000;
  for (std::uint32_t t = 0; t < 600; ++t) {
    TileProfile tile{t, {}};
    for (std::uint32_t c = 0; c < 1000; c += 100) {
      tile.samples.push_back(make_sample(ProfileStepKind::Compute, c, c + 50));
      tile.samples.push_back(make_sample(ProfileStepKind::Synchronization, c + 50, c + 75));
    }
    report.tiles.push_back(tile);
  }
  korvel_profile::TimelineRequest request;
  request.bin_count = 10;
  request.to_offset = 1000;
  // With 2000 rows allowed, the 600 tiles get a row each at one pixel high, too thin to stack, so
  // each pixel must be the weighted blend.
  const Drawn d = draw(report, request, 2000, {false, 10}, "timeline-thin-rows");
  ASSERT_EQ(d.area.row_height, 1);
  const std::uint32_t expected = blend({{kCompute, 0.5}, {kSync, 0.25}, {kNothing, 0.25}});
  // The first, middle and last rows at the first and last columns cover both edges of the plot.
  for (const int row : {0, 299, 599}) {
    for (const int x : {0, 9}) EXPECT_PRED2(near, d.at(x, row, 0), expected) << "row " << row << ", column " << x;
  }
}

TEST(TimelinePicture, PngWidensNarrowWindowsWithoutGaps) {
  // 10 cycles over 100 columns: each cycle takes 10 columns.
  korvel_profile::TimelineRequest request;
  request.bin_count = 100;
  // The 10-cycle window 495 to 505 is narrower than the 100 bins, and the raster shrinks to one
  // bin per cycle.
  request.from_offset = 495;
  request.to_offset = 505;
  const Drawn d = draw(three_tiles(), request, 100, {false, 100}, "timeline-narrow");
  EXPECT_EQ(d.raster.width, 10u);
  // Cycles 495 to 499 are compute and 500 to 504 are exchange, 10 pixel columns each. Exact
  // equality at 49 and 50 means no blended column at the boundary.
  EXPECT_EQ(d.at(0, 0, 8), kCompute);
  EXPECT_EQ(d.at(49, 0, 8), kCompute);
  EXPECT_EQ(d.at(50, 0, 8), kExchange);
  EXPECT_EQ(d.at(99, 0, 8), kExchange);
}

// CIE 1976 colour difference: about 2 is just noticeable, 20 tells colours
// apart at a glance, in a legend's swatch as in a picture.
double colour_difference(std::uint32_t a, std::uint32_t b) {
  // The loop undoes the sRGB transfer curve; the matrix gives X, Y and Z, with X and Z divided by
  // the white point so white maps to L 100, a 0, b 0.
  const auto lab = [](std::uint32_t colour) {
    double rgb[3];
    for (int c = 0; c < 3; ++c) {
      const double v = (colour >> (16 - 8 * c) & 0xFF) / 255.0;
      rgb[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    const double x = (0.4124 * rgb[0] + 0.3576 * rgb[1] + 0.1805 * rgb[2]) / 0.95047;
    const double y = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
    const double z = (0.0193 * rgb[0] + 0.1192 * rgb[1] + 0.9505 * rgb[2]) / 1.08883;
    const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
    return std::array<double, 3>{116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
  };
  const auto p = lab(a), q = lab(b);
  // The distance is the Euclidean distance in Lab.
  return std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
}

TEST(TimelinePicture, EveryColourOfAPictureStandsApart) {
  // By kernel: the page, nothing, the three other kinds, ten kernels and the rest.
  std::vector<std::pair<std::string, std::uint32_t>> colours = {
      {"background", 0xFFFFFF}, {"nothing", kNothing}, {"exchange", kExchange}, {"synchronization", kSync},
      {"idle", kIdle}, {"other kernels", korvel_output::kOtherKernelColour}};
  // The kernel palette is added whole, so a colour appended to it is checked against every other
  // colour automatically.
  for (std::size_t k = 0; k < korvel_output::kKernelColours.size(); ++k) {
    colours.push_back({"kernel " + std::to_string(k), korvel_output::kKernelColours[k]});
  }
  // Every unordered pair is compared once, since j starts after i.
  for (std::size_t i = 0; i < colours.size(); ++i) {
    for (std::size_t j = i + 1; j < colours.size(); ++j) {
      EXPECT_GE(colour_difference(colours[i].second, colours[j].second), 18.0)
          << colours[i].first << " and " << colours[j].first;
    }
  }
  // By kind, compute too.
  for (const auto& [name, colour] : {std::pair{"background", 0xFFFFFFu}, {"nothing", kNothing},
                                     {"exchange", kExchange}, {"synchronization", kSync}, {"idle", kIdle}}) {
    // Compute is left out of the by-kernel list because kernels take its place there; in a by-kind
    // picture it must still stand apart from the rest.
    EXPECT_GE(colour_difference(kCompute, colour), 18.0) << name;
  }
}

TEST(TimelinePicture, SvgWritesProfileTextsAsEscapedText) {
  korvel_profile::TimelineRequest request;
  request.bin_count = 100;
  request.kernel_count = 8;
  // The name holds markup, a quote, an ampersand and a control byte that XML 1.0 cannot carry.
  const std::string hostile = "<script>alert(\"x\")</script>&\x01";
  const auto raster =
      korvel_output::make_timeline_raster(korvel_package::to_columns(three_tiles(hostile)), request, 100, true);
  korvel_output::TextOutput out;
  korvel_output::write_timeline_svg(raster, {true, 100}, out);
  const std::string svg = out.text;
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  // The control byte must come out as U+FFFD (bytes EF BF BD) while the markup is entity-escaped.
  EXPECT_NE(svg.find(">&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;\xEF\xBF\xBD</text>"),
            std::string::npos);
  EXPECT_NE(svg.find(">3 tiles, 0 to 0.001 ms of a 0.001 ms span, 1000 MHz</text>"), std::string::npos);
  EXPECT_NE(svg.find(">synchronization</text>"), std::string::npos);
  // The legend says what the cream is and how a column reads.
  EXPECT_NE(svg.find(">nothing (no sample)</text>"), std::string::npos);
  EXPECT_NE(svg.find("stacks the shares of its cycles"), std::string::npos);
  // Tile 0's compute run as one rectangle in the first kernel's colour.
  const auto area = korvel_output::timeline_plot_area(raster, {true, 100});
  // Width 50 is tile 0's 500 compute cycles at 10 cycles a column, in row 0 at the plot's top.
  EXPECT_NE(svg.find(fmt::format("<rect x=\"{}\" y=\"{}\" width=\"50\" height=\"{}\" fill=\"#{:06x}\"/>", area.left,
                                 area.top, area.row_height, korvel_output::kKernelColours[0])),
            std::string::npos);
}

TEST(TimelinePicture, SvgStacksTheSameShares) {
  // The three tiles in one row: the first 250 cycles are a third compute,
  // synchronization and idle each, one stack of three rectangles 25 columns
  // wide, compute at the bottom.
  korvel_profile::TimelineRequest request;
  request.bin_count = 100;
  // A limit of one row stacks all three tiles in one raster row.
  const auto raster = korvel_output::make_timeline_raster(korvel_package::to_columns(three_tiles()), request, 1, true);
  korvel_output::TextOutput out;
  korvel_output::write_timeline_svg(raster, {false, 100}, out);
  const auto area = korvel_output::timeline_plot_area(raster, {false, 100});
  ASSERT_EQ(area.row_height, 16);
  const auto hundredths = [](int value) {  // 3867 -> "38.67", 2800 -> "28"
    // The helper mirrors the SVG's number format: whole values lose their decimals, others keep
    // exactly two.
    return value % 100 == 0 ? std::to_string(value / 100) : fmt::format("{}.{:02}", value / 100, value % 100);
  };
  // Offsets from the plot top are in hundredths of a pixel: idle at 0, synchronization at 5.33,
  // compute at 10.67, so compute is lowest in the row.
  for (const auto& [y, colour] : {std::pair{1067, kCompute}, {533, kSync}, {0, kIdle}}) {
    const std::string rect = fmt::format("<rect x=\"{}\" y=\"{}\" width=\"25\" height=\"5.33\" fill=\"#{:06x}\"/>",
                                         area.left, hundredths(area.top * 100 + y), colour);
    EXPECT_NE(out.text.find(rect), std::string::npos) << rect;
  }
}

TEST(TimelinePicture, SvgIsWellFormedXmlWhateverTheNames) {
  // Kernel names with what XML cannot carry (controls, U+FFFE, U+FFFF), bytes
  // that are not UTF-8 and markup, each checked by an XML parser.
  const std::string names[] = {
      "\xEF\xBF\xBE" "fffe",  "\xEF\xBF\xBF" "ffff",         "\x01\x0b\x1f\x7f" "controls",
      "\xff\xfe" "bytes",    "\xED\xA0\x80" "surrogate", "\xC0\x80" "overlong",
      "]]><!--&amp;<x y='\"'", "\xEF\xB7\x90\xC2\x85" "noncharacter and NEL",
  };
  korvel_profile::TimelineRequest request;
  request.bin_count = 100;
  request.kernel_count = 8;
  std::string files;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    korvel_output::TextOutput out;
    korvel_output::write_timeline_svg(
        korvel_output::make_timeline_raster(korvel_package::to_columns(three_tiles(names[i])), request, 100, true),
        {true, 100}, out);
    const fs::path path = artifacts() / ("timeline-xml-" + std::to_string(i) + ".svg");
    // Each SVG is written to a file so an XML parser outside this process reads exactly these
    // bytes.
    std::ofstream(path, std::ios::binary) << out.text;
    files += ' ';
    files += path.string();
  }
  const fs::path report = artifacts() / "timeline-xml.txt";
  // The script is placed inside double quotes on a shell command line, so it must contain no
  // double quote, dollar sign or backquote.
  const std::string check =
      "import sys, xml.etree.ElementTree as tree\n"
      "bad = 0\n"
      "for name in sys.argv[1:]:\n"
      "    try: tree.parse(name)\n"
      "    except tree.ParseError as error: print(name, error); bad = 1\n"
      "sys.exit(bad)\n";
  const std::string command = fmt::format("/usr/bin/python3 -c \"{}\"{} >{} 2>&1", check, files, report.string());
  // std::system returns a wait status; WIFEXITED and WEXITSTATUS turn it into the script's exit
  // code, which is 1 if any file failed to parse.
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(report);
}

TEST(TimelinePicture, CommandOptions) {
  const fs::path dir = artifacts();
  const std::string profile = (fs::path(KORVEL_SOURCE_DIR) / "examples" / "profile.json").string();
  // Each run overwrites the stderr file, so every case reads only its own messages; status -1
  // means the command did not exit normally.
  const auto run = [&](const std::string& args) {
    const std::string command = std::string(KORVEL_PROFILE_COMMAND) + " timeline " + profile + " " + args +
                                " 2>" + (dir / "timeline-stderr.txt").string();
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"-o " + (dir / "example.png").string() + " --by kernel --tiles 0-3,9 --from-ms 0.1 --to-ms 0.4", 0, ""},
      {"-o " + (dir / "example.svg").string(), 0, ""},
      {"-o " + (dir / "example.gif").string(), 2, "name it .png or .svg"},
      {"-o " + (dir / "x.png").string() + " --tiles 5-2", 2, "--tiles: expected numbers"},
      {"-o " + (dir / "x.png").string() + " --from-ms 0.5 --to-ms 0.1", 2, "--to-ms must be later"},
      {"-o " + (dir / "missing" / "x.png").string(), 2, "cannot create a temporary file beside it: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_NE(read_file(dir / "timeline-stderr.txt").find(c.message), std::string::npos);
  }
  // The first case chose five tiles, so the picture must be taller than five 16-pixel rows.
  const Decoded png = decode(dir / "example.png");
  EXPECT_GT(png.width, 1200u);
  EXPECT_GT(png.height, 5u * 16u);
}

}  // namespace
