/*
 * Serves one loaded profile to a browser over HTTP: bind_viewer_server configures an httplib
 * server whose pre-routing handler vets every request's headers, Host, Origin and token before any
 * route runs. The page's files are answered from built-in text, and each /api/ path goes through
 * answer_api to one of four calls that check their parameters with Parameters and build their JSON
 * by appending text. A bad parameter is thrown as BadParameter and becomes a 400 answer. Calls
 * must come in order: make_viewer_profile, then bind_viewer_server, then run_viewer_server, which
 * blocks until stop_viewer_server is called from another thread.
 */
#include "viewer_server.h"

#include <httplib.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <set>

#include "command.h"
#include "output/json_writer.h"
#include "korvel/package/words.h"
#include "korvel/profile/query.h"
#include "korvel/profile/query_file.h"
#include "korvel/profile/query_members.h"
#include "page_assets.h"
#include "picture_options.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

using korvel_output::append_json_string;
using korvel_output::query_report_json;

using korvel_package::ProfileColumns;
using korvel_package::TextId;

// Past these an answer would be megabytes of JSON that no page draws: the
// caller narrows the window or the tiles instead.
constexpr std::uint64_t kMaximumLimit = 200000;
// Used when a window call gives no limit.
constexpr std::uint64_t kDefaultLimit = 20000;
// bins is refused above this; bin_count may still come out lower, as answer_window_call derives
// it.
constexpr std::uint32_t kMaximumBins = 4000;
constexpr std::uint32_t kDefaultBins = 1000;
// With 1000 tile rows, bins is cut to 2000000 / 1000 = 2000 even when 4000 are asked for.
constexpr std::uint64_t kMaximumBinCells = 2000000;  // tiles x bins in one answer
// The cap on a query's sample_limit in this server; the query reader's own range may be wider.
constexpr std::uint64_t kMaximumSampleLimit = 10000;  // listed samples of one query
// Offsets end below 2^33; a window past 2^40 holds nothing and would let
// bin arithmetic overflow.
constexpr std::uint64_t kMaximumOffset = std::uint64_t{1} << 40;
// A browser sends a dozen headers of a few hundred bytes.
constexpr std::size_t kMaximumHeaders = 100;
// Compared with the sum over headers of name plus value plus 4 bytes.
constexpr std::size_t kMaximumHeaderBytes = 32768;

// The body is {"error": "…"} with the message JSON-escaped; status is the caller's, content_type
// stays at ViewerResponse's default.
ViewerResponse error_response(int status, std::string_view message) {
  ViewerResponse response;
  response.status = status;
  response.body = "{\"error\": ";
  append_json_string(response.body, message);
  response.body += "}\n";
  return response;
}

// Thrown by parameter checks anywhere below answer_api, which turns it into a 400 answer with this
// message.
struct BadParameter {
  std::string message;
};

// The parameters of one call: each name known to the call, at most once
// unless it may repeat; anything else is a BadParameter.
class Parameters {
 public:
  // Every check happens here, so a call never starts work on a bad request; "token" is skipped
  // because the pre-routing handler has already checked it. A name in repeatable may appear any
  // number of times even if it is not in known; a name in known alone may appear once, and its
  // second occurrence throws.
  Parameters(const ViewerParameters& all, std::initializer_list<std::string_view> known,
             std::initializer_list<std::string_view> repeatable = {})
      : all_(all) {
    for (const auto& [name, value] : all) {
      if (name == "token") continue;
      const bool is_known = std::find(known.begin(), known.end(), name) != known.end();
      const bool repeats = std::find(repeatable.begin(), repeatable.end(), name) != repeatable.end();
      if (!is_known && !repeats) throw BadParameter{fmt::format("unknown parameter \"{}\"", name)};
      if (!repeats && all.count(name) > 1) throw BadParameter{fmt::format("parameter \"{}\" given twice", name)};
    }
  }

  // The constructor allows a non-repeatable name at most once, so for those this is its only
  // value.
  std::optional<std::string> text(const std::string& name) const {
    const auto found = all_.find(name);
    if (found == all_.end()) return std::nullopt;
    return found->second;
  }

  // All values of a name, in the order the container holds them; empty when the name is absent.
  std::vector<std::string> texts(const std::string& name) const {
    std::vector<std::string> values;
    const auto [first, last] = all_.equal_range(name);
    for (auto at = first; at != last; ++at) values.push_back(at->second);
    return values;
  }

  // An absent name gives nullopt, not an error; a present one must parse within 0..maximum, and
  // the message quotes at most 40 characters of what was sent.
  std::optional<std::uint64_t> number(const std::string& name, std::uint64_t maximum) const {
    const auto value = text(name);
    if (!value) return std::nullopt;
    const auto parsed = parse_number(*value, maximum);
    if (!parsed) {
      throw BadParameter{fmt::format("{}: expected a whole number from 0 to {}, got \"{}\"", name, maximum,
                                     value->substr(0, 40))};
    }
    return parsed;
  }

  // Like number, but absence also throws.
  std::uint64_t required_number(const std::string& name, std::uint64_t maximum) const {
    const auto value = number(name, maximum);
    if (!value) throw BadParameter{fmt::format("{}: missing", name)};
    return *value;
  }

 private:
  // Held by reference: a Parameters must not outlive the parameter container it was built from.
  const ViewerParameters& all_;
};

// An absent kind means no kind filter; a word parse_step_kind refuses throws with at most 40
// characters of it quoted.
std::optional<korvel_package::ProfileStepKind> kind_parameter(const Parameters& parameters) {
  const auto word = parameters.text("kind");
  if (!word) return std::nullopt;
  const auto kind = korvel_package::parse_step_kind(*word);
  if (!kind) {
    throw BadParameter{fmt::format("kind: expected exchange, compute, synchronization or idle, got \"{}\"",
                                   word->substr(0, 40))};
  }
  return kind;
}

// Decimal digits, no quotes.
void append_number(std::string& out, std::uint64_t value) { fmt::format_to(std::back_inserter(out), "{}", value); }

// Writes "name":value; the name is copied unescaped, so callers pass literal member names.
void append_member(std::string& out, std::string_view name, std::uint64_t value) {
  out += '"';
  out += name;
  out += "\":";
  append_number(out, value);
}

void append_text_member(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  append_json_string(out, value);
}

// The sample's metadata is the half-open range metadata_offsets[s] to metadata_offsets[s + 1];
// equal offsets give "metadata":[].
void append_metadata(std::string& out, const ProfileColumns& columns, std::uint64_t s) {
  out += "\"metadata\":[";
  for (std::uint32_t m = columns.metadata_offsets[s]; m < columns.metadata_offsets[s + 1]; ++m) {
    if (m != columns.metadata_offsets[s]) out += ',';
    out += '{';
    append_text_member(out, "name", korvel_package::text(columns, columns.metadata[m].name));
    out += ',';
    append_text_member(out, "value", korvel_package::text(columns, columns.metadata[m].value));
    out += '}';
  }
  out += ']';
}

// The fields every listed sample has, without the braces.
void append_sample_fields(std::string& out, const ViewerProfile& profile, std::uint32_t physical_tile,
                          std::uint64_t s) {
  const ProfileColumns& columns = profile.columns;
  // The tile number comes from the caller: the window call derives it from the sample, the sample
  // call echoes the tile it was asked for.
  append_member(out, "tile", physical_tile);
  out += ',';
  append_member(out, "offset", sample_offset_at(columns, profile.index, s));
  out += ',';
  append_member(out, "duration", sample_duration_at(columns, s));
  out += ',';
  append_text_member(out, "kind", korvel_package::step_kind_word(columns.kind[s]));
  out += ',';
  append_text_member(out, "kernel", korvel_package::text(columns, columns.kernel[s]));
  out += ',';
  append_text_member(out, "operation", korvel_package::text(columns, columns.operation[s]));
  out += ',';
  append_member(out, "phase", columns.phase[s]);
  out += ',';
  append_member(out, "epoch", columns.epoch[s]);
  out += ',';
  append_metadata(out, columns, s);
}

// The recorded tile index of each sample, for the few an answer lists.
std::uint32_t tile_of_sample(const ProfileColumns& columns, std::uint64_t s) {
  // tile_sample_offsets holds each tile's first sample index in ascending order; upper_bound finds
  // the first tile starting after s, and the one before it holds s. With offsets {0, 5, 9} and s =
  // 5, upper_bound lands on 9 (index 2), so the tile is 1.
  const auto after = std::upper_bound(columns.tile_sample_offsets.begin(), columns.tile_sample_offsets.end(), s);
  return static_cast<std::uint32_t>(after - columns.tile_sample_offsets.begin() - 1);
}

// Samples of one time window, filtered by tiles, kind and kernel; when answer_window reports
// truncated, per-tile cycle bins are added so the page can still draw the whole window.
ViewerResponse answer_window_call(const ViewerProfile& profile, const ViewerParameters& all) {
  const Parameters parameters(all, {"from", "to", "tiles", "kind", "kernel", "limit", "bins"});
  const ProfileColumns& columns = profile.columns;
  WindowRequest request;
  request.from = parameters.required_number("from", kMaximumOffset);
  request.to = parameters.required_number("to", kMaximumOffset);
  // Refusing to <= from keeps a zero-width or inverted window out of the bin arithmetic.
  if (request.to <= request.from) throw BadParameter{"to: must be above from"};
  if (const auto tiles = parameters.text("tiles")) {
    if (auto failure = parse_tile_list(*tiles, request.tiles)) throw BadParameter{"tiles: " + failure->message};
  }
  request.kind = kind_parameter(parameters);
  // A kernel name not in the profile's texts is not an error: it is passed on as kernel_missing
  // instead of an id.
  if (const auto kernel = parameters.text("kernel")) {
    TextId id = 0;
    if (korvel_package::find_text(columns, *kernel, id)) {
      request.kernel = id;
    } else {
      request.kernel_missing = true;
    }
  }
  request.limit = parameters.number("limit", kMaximumLimit).value_or(kDefaultLimit);
  const std::uint64_t bins = parameters.number("bins", kMaximumBins).value_or(kDefaultBins);
  // A zero would reach the division in bin arithmetic, so it is refused here rather than clamped.
  if (bins == 0) throw BadParameter{"bins: must be at least 1"};
  // tile_rows counts the rows the answer will hold; with bins = 1000 and 5000 rows, bin_count is
  // min(1000, 2000000 / 5000) = 400, and with over 2000000 rows the quotient is 0 and the outer
  // max keeps it at 1.
  std::uint64_t tile_rows = 0;
  // Every tile counts when no tiles were given; otherwise only those whose physical number is in
  // the list.
  for (std::size_t t = 0; t < korvel_package::tile_count(columns); ++t) {
    tile_rows += request.tiles.empty() || request.tiles.count(columns.physical_tile[t]) > 0;
  }
  // Fewer bins rather than an answer of tens of MB; the answer says how many.
  request.bin_count = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(bins, kMaximumBinCells / std::max<std::uint64_t>(tile_rows, 1))));

  const WindowAnswer answer = answer_window(columns, profile.index, request);
  ViewerResponse response;
  std::string& out = response.body;
  out += '{';
  append_member(out, "from", request.from);
  out += ',';
  append_member(out, "to", request.to);
  // The samples array is always written, truncated or not.
  out += ",\"truncated\":";
  out += answer.truncated ? "true" : "false";
  out += ',';
  append_member(out, "overlapping", answer.overlapping);
  out += ",\"samples\":[";
  for (std::size_t i = 0; i < answer.samples.size(); ++i) {
    if (i != 0) out += ',';
    const std::uint64_t s = answer.samples[i];
    out += '{';
    // answer.samples holds profile-wide sample indexes, so the recorded tile is found by search
    // and then mapped to its physical number.
    append_sample_fields(out, profile, columns.physical_tile[tile_of_sample(columns, s)], s);
    out += '}';
  }
  out += ']';
  // Bins are written only for a truncated answer, using the bin_count answer_window reports.
  if (answer.truncated) {
    out += ',';
    append_member(out, "bin_count", answer.bin_count);
    out += ",\"bin_edges\":[";
    // bin_count bins have bin_count + 1 edges, so b runs up to bin_count inclusive.
    for (std::uint64_t b = 0; b <= answer.bin_count; ++b) {
      if (b != 0) out += ',';
      append_number(out, bin_edge(request.from, request.to, answer.bin_count, b));
    }
    out += "],\"tiles\":[";
    for (std::size_t i = 0; i < answer.bins.size(); ++i) {
      if (i != 0) out += ',';
      const TileBins& tile = answer.bins[i];
      out += '{';
      append_member(out, "tile", columns.physical_tile[tile.tile_index]);
      // One array per step kind, named by kStepKindWords, each holding that kind's cycles in every
      // bin of this tile.
      for (std::size_t kind = 0; kind < 4; ++kind) {
        out += ",\"";
        out += korvel_package::kStepKindWords[kind];
        out += "\":[";
        for (std::size_t b = 0; b < tile.cycles.size(); ++b) {
          if (b != 0) out += ',';
          append_number(out, tile.cycles[b][kind]);
        }
        out += ']';
      }
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
  return response;
}

// The full record of one sample, found by its physical tile and offset; extends the window call's
// fields with cycles and exchange activities.
ViewerResponse answer_sample_call(const ViewerProfile& profile, const ViewerParameters& all) {
  const Parameters parameters(all, {"tile", "offset"});
  const ProfileColumns& columns = profile.columns;
  // Both values are limited to 2^32 - 1 before lookup.
  const auto tile = static_cast<std::uint32_t>(parameters.required_number("tile", 4294967295U));
  const std::uint64_t offset = parameters.required_number("offset", 4294967295U);
  const auto found = find_sample(columns, profile.index, tile, offset);
  // An absent sample is a 404, unlike malformed parameters, which become 400.
  if (!found) return error_response(404, fmt::format("no sample of tile {} starts at offset {}", tile, offset));
  const std::uint64_t s = *found;
  ViewerResponse response;
  std::string& out = response.body;
  out += '{';
  append_sample_fields(out, profile, tile, s);
  out += ',';
  append_member(out, "start_cycle", columns.start_cycle[s]);
  out += ',';
  append_member(out, "end_cycle", columns.end_cycle[s]);
  out += ',';
  append_member(out, "local_index", columns.local_index[s]);
  out += ',';
  append_member(out, "exchange_event_cycles", columns.exchange_event_cycles[s]);
  out += ",\"exchange_activities\":[";
  // The sample's activities are the half-open range activity_offsets[s] to activity_offsets[s +
  // 1].
  for (std::uint32_t a = columns.activity_offsets[s]; a < columns.activity_offsets[s + 1]; ++a) {
    if (a != columns.activity_offsets[s]) out += ',';
    out += '{';
    append_text_member(out, "kind", korvel_package::exchange_activity_kind_word(columns.activity_kind[a]));
    out += ',';
    append_member(out, "start_cycle", columns.activity_start_cycle[a]);
    out += ',';
    append_member(out, "end_cycle", columns.activity_end_cycle[a]);
    out += ',';
    // Offsets are measured from index.origin, as the window call's offsets are, and written as
    // 32-bit values.
    append_member(out, "offset", static_cast<std::uint32_t>(columns.activity_start_cycle[a] - profile.index.origin));
    out += ',';
    append_member(out, "duration", static_cast<std::uint32_t>(columns.activity_end_cycle[a] - columns.activity_start_cycle[a]));
    out += '}';
  }
  out += "]}\n";
  return response;
}

// Takes no parameters besides the token; any other name becomes a 400 answer.
ViewerResponse answer_profile_call(const ViewerProfile& profile, const ViewerParameters& all) {
  const Parameters parameters(all, {});
  const ProfileColumns& columns = profile.columns;
  ViewerResponse response;
  std::string& out = response.body;
  out += '{';
  append_text_member(out, "name", profile.name);
  out += ',';
  append_member(out, "clock_hz", columns.clock_hz);
  out += ',';
  append_member(out, "tile_count", korvel_package::tile_count(columns));
  out += ',';
  append_member(out, "sample_count", korvel_package::sample_count(columns));
  out += ',';
  append_member(out, "span_cycles", profile.index.span);
  // Each physical tile once, ascending: the page's rows.
  out += ",\"tiles\":[";
  // tile_order may name several recorded tiles with the same physical number; one that repeats the
  // previous physical number is skipped before its comma is written.
  for (std::size_t i = 0; i < profile.index.tile_order.size(); ++i) {
    const std::uint32_t tile = columns.physical_tile[profile.index.tile_order[i]];
    if (i != 0 && tile == columns.physical_tile[profile.index.tile_order[i - 1]]) continue;
    if (i != 0) out += ',';
    append_number(out, tile);
  }
  out += "],\"kernels\":[";
  // The kernel list gathered by make_viewer_profile, as texts.
  for (std::size_t i = 0; i < profile.kernels.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, korvel_package::text(columns, profile.kernels[i]));
  }
  out += "]}\n";
  return response;
}

// A query file's number, as written: digits only, so that the text below
// stays one JSON number; the query reader checks its range.
std::string query_number(std::string_view member, const std::string& text) {
  // Twenty digits are enough for any 64-bit value; an empty text or any non-digit is refused here
  // so nothing else can enter the JSON document.
  const bool digits = !text.empty() && text.size() <= 20 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) {
    throw BadParameter{
        fmt::format("{}: expected a whole number, got \"{}\"", member, std::string_view(text).substr(0, 40))};
  }
  return text;
}

// The parameters as the query file they stand for, read by the query file's
// own reader, so that both accept and refuse the same values. Each member of
// the query table is a parameter of the same name: sets as comma-separated
// numbers, metadata filters as NAME or NAME=VALUE, repeated.
korvel_profile::Query query_from_parameters(const ViewerParameters& all) {
  using korvel_profile::QueryValue;
  // The first pass refuses unknown names and repeats, except for Filters members, which are meant
  // to repeat.
  for (const auto& [name, value] : all) {
    if (name == "token") continue;
    const auto member = korvel_profile::parse_query_member(name);
    if (!member) throw BadParameter{fmt::format("unknown parameter \"{}\"", name)};
    if (korvel_profile::query_member(*member).value != QueryValue::Filters && all.count(name) > 1) {
      throw BadParameter{fmt::format("parameter \"{}\" given twice", name)};
    }
  }
  // The parameters are rewritten as a query document and parsed, so only members actually given
  // appear in it.
  std::string document = "{";
  for (const auto& info : korvel_profile::kQueryMembers) {
    const std::string name(info.name);
    const auto [first, last] = all.equal_range(name);
    if (first == last) continue;
    if (document.size() > 1) document += ',';
    append_json_string(document, info.name);
    document += ':';
    // Only the first value matters here, since the loop above refused repeats of every non-Filters
    // member.
    const std::string& value = first->second;
    switch (info.value) {
      case QueryValue::Word:
      case QueryValue::Text:
        append_json_string(document, value);
        break;
      case QueryValue::Number64:
        document += query_number(info.name, value);
        break;
      // A comma-separated list such as "3,7" becomes [3,7]; an empty value gives []; "3," throws
      // at the trailing comma and ",3" throws because its first number is empty.
      case QueryValue::Numbers32: {
        document += '[';
        std::string_view rest = value;
        while (!rest.empty()) {
          const std::size_t comma = rest.find(',');
          if (document.back() != '[') document += ',';
          document += query_number(info.name, std::string(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
          if (rest.empty()) throw BadParameter{fmt::format("{}: a list ends with a comma", info.name)};
        }
        document += ']';
        break;
      }
      // Each repeat adds one filter, split at the first '=': "a=b=c" gives name a with value
      // "b=c", and "a" alone gives a filter with no value member.
      case QueryValue::Filters: {
        document += '[';
        for (auto at = first; at != last; ++at) {
          if (document.back() != '[') document += ',';
          const std::string_view filter = at->second;
          const std::size_t equals = filter.find('=');
          document += "{\"name\":";
          append_json_string(document, filter.substr(0, equals));
          if (equals != std::string_view::npos) {
            document += ",\"value\":";
            append_json_string(document, filter.substr(equals + 1));
          }
          document += '}';
        }
        document += ']';
        break;
      }
    }
  }
  document += '}';
  // The query reader decides ranges and required members; its error becomes the 400 message.
  auto parsed = korvel_profile::parse_query(document, "query");
  if (!parsed.ok()) throw BadParameter{parsed.error};
  // Checked after parsing because only the parsed query has sample_limit as a number.
  if (parsed.value->sample_limit > kMaximumSampleLimit) {
    throw BadParameter{fmt::format("sample_limit: at most {} here", kMaximumSampleLimit)};
  }
  return std::move(*parsed.value);
}

// Parameters are turned into a query before taking the lock, so a bad request never waits behind a
// running query; the lock runs one query at a time over the shared profile.
ViewerResponse answer_query_call(const ViewerProfile& profile, const ViewerParameters& all, std::mutex& query_lock) {
  const korvel_profile::Query query = query_from_parameters(all);
  const std::lock_guard<std::mutex> one_at_a_time(query_lock);
  const korvel_profile::QueryReport report = korvel_profile::query(profile.columns, query);
  ViewerResponse response;
  response.body = query_report_json(report);
  return response;
}

// Unequal lengths return at once; otherwise every byte is compared, so the time taken does not
// depend on where the texts first differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The Host values this server answers to: its own address or a loopback
// name, with its port. Anything else is a page of another site that got
// its name pointed at this machine.
bool host_allowed(const ViewerServer& server, std::string_view host) {
  // For example ":8123"; a Host value must be one of the names below followed by exactly this.
  const std::string port = fmt::format(":{}", server.bound_port);
  for (const std::string_view name :
       {std::string_view("127.0.0.1"), std::string_view("localhost"), std::string_view("[::1]"),
        std::string_view(server.settings.host)}) {
    // Only an exact match passes: with port 8123, "localhost:8123" is allowed, while "localhost"
    // alone or "localhost:8124" is not.
    if (host.size() == name.size() + port.size() && host.substr(0, name.size()) == name &&
        host.substr(name.size()) == port) {
      return true;
    }
  }
  return false;
}

// Copies status, body and content type into the library's response.
void send(httplib::Response& http, const ViewerResponse& response) {
  http.status = response.status;
  http.set_content(response.body, response.content_type.c_str());
}

}  // namespace

// Builds the window index once and collects every kernel text id that some sample uses, in
// ascending id order; id 0 is never listed, since the loop starts at 1.
ViewerProfile make_viewer_profile(std::string name, korvel_package::ProfileColumns columns) {
  ViewerProfile profile;
  profile.name = std::move(name);
  profile.columns = std::move(columns);
  profile.index = build_window_index(profile.columns);
  std::vector<bool> used(korvel_package::text_count(profile.columns), false);
  for (const TextId kernel : profile.columns.kernel) used[kernel] = true;
  for (TextId id = 1; id < used.size(); ++id) {
    if (used[id]) profile.kernels.push_back(id);
  }
  return profile;
}

// Exceptions other than BadParameter pass on to the server's exception handler and become a 500.
ViewerResponse answer_api(const ViewerProfile& profile, std::string_view path, const ViewerParameters& parameters,
                          std::mutex& query_lock) {
  try {
    if (path == "/api/window") return answer_window_call(profile, parameters);
    if (path == "/api/query") return answer_query_call(profile, parameters, query_lock);
    if (path == "/api/sample") return answer_sample_call(profile, parameters);
    if (path == "/api/profile") return answer_profile_call(profile, parameters);
  } catch (const BadParameter& bad) {
    return error_response(400, bad.message);
  }
  return error_response(404, "no such page");
}

// Sixteen random bytes as 32 lowercase hex characters; a short read continues filling, an
// interrupted call is retried, and any other failure returns an empty string, which the caller
// treats as failure.
std::string make_token() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  for (const unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

ViewerServer::ViewerServer() = default;
ViewerServer::~ViewerServer() = default;

// Returns an empty string on success or a message; the server keeps a pointer to profile, so the
// profile must outlive it.
std::string bind_viewer_server(ViewerServer& server, const ViewerProfile& profile, ViewerServerSettings settings) {
  server.profile = &profile;
  server.settings = std::move(settings);
  server.http = std::make_unique<httplib::Server>();
  httplib::Server& http = *server.http;
  // Four workers: the machine is shared, and a query holds the lock anyway.
  http.new_task_queue = [] { return new httplib::ThreadPool(4); };
  // Requests here carry their parameters in the address, so a body over 4096 bytes is refused.
  http.set_payload_max_length(4096);
  // A client that stalls for five seconds while sending or receiving is dropped, freeing its
  // worker.
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_timeout(2);
  // One request per connection: an idle keep-alive connection would hold a worker.
  http.set_keep_alive_max_count(1);
  http.set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  });

  // The handlers capture this pointer, so server must stay at the same address while it runs.
  ViewerServer* self = &server;
  http.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response& response) {
    // The library bounds each header line and the address; this bounds their number and total.
    std::size_t header_bytes = 0;
    // The 4 covers the ": " and the line break of each header line.
    for (const auto& [name, value] : request.headers) header_bytes += name.size() + value.size() + 4;
    if (request.headers.size() > kMaximumHeaders || header_bytes > kMaximumHeaderBytes) {
      send(response, error_response(431, "request headers too large"));
      return httplib::Server::HandlerResponse::Handled;
    }
    // A request without Host gets an empty string, which no allowed name matches.
    const std::string host = request.get_header_value("Host");
    if (!host_allowed(*self, host)) {
      send(response, error_response(403, "this server answers only to its own address"));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.has_header("Origin")) {
      const std::string origin = request.get_header_value("Origin");
      if (origin.rfind("http://", 0) != 0 || !host_allowed(*self, std::string_view(origin).substr(7))) {
        send(response, error_response(403, "requests from other sites are refused"));
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    // The token must appear exactly once; two copies are refused even if both are right.
    const auto token = request.params.find("token");
    if (token == request.params.end() || request.params.count("token") != 1 ||
        !constant_time_equal(token->second, self->settings.token)) {
      send(response, error_response(403, "missing or wrong token: use the address the command printed"));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Unhandled lets routing go on to the handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The token is hex, so it cannot contain the placeholder, and searching again from the replaced
  // spot always finds the next one or ends.
  http.Get("/", [self](const httplib::Request&, httplib::Response& response) {
    std::string page(kViewerIndexHtml);
    const std::string_view placeholder = "{{TOKEN}}";
    for (std::size_t at = page.find(placeholder); at != std::string::npos; at = page.find(placeholder, at)) {
      page.replace(at, placeholder.size(), self->settings.token);
    }
    response.set_content(page, "text/html; charset=utf-8");
  });
  http.Get("/viewer.js", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kViewerScript), "text/javascript; charset=utf-8");
  });
  http.Get("/viewer.css", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(kViewerStyle), "text/css; charset=utf-8");
  });
  http.Get("/favicon.svg", [](const httplib::Request&, httplib::Response& response) {
    // Four tiles of the kinds' colours; without an icon the browser asks for one and is refused.
    response.set_content(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 2 2\"><rect width=\"1\" height=\"1\" "
        "fill=\"#4E79A7\"/><rect x=\"1\" width=\"1\" height=\"1\" fill=\"#59A14F\"/><rect y=\"1\" "
        "width=\"1\" height=\"1\" fill=\"#E15759\"/><rect x=\"1\" y=\"1\" width=\"1\" height=\"1\" "
        "fill=\"#BAB0AC\"/></svg>",
        "image/svg+xml");
  });
  // Any lowercase path under /api/ reaches answer_api, which answers 404 for one it does not know.
  http.Get(R"(/api/[a-z]+)", [self](const httplib::Request& request, httplib::Response& response) {
    send(response, answer_api(*self->profile, request.path, request.params, self->query_lock));
  });
  // A response that already has a body keeps it; only the library's bodiless errors get a JSON
  // one.
  http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    send(response, error_response(response.status, response.status == 404 ? "no such page" : "bad request"));
  });
  // The exception's own message is sent when it is a std::exception; anything else reports
  // "internal error".
  http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr error) {
    std::string what = "internal error";
    try {
      std::rethrow_exception(error);
    } catch (const std::bad_alloc&) {
      what = "out of memory while answering";
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    send(response, error_response(500, what));
  });

  // Set by the socket-options callback when the library creates the listening socket during
  // binding, so its queue can be lengthened afterwards.
  int listening_socket = -1;
  http.set_socket_options([&listening_socket](socket_t socket) {
    httplib::default_socket_options(socket);
    listening_socket = socket;
  });
  // Port 0 lets the system choose and returns the chosen port; otherwise the requested port is
  // used, and a failed bind gives -1.
  const int port = server.settings.port == 0 ? http.bind_to_any_port(server.settings.host)
                                             : (http.bind_to_port(server.settings.host, server.settings.port)
                                                    ? server.settings.port
                                                    : -1);
  if (port < 0) {
    return fmt::format("cannot listen on {} port {}: {}", server.settings.host, server.settings.port,
                       std::strerror(errno));
  }
  // The library listens with a queue of 5, so a burst of connections (a page
  // loading, a script asking in parallel) would wait for the client's
  // retries; a longer queue takes them at once.
  if (listening_socket >= 0) listen(listening_socket, SOMAXCONN);
  // host_allowed and viewer_address both read this, so the Host check knows a chosen port only
  // after binding.
  server.bound_port = port;
  return {};
}

// Blocks while serving; false when the library's listening loop reports an error.
bool run_viewer_server(ViewerServer& server) { return server.http->listen_after_bind(); }

// Called from another thread, as the serve command's signal waiter does, to make run_viewer_server
// return.
void stop_viewer_server(ViewerServer& server) { server.http->stop(); }

std::string viewer_address(const ViewerServer& server) {
  const std::string& host = server.settings.host;
  const bool ipv6 = host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/?token={}", ipv6 ? "[" : "", host, ipv6 ? "]" : "", server.bound_port,
                     server.settings.token);
}

}  // namespace korvel_tool
