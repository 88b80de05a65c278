/*
 * Builds a single offline HTML page from one profile and streams it to a TextOutput in several
 * writes, so the whole page is never held in one string. write_html_report runs two queries: one
 * grouped by kind feeds the facts list, and the default one feeds the kernel table and the choice
 * of histogram kernels. It then appends the timeline controls, sortable tables built from the
 * field tables in fields.h, SVG histograms and the calibration table. The binned timeline goes
 * last, as JSON inside a non-executing script element, and the fixed script from
 * html_report_page.h reads it by id, so that element must come before the script.
 */
#include "output/html_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <string_view>

#include "output/fields.h"
#include "output/html_report_page.h"
#include "output/json_writer.h"
#include "output/markup_text.h"
#include "korvel/profile.h"
#include "output/timeline_picture.h"

namespace korvel_output {
namespace {

using ProfileReport = korvel_package::ProfileColumns;  // the profile, as columns

std::string escaped(std::string_view text) { return xml_escaped(text); }

// Six significant digits, not six decimals: 0.0123456789 ms prints as 0.0123457 and 2.5 prints as
// 2.5.
std::string ms_text(double ms) { return fmt::format("{:.6g}", ms); }

// Standard Base64 with '=' padding, which the page's atob decodes. Each step packs up to three
// bytes into a 24-bit word and emits four 6-bit digits, with missing bytes counted as zero. Four
// bytes give eight characters: one full group, then byte 3 alone, whose last two digits become
// '='.
void base64(std::string& out, const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < n; i += 3) {
    const std::uint32_t a = data[i], b = i + 1 < n ? data[i + 1] : 0, c = i + 2 < n ? data[i + 2] : 0;
    const std::uint32_t word = a << 16 | b << 8 | c;
    out += kDigits[word >> 18 & 63];
    out += kDigits[word >> 12 & 63];
    out += i + 1 < n ? kDigits[word >> 6 & 63] : '=';
    out += i + 2 < n ? kDigits[word & 63] : '=';
  }
}

// The binned timeline as JSON for the page's script: per row a label and one
// byte per bin, 0 to 4 for nothing and the kinds, 5 + slot for compute by kernel.
std::string timeline_json(const TimelineRaster& raster) {
  const auto& layout = raster.layout;
  // The header carries the bin count, plus the offset range and clock that the script uses to turn
  // bins into times. Every colour is a plain integer, which the script turns into a #rrggbb
  // string.
  std::string json = fmt::format("{{\"bins\":{},\"from\":{},\"to\":{},\"clockHz\":{},\"kindColours\":[", raster.width,
                                 layout.from_offset, layout.to_offset, layout.clock_hz);
  for (std::size_t i = 0; i < kKindColours.size(); ++i) fmt::format_to(std::back_inserter(json), "{}{}", i ? "," : "", kKindColours[i]);
  json += "],\"kernelColours\":[";
  for (std::size_t i = 0; i < kKernelColours.size(); ++i) fmt::format_to(std::back_inserter(json), "{}{}", i ? "," : "", kKernelColours[i]);
  fmt::format_to(std::back_inserter(json), "],\"otherColour\":{},\"kernels\":[", kOtherKernelColour);
  for (std::size_t i = 0; i < layout.kernels.size(); ++i) {
    if (i) json += ',';
    append_json_string(json, layout.kernels[i]);
  }
  json += "],\"rows\":[";
  // One buffer is reused for every row; each row holds exactly raster.width codes, and
  // raster.kinds stores the rows one after another.
  std::vector<std::uint8_t> codes(raster.width);
  for (std::size_t r = 0; r < raster.height(); ++r) {
    for (std::size_t b = 0; b < raster.width; ++b) {
      const std::size_t at = r * raster.width + b;
      const std::uint8_t kind = raster.kinds[at];
      // Only compute cells (kind 2) take a kernel, and only when the raster has kernel entries.
      // Kernel entry k becomes code 4 + k, and the script reads codes of 5 and up as compute with
      // slot code - 5, so k = 1 means slot 0.
      codes[b] = kind == 2 && !raster.kernels.empty() ? static_cast<std::uint8_t>(4 + raster.kernels[at]) : kind;
    }
    // The first row gets no leading comma, and each row starts on its own line.
    fmt::format_to(std::back_inserter(json), "{}\n{{\"label\":\"{}\",\"cells\":\"", r ? "," : "",
                   tile_range_label(raster.first_tile[r], raster.last_tile[r]));
    base64(json, codes.data(), codes.size());
    json += "\"}";
  }
  json += "]}";
  // '<' appears only inside strings in JSON; as \u003c no text can close the script element.
  std::string safe;
  safe.reserve(json.size());
  for (const char c : json) {
    if (c == '<') safe += "\\u003c";
    else safe += c;
  }
  return safe;
}

// Writes the definition list at the top of the page: profile name, clock, tile and sample counts,
// span, the counter origin, then one line per kind group.
void facts(std::string& html, const ProfileReport& report, const HtmlReportOptions& options,
           const korvel_profile::QueryReport& by_kind, std::uint32_t base) {
  const auto fact = [&](std::string_view name, const std::string& value) {
    html += fmt::format("<dt>{}</dt><dd>{}</dd>\n", name, value);
  };
  html += "<dl class=\"facts\">\n";
  fact("profile", escaped(options.profile_name));
  // A zero clock means times can't be given in ms; otherwise the rate is shown in MHz, e.g.
  // 1330000000 Hz as 1330 MHz.
  fact("clock", report.clock_hz == 0 ? "0 Hz (no times in ms)"
                                     : fmt::format("{:g} MHz", static_cast<double>(report.clock_hz) / 1e6));
  fact("tiles", fmt::format("{}", by_kind.tile_count));
  fact("samples", fmt::format("{}", by_kind.sample_count));
  fact("span", fmt::format("{} cycles = {} ms", by_kind.profile_span_cycles, ms_text(by_kind.profile_span_ms)));
  fact("common origin", fmt::format("counter reading {}", base));
  // Shares are taken of the summed work cycles of all kind groups, so a group with 30 of 120
  // cycles shows 25.0%. When there are no cycles at all, every share is 0.0 instead of a division
  // by zero.
  std::uint64_t all_work = 0;
  for (const auto& group : by_kind.groups) all_work += group.work_cycles;
  for (const auto& group : by_kind.groups) {
    const double share = all_work == 0 ? 0.0 : 100.0 * static_cast<double>(group.work_cycles) / static_cast<double>(all_work);
    fact(group.name, fmt::format("{} samples, {} cycles ({:.1f}% of all sample cycles)", group.sample_count,
                                 group.work_cycles, share));
  }
  html += "</dl>\n";
}

// A cell of a sortable table: numbers carry their value for sorting, texts
// are escaped. Milliseconds show six decimals here, where the text tables show three.
std::string html_cell(const FieldValue& value, TableStyle style, int decimals) {
  // Integers (counts and changes) put the same value in data-v and in the cell, so the script
  // sorts them as numbers.
  if (const auto* number = std::get_if<std::uint64_t>(&value)) return fmt::format("<td data-v=\"{0}\">{0}</td>", *number);
  if (const auto* change = std::get_if<std::int64_t>(&value)) return fmt::format("<td data-v=\"{0}\">{0}</td>", *change);
  // A real keeps its full value in data-v through json_double, while the cell shows fixed
  // decimals: six for Milliseconds, whatever `decimals` says.
  if (const auto* real = std::get_if<double>(&value)) {
    return fmt::format("<td data-v=\"{}\">{:.{}f}</td>", json_double(*real), *real,
                       style == TableStyle::Milliseconds ? 6 : decimals);
  }
  // Texts, dimensions and metadata share one path. Pairs are joined as name=value with single
  // spaces (dimensions in the map's key order), and the result is escaped once as a whole. These
  // cells have no data-v, so they sort as text.
  std::string text;
  if (const auto* plain = std::get_if<std::string_view>(&value)) {
    text = *plain;
  } else if (const auto* dimensions = std::get_if<const Dimensions*>(&value)) {
    for (const auto& [name, dimension] : **dimensions) {
      if (!text.empty()) text += ' ';
      text += name + "=" + dimension;
    }
  } else {
    for (const auto& entry : *std::get<const Metadata*>(value)) {
      if (!text.empty()) text += ' ';
      text += entry.name + "=" + entry.value;
    }
  }
  return "<td class=\"text\">" + escaped(text) + "</td>";
}

// A sortable table of the first `limit` records, a column per shown field,
// headed by the field's heading in lower case (`name_heading` for the field
// "name"), and a note of how many more there are.
template <class Record, class Change, std::size_t N>
void sortable_table(std::string& html, std::string_view id, const std::array<Field<Record, Change>, N>& fields,
                    const std::vector<Record>& records, std::size_t limit, std::string_view name_heading,
                    std::string_view more) {
  html += fmt::format("<table class=\"sortable\" id=\"{}\"><thead><tr>", id);
  for (const auto& field : fields) {
    // Hidden fields are skipped both here and in every row, so headings and cells stay in step.
    if (field.style == TableStyle::Hidden) continue;
    std::string heading(field.key == "name" ? name_heading : field.header);
    // Only ASCII capitals are lowered; every other byte passes through unchanged.
    for (char& c : heading) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    html += "<th>" + heading + "</th>";
  }
  html += "</tr></thead><tbody>\n";
  for (std::size_t i = 0; i < records.size() && i < limit; ++i) {
    html += "<tr>";
    for (const auto& field : fields) {
      if (field.style != TableStyle::Hidden) html += html_cell(field.value(records[i]), field.style, field.decimals);
    }
    html += "</tr>\n";
  }
  html += "</tbody></table>\n";
  // With 600 records and a limit of 500, this adds "100 more groups not shown."; when there are no
  // more records than the limit, no note is added.
  if (records.size() > limit) {
    html += fmt::format("<p class=\"note\">{} more {} not shown.</p>\n", records.size() - limit, more);
  }
}

// The default query groups by kernel: its name column is headed so.
void group_table(std::string& html, const korvel_profile::QueryReport& result, std::size_t limit) {
  // Passes "kernel" as the heading of the name column and "groups" as the noun in the overflow
  // note.
  sortable_table(html, "groups", kGroupFields, result.groups, limit, "kernel", "groups");
}

// Durations in power-of-two buckets: bucket b holds [2^(b-1), 2^b), bucket 0 the zero durations.
using Buckets = std::array<std::uint64_t, 33>;

// Labels a bucket by its lower bound in binary units: bucket 0 reads "0", bucket 11 starts at 1024
// and reads "1K", bucket 12 reads "2K", and bucket 21 reads "1M". Bounds are powers of two, so
// each division is exact.
std::string bucket_label(std::size_t bucket) {
  const std::uint64_t low = bucket == 0 ? 0 : std::uint64_t{1} << (bucket - 1);
  for (const auto& [unit, size] : {std::pair{"G", 1ull << 30}, std::pair{"M", 1ull << 20}, std::pair{"K", 1ull << 10}}) {
    if (low >= size) return fmt::format("{}{}", low / size, unit);
  }
  return fmt::format("{}", low);
}

// Draws one SVG histogram for each kernel among the first `limit` groups of the default query, in
// that table's order. Samples are matched to kernels through the profile's text ids, so each
// sample costs one array lookup instead of a string comparison.
void histograms(std::string& html, const ProfileReport& report, const korvel_profile::QueryReport& by_kernel,
                std::size_t limit) {
  // The kernels of the group table's first rows, in its order.
  std::map<std::string_view, std::size_t> wanted;
  std::vector<std::string_view> order;
  // The "(no kernel)" group is skipped and does not count toward the limit.
  for (const auto& g : by_kernel.groups) {
    if (order.size() == limit) break;
    if (g.name == "(no kernel)") continue;
    wanted.emplace(g.name, order.size());
    order.push_back(g.name);
  }
  std::vector<Buckets> buckets(order.size(), Buckets{});
  // Per kernel id, its histogram or order.size(); ids stand for the texts.
  std::vector<std::size_t> index_of(korvel_package::text_count(report), order.size());
  // A name the profile's text table does not hold keeps the "not wanted" value, so its histogram
  // stays empty.
  for (const auto& [name, index] : wanted) {
    korvel_package::TextId id = 0;
    if (korvel_package::find_text(report, name, id)) index_of[id] = index;
  }
  const std::size_t samples = korvel_package::sample_count(report);
  for (std::size_t s = 0; s < samples; ++s) {
    const korvel_package::TextId kernel = report.kernel[s];
    if (kernel == korvel_package::kEmptyText) continue;
    const std::size_t index = index_of[kernel];
    // std::bit_width picks the bucket: duration 0 goes to bucket 0, 1 goes to bucket 1, and 5
    // (binary 101) goes to bucket 3, which covers 4 to 7.
    if (index < order.size()) ++buckets[index][std::bit_width(korvel_profile::duration(report, s))];
  }
  // All histograms share one bucket range, from the lowest to the highest bucket any of them uses,
  // so their bars line up. With no kernels the range starts empty. With kernels but no samples,
  // lowest stays at 32, above highest, and is reset below to the single bucket 0.
  std::size_t lowest = buckets.empty() ? 0 : 32, highest = 0;
  for (const Buckets& b : buckets) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (b[i] == 0) continue;
      lowest = std::min(lowest, i);
      highest = std::max(highest, i);
    }
  }
  if (lowest > highest) lowest = highest = 0;
  html += "<div class=\"histograms\">\n";
  constexpr int kHeight = 60;
  // Bars fill about 280 px but are never thinner than 6: ten buckets give 28 px bars and a width
  // of 280, while 60 buckets give 6 px bars and a width of 360.
  const int kBar = std::max(6, 280 / static_cast<int>(highest - lowest + 1));
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Buckets& b = buckets[k];
    // `most` starts at 1 so that an empty histogram divides by 1. Bar heights scale to the fullest
    // bucket of this histogram alone.
    std::uint64_t total = 0, most = 1;
    for (const std::uint64_t n : b) {
      total += n;
      most = std::max(most, n);
    }
    const int width = static_cast<int>(highest - lowest + 1) * kBar;
    html += fmt::format("<figure><figcaption><b>{}</b> {} samples</figcaption>\n", escaped(order[k]), total);
    // The viewBox matches the pixel size, with 14 px below the 60 px plot for the axis labels.
    html += fmt::format("<svg width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" font-size=\"10\">", width,
                        kHeight + 14);
    for (std::size_t i = lowest; i <= highest; ++i) {
      if (b[i] == 0) continue;
      // A bucket that holds anything is at least 1 px tall: 3 samples against a maximum of 400
      // would otherwise round down to 0.
      const int h = std::max(1, static_cast<int>(b[i] * kHeight / most));
      const int x = static_cast<int>(i - lowest) * kBar;
      // Each bar's tooltip gives its bucket's range; the last bucket, 32, ends at "4G".
      html += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#59a14f\"><title>{} to {} cycles: "
                          "{} samples</title></rect>",
                          x, kHeight - h, kBar - 1, h, bucket_label(i), i == 32 ? "4G" : bucket_label(i + 1), b[i]);
    }
    // A baseline runs across the plot, with the left label at the range's lower bound and the
    // right one at the upper bound of the highest bucket.
    html += fmt::format("<rect y=\"{}\" width=\"{}\" height=\"1\" fill=\"#888\"/>", kHeight, width);
    html += fmt::format("<text x=\"0\" y=\"{}\">{}</text><text x=\"{}\" y=\"{}\" text-anchor=\"end\">{} cycles</text>",
                        kHeight + 12, bucket_label(lowest), width, kHeight + 12, bucket_label(highest + 1));
    html += "</svg></figure>\n";
  }
  html += "</div>\n";
  if (order.empty()) html += "<p class=\"note\">No sample names a kernel.</p>\n";
}

// Calibrates this profile alone, passed as a one-element span; a calibration error becomes a note
// instead of a table.
void calibration_table(std::string& html, const ProfileReport& report, std::size_t limit) {
  const auto result = korvel_profile::calibrate_profiles(std::span(&report, 1), "", "");
  if (!result.ok()) {
    html += "<p class=\"note\">" + escaped(result.error) + "</p>\n";
    return;
  }
  const auto& measurements = result.value->measurements;
  if (measurements.empty()) {
    html += "<p class=\"note\">No compute step names a kernel.</p>\n";
    return;
  }
  sortable_table(html, "calibration", kMeasurementFields, measurements, limit, "", "measurements");
}

}  // namespace

void write_html_report(const ProfileReport& report, const HtmlReportOptions& options, TextOutput& out) {
  korvel_profile::Query kinds;
  kinds.group_by = korvel_profile::GroupBy::Kind;
  const auto by_kind = korvel_profile::query(report, kinds);
  // The default query's groups feed both the kernel table and the histograms' choice of kernels.
  const auto by_kernel = korvel_profile::query(report, {});
  const std::uint32_t base = korvel_profile::cycle_origin(report);

  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
          // Nothing may be fetched: the page works offline and a profile's texts cannot reach out.
          "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "script-src 'unsafe-inline'; img-src data:\">\n";
  html += "<title>korvel report: " + escaped(options.profile_name) + "</title>\n<style>";
  html += kReportStyle;
  html += "</style>\n</head>\n<body>\n<h1>korvel report: " + escaped(options.profile_name) + "</h1>\n";
  facts(html, report, options, by_kind, base);
  // Each section is written out and the buffer cleared, so only one section's markup is in memory
  // at a time.
  out.write(html);
  html.clear();

  korvel_profile::TimelineRequest request;
  request.bin_count = options.bins;
  request.kernel_count = options.kernel_slots;
  // The raster is built once and used both for the title line here and for the JSON at the end.
  const TimelineRaster raster = make_timeline_raster(report, request, options.max_rows);
  html += "<h2>Timeline</h2>\n<p class=\"controls\">" + escaped(timeline_title(raster)) +
          ". Drag across the timeline to zoom in; double-click or <button id=\"reset-zoom\">reset</button>. "
          "Colour by <select id=\"colour-by\"><option value=\"kind\">kind</option>"
          "<option value=\"kernel\">kernel</option></select></p>\n"
          "<div class=\"legend\" id=\"legend\"></div>\n"
          "<div id=\"timeline-box\"><canvas id=\"timeline\"></canvas><div id=\"selection\"></div>"
          "<div id=\"tooltip\"></div></div>\n"
          "<p class=\"note\">Each cell shows the kind with the most cycles in its slice of time on its tile "
          "(ties in the order exchange, compute, synchronization, idle), and for compute its busiest kernel.</p>\n";
  html += "<h2>Kernels (the default query)</h2>\n";
  group_table(html, by_kernel, options.table_rows);
  out.write(html);
  html.clear();

  html += "<h2>Durations per kernel</h2>\n<p class=\"note\">Samples per power-of-two range of cycles (a log "
          "scale of duration).</p>\n";
  histograms(html, report, by_kernel, options.histogram_kernels);
  html += "<h2>Calibration</h2>\n<p class=\"note\">Cycles per invocation of every kernel and metadata "
          "combination.</p>\n";
  calibration_table(html, report, options.table_rows);
  out.write(html);
  html.clear();

  // The data block is written before the script that parses it, and its type keeps the browser
  // from running it. The JSON string goes straight to `out` without first being appended to
  // `html`.
  html += "<script type=\"application/json\" id=\"timeline-data\">";
  out.write(html);
  out.write(timeline_json(raster));
  html = "</script>\n<script>";
  html += kReportScript;
  html += "</script>\n</body>\n</html>\n";
  out.write(html);
}

}  // namespace korvel_output
