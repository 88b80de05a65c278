// Timeline pictures: PNGs decoded back and checked at known pixels, SVG text
// escaped, and the command's options.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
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
using korvel_test::make_sample;

// Writes the raster's PNG to `path`; what went wrong, or nothing.
std::optional<std::string> write_png(const korvel_output::TimelineRaster& raster,
                                     const korvel_output::PictureStyle& style, const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "cannot open " + path.string();
  auto error = korvel_output::write_timeline_png(raster, style, file);
  if (std::fclose(file) != 0 && !error) error = "cannot write " + path.string();
  return error;
}

fs::path artifacts() {
  const fs::path dir = fs::path(KORVEL_BINARY_DIR) / "tests" / "artifacts";
  fs::create_directories(dir);
  return dir;
}

// Tile 0 computes "gemm" for 500 cycles then exchanges for 500; tile 1
// synchronizes throughout; tile 2 idles for 250 and then has nothing.
ProfileReport three_tiles(const std::string& kernel = "gemm") {
  ProfileReport report;
  report.clock_hz = 1'000'000'000;
  report.tiles.push_back({2, {make_sample(ProfileStepKind::Idle, 0, 250)}});
  report.tiles.push_back({0, {make_sample(ProfileStepKind::Compute, 0, 500, kernel), make_sample(ProfileStepKind::Exchange, 500, 1000)}});
  report.tiles.push_back({1, {make_sample(ProfileStepKind::Synchronization, 0, 1000)}});
  return report;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;

  std::uint32_t at(int x, int y) const {
    const std::size_t i = (std::size_t(y) * width + x) * 3;
    return std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2];
  }
};

Decoded decode(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    ADD_FAILURE() << image.message;
    return d;
  }
  image.format = PNG_FORMAT_RGB;
  d.width = image.width;
  d.height = image.height;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) ADD_FAILURE() << image.message;
  return d;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr std::uint32_t kNothing = korvel_output::kKindColours[0];
constexpr std::uint32_t kExchange = korvel_output::kKindColours[1];
constexpr std::uint32_t kCompute = korvel_output::kKindColours[2];
constexpr std::uint32_t kSync = korvel_output::kKindColours[3];
constexpr std::uint32_t kIdle = korvel_output::kKindColours[4];

TEST(TimelinePicture, PngShowsTheDominantKindAtKnownPixels) {
  struct Case {
    std::string name;
    bool by_kernel;
    std::size_t max_rows;
    // (plot column, raster row, colour)
    std::vector<std::tuple<int, int, std::uint32_t>> pixels;
  };
  const Case cases[] = {
      {"by kind", false, 100,
       {{10, 0, kCompute}, {49, 0, kCompute}, {50, 0, kExchange}, {99, 0, kExchange}, {0, 1, kSync}, {99, 1, kSync},
        {24, 2, kIdle}, {25, 2, kNothing}, {99, 2, kNothing}}},
      {"by kernel", true, 100, {{10, 0, korvel_output::kKernelColours[0]}, {60, 0, kExchange}, {50, 1, kSync}}},
      // One row for three tiles: compute, synchronization and idle tie at the
      // start (compute first in kind order), exchange and synchronization later.
      {"tiles merged into one row", false, 1, {{10, 0, kCompute}, {30, 0, kCompute}, {60, 0, kExchange}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    korvel_profile::TimelineRequest request;
    request.bin_count = 100;
    request.kernel_count = c.by_kernel ? 8 : 0;
    const auto raster = korvel_output::make_timeline_raster(korvel_package::to_columns(three_tiles()), request, c.max_rows);
    const korvel_output::PictureStyle style{c.by_kernel, 100};
    const fs::path path = artifacts() / ("timeline-" + std::to_string(&c - cases) + ".png");
    ASSERT_FALSE(write_png(raster, style, path));
    const Decoded png = decode(path);
    const auto area = korvel_output::timeline_plot_area(raster, style);
    ASSERT_GT(png.width, static_cast<std::uint32_t>(area.left + area.width));
    for (const auto& [x, row, colour] : c.pixels) {
      const int y = area.top + row * area.row_height + area.row_height / 2;
      EXPECT_EQ(png.at(area.left + x, y), colour) << "column " << x << ", row " << row;
    }
    // Outside the plot is background, never a timeline colour.
    EXPECT_EQ(png.at(area.left + area.width + 2, area.top), 0xFFFFFFu);
  }
}

TEST(TimelinePicture, PngWidensNarrowWindowsWithoutGaps) {
  // 10 cycles over 100 columns: each cycle takes 10 columns.
  korvel_profile::TimelineRequest request;
  request.bin_count = 100;
  request.from_offset = 495;
  request.to_offset = 505;
  const auto raster = korvel_output::make_timeline_raster(korvel_package::to_columns(three_tiles()), request, 100);
  EXPECT_EQ(raster.width, 10u);
  const korvel_output::PictureStyle style{false, 100};
  const fs::path path = artifacts() / "timeline-narrow.png";
  ASSERT_FALSE(write_png(raster, style, path));
  const Decoded png = decode(path);
  const auto area = korvel_output::timeline_plot_area(raster, style);
  const int y = area.top + area.row_height / 2;
  EXPECT_EQ(png.at(area.left + 0, y), kCompute);
  EXPECT_EQ(png.at(area.left + 49, y), kCompute);
  EXPECT_EQ(png.at(area.left + 50, y), kExchange);
  EXPECT_EQ(png.at(area.left + 99, y), kExchange);
}

TEST(TimelinePicture, SvgWritesProfileTextsAsEscapedText) {
  korvel_profile::TimelineRequest request;
  request.bin_count = 100;
  request.kernel_count = 8;
  const std::string hostile = "<script>alert(\"x\")</script>&\x01";
  const auto raster = korvel_output::make_timeline_raster(korvel_package::to_columns(three_tiles(hostile)), request, 100);
  korvel_output::TextOutput out;
  korvel_output::write_timeline_svg(raster, {true, 100}, out);
  const std::string svg = out.text;
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_NE(svg.find(">&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;\xEF\xBF\xBD</text>"),
            std::string::npos);
  EXPECT_NE(svg.find(">3 tiles, 0 to 0.001 ms of a 0.001 ms span, 1000 MHz</text>"), std::string::npos);
  EXPECT_NE(svg.find(">synchronization</text>"), std::string::npos);
  // Tile 0's compute run as one rectangle in the first kernel's colour.
  const auto area = korvel_output::timeline_plot_area(raster, {true, 100});
  EXPECT_NE(svg.find(fmt::format("<rect x=\"{}\" y=\"{}\" width=\"50\" height=\"{}\" fill=\"#{:06x}\"/>", area.left,
                                 area.top, area.row_height, korvel_output::kKernelColours[0])),
            std::string::npos);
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
    korvel_output::write_timeline_svg(korvel_output::make_timeline_raster(korvel_package::to_columns(three_tiles(names[i])), request, 100),
                                      {true, 100}, out);
    const fs::path path = artifacts() / ("timeline-xml-" + std::to_string(i) + ".svg");
    std::ofstream(path, std::ios::binary) << out.text;
    files += ' ';
    files += path.string();
  }
  const fs::path report = artifacts() / "timeline-xml.txt";
  const std::string check =
      "import sys, xml.etree.ElementTree as tree\n"
      "bad = 0\n"
      "for name in sys.argv[1:]:\n"
      "    try: tree.parse(name)\n"
      "    except tree.ParseError as error: print(name, error); bad = 1\n"
      "sys.exit(bad)\n";
  const std::string command = fmt::format("/usr/bin/python3 -c \"{}\"{} >{} 2>&1", check, files, report.string());
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(report);
}

TEST(TimelinePicture, CommandOptions) {
  const fs::path dir = artifacts();
  const std::string profile = (fs::path(KORVEL_SOURCE_DIR) / "examples" / "profile.json").string();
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
      {"-o " + (dir / "x.png").string() + " --tiles 5-2", 2, "--tiles: expected tile numbers"},
      {"-o " + (dir / "x.png").string() + " --from-ms 0.5 --to-ms 0.1", 2, "--to-ms must be later"},
      {"-o " + (dir / "missing" / "x.png").string(), 2, "cannot create a temporary file beside it: No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(run(c.args), c.status);
    EXPECT_NE(read_file(dir / "timeline-stderr.txt").find(c.message), std::string::npos);
  }
  const Decoded png = decode(dir / "example.png");
  EXPECT_GT(png.width, 1200u);
  EXPECT_GT(png.height, 5u * 16u);
}

}  // namespace
