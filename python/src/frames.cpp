#include "frames.h"

#include <pybind11/numpy.h>
#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "profile/internal/flat_hash.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel_python {
namespace {

using korvel_profile::GroupSummary;

// Hands the vector's heap buffer to numpy: the array's base owns it, no copy.
template <typename T>
py::array_t<T> as_array(std::vector<T>&& values) {
  if (values.empty()) return py::array_t<T>(0);
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule base(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(owned->size()), owned->data(), base);
}

template <typename T, typename Record, typename Field>
py::array_t<T> field_column(const std::vector<Record>& rows, Field Record::*field) {
  std::vector<T> values;
  values.reserve(rows.size());
  for (const Record& row : rows) values.push_back(static_cast<T>(row.*field));
  return as_array(std::move(values));
}

py::module_ pandas() { return py::module_::import("pandas"); }

// A column of arbitrary Python objects (str, dict, list), kept as they are.
py::object object_column(const py::list& values) { return pandas().attr("Series")(values, "dtype"_a = "object"); }

py::object categorical(py::array codes, const py::list& categories) {
  return pandas().attr("Categorical").attr("from_codes")(std::move(codes), "categories"_a = categories);
}

py::list kind_categories() {
  py::list words;
  for (auto kind : {korvel_profile::StepKind::Exchange, korvel_profile::StepKind::Compute,
                    korvel_profile::StepKind::Synchronization, korvel_profile::StepKind::Idle}) {
    words.append(py::str(std::string(korvel_profile::step_kind_word(kind))));
  }
  return words;
}

std::int8_t kind_code(std::string_view word) {
  for (std::int8_t code = 0; code < 4; ++code) {
    if (korvel_profile::step_kind_word(static_cast<korvel_profile::StepKind>(code)) == word) return code;
  }
  return -1;  // pandas shows an unknown code as a missing value
}

py::object frame(const py::dict& columns) { return pandas().attr("DataFrame")(columns); }

// Dimensions that hold numbers become number columns; the others stay text.
bool numeric_dimension(std::string_view key) { return key == "phase" || key == "epoch" || key == "physicalTile"; }

// A dimension's column has the name of the same idea in samples(), so the
// frames merge on it.
std::string dimension_column(const std::string& key) {
  if (key == "physicalTile") return "tile";
  if (key == "metadataKey") return "metadata_key";
  if (key == "metadataValue") return "metadata_value";
  return key;
}

// Under kind, kernel and operation grouping the group's key is its name;
// it gets the column samples() has for it ("" for no kernel).
template <typename Row>
void add_name_key_column(py::dict& columns, const std::vector<Row>& groups, korvel_profile::GroupBy group_by) {
  using korvel_profile::GroupBy;
  const char* column = group_by == GroupBy::Kind ? "kind" : group_by == GroupBy::Kernel ? "kernel"
                       : group_by == GroupBy::Operation ? "operation" : nullptr;
  if (column == nullptr) return;
  if (group_by == GroupBy::Kind) {
    std::vector<std::int8_t> kinds;
    kinds.reserve(groups.size());
    for (const auto& group : groups) kinds.push_back(kind_code(group.name));
    columns[column] = categorical(as_array(std::move(kinds)), kind_categories());
    return;
  }
  py::list texts;
  for (const auto& group : groups) {
    const bool no_kernel = group_by == GroupBy::Kernel && group.name == korvel_profile::kNoKernelName;
    texts.append(py::str(no_kernel ? std::string() : group.name));
  }
  columns[column] = object_column(texts);
}

template <typename Row>
void add_dimension_columns(py::dict& columns, const std::vector<Row>& groups) {
  std::set<std::string> keys;
  for (const auto& group : groups) {
    for (const auto& entry : group.dimensions) keys.insert(entry.first);
  }
  for (const std::string& key : keys) {
    std::vector<std::uint32_t> numbers;
    bool all_numbers = numeric_dimension(key);
    for (const auto& group : groups) {
      if (!all_numbers) break;
      const auto found = group.dimensions.find(key);
      std::uint32_t number = 0;
      all_numbers = found != group.dimensions.end();
      if (all_numbers) {
        const std::string& text = found->second;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        all_numbers = error == std::errc() && end == text.data() + text.size();
      }
      numbers.push_back(number);
    }
    if (all_numbers) {
      columns[py::str(dimension_column(key))] = as_array(std::move(numbers));
      continue;
    }
    py::list texts;
    for (const auto& group : groups) {
      const auto found = group.dimensions.find(key);
      if (found == group.dimensions.end()) {
        texts.append(py::none());
      } else {
        texts.append(py::str(found->second));
      }
    }
    columns[py::str(dimension_column(key))] = object_column(texts);
  }
}

// Hashable, so a frame can be grouped, deduplicated and merged on it.
py::tuple dimensions_tuple(const std::map<std::string, std::string>& dimensions) {
  py::tuple out(dimensions.size());
  std::size_t i = 0;
  for (const auto& [name, value] : dimensions) out[i++] = py::make_tuple(py::str(name), py::str(value));
  return out;
}

// Texts come from the profile: the table hashes them with the engine's
// seeded hash, so names crafted to collide cannot make it quadratic.
struct SeededTextHash {
  std::size_t operator()(std::string_view text) const noexcept {
    return static_cast<std::size_t>(korvel_profile::internal::hash_text(text));
  }
};

// Gives each distinct text a code, in order of first appearance.
struct Interner {
  std::unordered_map<std::string_view, std::int32_t, SeededTextHash> codes;
  std::vector<std::string_view> texts;

  std::int32_t code_of(std::string_view text) {
    const auto [it, inserted] = codes.try_emplace(text, static_cast<std::int32_t>(texts.size()));
    if (inserted) texts.push_back(text);
    return it->second;
  }

  // Renumbers `codes` so the categories come out in byte order.
  void sort_categories(std::vector<std::int32_t>& assigned) {
    std::vector<std::int32_t> order(texts.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return texts[a] < texts[b]; });
    std::vector<std::int32_t> rank(texts.size());
    std::vector<std::string_view> sorted(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      rank[order[i]] = static_cast<std::int32_t>(i);
      sorted[i] = texts[order[i]];
    }
    for (std::int32_t& code : assigned) {
      if (code >= 0) code = rank[code];  // -1 stays: no value
    }
    texts = std::move(sorted);
  }

  py::list categories() const {
    py::list out;
    for (std::string_view text : texts) out.append(py::str(text.data(), text.size()));
    return out;
  }
};

// The fixed columns of samples(); a metadata name equal to one of them gets
// the prefix "metadata_".
constexpr std::string_view kSampleColumns[] = {"tile",      "offset", "end_offset", "duration", "kind",
                                               "kernel",    "operation", "phase", "epoch", "local_index"};

using korvel_package::ProfileColumns;
using korvel_package::TextId;

// A column that samples() computes: a mapping of its own, in 2 MiB pages
// where the kernel gives them, so that filling millions of values costs few
// page faults and no pass that zeroes them first. The numpy array views it
// and its base unmaps it.
template <typename T>
struct Computed {
  std::shared_ptr<void> memory;
  T* data = nullptr;
  std::size_t size = 0;

  Computed() = default;
  explicit Computed(std::size_t n) : size(n) {
    if (n == 0) return;
    const std::size_t bytes = n * sizeof(T);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (bytes >= (std::size_t{4} << 20)) (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
    memory = std::shared_ptr<void>(p, [bytes](void* q) { ::munmap(q, bytes); });
    data = static_cast<T*>(p);
  }
  T& operator[](std::size_t i) { return data[i]; }
};

template <typename T>
py::array_t<T> array_of(const Computed<T>& column) {
  if (column.size == 0) return py::array_t<T>(0);
  auto* owner = new std::shared_ptr<void>(column.memory);
  py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
  return py::array_t<T>(static_cast<py::ssize_t>(column.size), column.data, base);
}

// No value: a sample without an entry of a metadata name.
constexpr TextId kNoText = 0xFFFFFFFFu;

// A column of dictionary ids turned into categorical codes over the texts it
// uses, in byte order (the dictionary's order), so the categories are this
// column's own: linear in the samples and the dictionary, no sort. The codes
// take the narrowest type pandas keeps for that many categories, so pandas
// does not copy them again.
struct TextCodes {
  std::vector<TextId> categories;  // the ids used, ascending
  Computed<std::int8_t> codes8;
  Computed<std::int16_t> codes16;
  Computed<std::int32_t> codes32;

  // `ids` may hold kNoText, which becomes code -1 (missing). `rank` is scratch
  // of the dictionary's size, all kNoText on entry and on return.
  template <typename Ids>
  void fill(const Ids& ids, std::vector<TextId>& rank) {
    for (const TextId id : ids) {
      if (id != kNoText) rank[id] = 0;
    }
    for (std::size_t id = 0; id < rank.size(); ++id) {
      if (rank[id] == kNoText) continue;
      rank[id] = static_cast<TextId>(categories.size());
      categories.push_back(static_cast<TextId>(id));
    }
    if (categories.size() < 127) {
      assign(ids, rank, codes8);
    } else if (categories.size() < 32767) {
      assign(ids, rank, codes16);
    } else {
      assign(ids, rank, codes32);
    }
    for (const TextId id : categories) rank[id] = kNoText;
  }

  template <typename Ids, typename Code>
  static void assign(const Ids& ids, const std::vector<TextId>& rank, Computed<Code>& codes) {
    codes = Computed<Code>(ids.size());
    std::size_t i = 0;
    for (const TextId id : ids) codes[i++] = id == kNoText ? Code{-1} : static_cast<Code>(rank[id]);
  }
};

struct MetadataColumn {
  std::string_view name;
  std::vector<TextId> values;  // per sample: the value of its first entry of that name, or kNoText
  TextCodes codes;
};

// What samples() computes; the columns stored as they are (kind, phase,
// epoch, local_index) are not copied but viewed.
struct SampleColumns {
  Computed<std::uint32_t> tile;
  Computed<std::uint64_t> offset;
  Computed<std::uint64_t> end_offset;
  Computed<std::uint32_t> duration;
  TextCodes kernel;
  TextCodes operation;
  std::vector<MetadataColumn> metadata;  // in the order of metadata_names, or as listed
};

// The pass over every sample; touches no Python object, so it runs without the GIL.
void fill_sample_columns(const ProfileColumns& columns, const MetadataChoice& choice, SampleColumns& out) {
  const std::size_t samples = korvel_package::sample_count(columns);
  const std::size_t texts = korvel_package::text_count(columns);
  out.tile = Computed<std::uint32_t>(samples);
  out.offset = Computed<std::uint64_t>(samples);
  out.end_offset = Computed<std::uint64_t>(samples);
  out.duration = Computed<std::uint32_t>(samples);
  const std::uint32_t base = korvel_profile::cycle_origin(columns);
  for (std::size_t t = 0; t < korvel_package::tile_count(columns); ++t) {
    const korvel_package::SampleRange range = korvel_package::tile_samples(columns, t);
    const std::uint32_t tile = columns.physical_tile[t];
    for (std::uint64_t s = range.first; s < range.last; ++s) {
      const std::uint64_t offset = korvel_profile::sample_offset(columns, s, base);
      const std::uint32_t duration = korvel_profile::duration(columns, s);
      out.tile[s] = tile;
      out.offset[s] = offset;
      out.end_offset[s] = offset + duration;
      out.duration[s] = duration;
    }
  }
  std::vector<TextId> rank(texts, kNoText);
  out.kernel.fill(columns.kernel, rank);
  out.operation.fill(columns.operation, rank);

  // Metadata name id -> its column, as a dense table over the dictionary.
  std::vector<std::int32_t> column_of;
  const auto add_column = [&](std::string_view name, std::optional<TextId> id) {
    if (id) {
      if (column_of[*id] >= 0) return;  // a name listed twice
      column_of[*id] = static_cast<std::int32_t>(out.metadata.size());
    }
    out.metadata.push_back(MetadataColumn{name, std::vector<TextId>(samples, kNoText), {}});
  };
  if (choice.every_name || !choice.names.empty()) column_of.assign(texts, -1);
  if (choice.every_name) {
    std::vector<bool> used(texts, false);
    for (const auto& entry : columns.metadata) used[entry.name] = true;
    for (std::size_t id = 0; id < texts; ++id) {
      if (used[id]) add_column(korvel_package::text(columns, static_cast<TextId>(id)), static_cast<TextId>(id));
    }
  } else {
    std::vector<std::string_view> listed;  // names the profile never uses, each once
    for (const std::string& name : choice.names) {
      TextId id = 0;
      if (korvel_package::find_text(columns, name, id)) {
        add_column(name, id);
      } else if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
        listed.push_back(name);
        add_column(name, std::nullopt);
      }
    }
  }
  if (!out.metadata.empty()) {
    for (std::size_t s = 0; s < samples; ++s) {
      for (std::uint32_t e = columns.metadata_offsets[s]; e < columns.metadata_offsets[s + 1]; ++e) {
        const korvel_package::MetadataIds entry = columns.metadata[e];
        const std::int32_t column = column_of[entry.name];
        if (column < 0) continue;
        // The first entry of a name is its value, as for the query's filters.
        TextId& value = out.metadata[static_cast<std::size_t>(column)].values[s];
        if (value == kNoText) value = entry.value;
      }
    }
  }
  for (MetadataColumn& column : out.metadata) {
    column.codes.fill(column.values, rank);
    std::vector<TextId>().swap(column.values);
  }
}

// A read-only numpy view of a column of the profile; the array's base keeps
// the profile's memory alive.
template <typename T>
py::array_t<T> view_of(std::span<const T> values, const std::shared_ptr<const void>& storage) {
  if (values.empty()) return py::array_t<T>(0);
  auto* owner = new std::shared_ptr<const void>(storage);
  py::capsule base(owner, [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()), values.data(), base);
  array.attr("setflags")("write"_a = false);
  return array;
}

py::object text_categorical(TextCodes& codes, const ProfileColumns& columns) {
  py::list categories;
  for (const TextId id : codes.categories) {
    const std::string_view text = korvel_package::text(columns, id);
    categories.append(py::str(text.data(), text.size()));
  }
  if (codes.codes32.size != 0) return categorical(array_of(codes.codes32), categories);
  if (codes.codes16.size != 0) return categorical(array_of(codes.codes16), categories);
  return categorical(array_of(codes.codes8), categories);
}

}  // namespace

py::object groups_frame(const std::vector<GroupSummary>& groups, korvel_profile::GroupBy group_by) {
  py::dict columns;
  py::list names;
  for (const auto& group : groups) names.append(py::str(group.name));
  columns["name"] = object_column(names);
  add_name_key_column(columns, groups, group_by);
  add_dimension_columns(columns, groups);
  columns["sample_count"] = field_column<std::uint64_t>(groups, &GroupSummary::sample_count);
  columns["tile_count"] = field_column<std::uint64_t>(groups, &GroupSummary::tile_count);
  columns["phase_count"] = field_column<std::uint64_t>(groups, &GroupSummary::phase_count);
  columns["phase_cycles"] = field_column<std::uint64_t>(groups, &GroupSummary::phase_cycles);
  columns["phase_ms"] = field_column<double>(groups, &GroupSummary::phase_ms);
  columns["work_cycles"] = field_column<std::uint64_t>(groups, &GroupSummary::work_cycles);
  columns["average_active_tiles"] = field_column<double>(groups, &GroupSummary::average_active_tiles);
  columns["mean_cycles"] = field_column<double>(groups, &GroupSummary::mean_cycles);
  columns["p50_cycles"] = field_column<std::uint32_t>(groups, &GroupSummary::p50_cycles);
  columns["p95_cycles"] = field_column<std::uint32_t>(groups, &GroupSummary::p95_cycles);
  columns["maximum_cycles"] = field_column<std::uint32_t>(groups, &GroupSummary::maximum_cycles);
  columns["first_offset"] = field_column<std::uint64_t>(groups, &GroupSummary::first_offset);
  columns["last_offset"] = field_column<std::uint64_t>(groups, &GroupSummary::last_offset);
  return frame(columns);
}

namespace {

// A nullable column of one figure of the side's group, <NA> where the group is
// absent on that side; `dtype` is a pandas extension type such as "UInt64".
template <typename T, typename Field>
py::object side_column(const std::vector<korvel_profile::GroupComparison>& rows,
                       std::optional<GroupSummary> korvel_profile::GroupComparison::*side, Field GroupSummary::*field,
                       const char* dtype) {
  py::list values;
  for (const auto& row : rows) {
    const auto& group = row.*side;
    if (group) {
      values.append(py::cast(static_cast<T>((*group).*field)));
    } else {
      values.append(py::none());
    }
  }
  return pandas().attr("array")(values, "dtype"_a = dtype);
}

py::object relative_column(const std::vector<korvel_profile::GroupComparison>& rows,
                           std::optional<double> korvel_profile::GroupChange::*field) {
  py::list values;
  for (const auto& row : rows) {
    const auto& value = row.change.*field;
    if (value) {
      values.append(py::float_(*value));
    } else {
      values.append(py::none());
    }
  }
  return pandas().attr("array")(values, "dtype"_a = "Float64");
}

template <typename T, typename Field>
py::array_t<T> change_column(const std::vector<korvel_profile::GroupComparison>& rows,
                             Field korvel_profile::GroupChange::*field) {
  std::vector<T> values;
  values.reserve(rows.size());
  for (const auto& row : rows) values.push_back(static_cast<T>(row.change.*field));
  return as_array(std::move(values));
}

}  // namespace

py::object comparison_groups_frame(const std::vector<korvel_profile::GroupComparison>& rows,
                                   korvel_profile::GroupBy group_by) {
  using korvel_profile::GroupChange;
  using korvel_profile::GroupComparison;
  py::dict columns;
  py::list names;
  std::vector<std::int8_t> statuses;
  for (const auto& row : rows) {
    names.append(py::str(row.name));
    statuses.push_back(static_cast<std::int8_t>(row.status));
  }
  columns["name"] = object_column(names);
  add_name_key_column(columns, rows, group_by);
  add_dimension_columns(columns, rows);
  py::list status_words;
  for (auto status : {korvel_profile::GroupStatus::Both, korvel_profile::GroupStatus::OnlyBase,
                      korvel_profile::GroupStatus::OnlyNew}) {
    status_words.append(py::str(std::string(korvel_profile::status_word(status))));
  }
  columns["status"] = categorical(as_array(std::move(statuses)), status_words);
  const std::pair<const char*, std::optional<GroupSummary> GroupComparison::*> sides[] = {
      {"base_", &GroupComparison::base_group}, {"new_", &GroupComparison::new_group}};
  for (const auto& [prefix, side] : sides) {
    const std::string p = prefix;
    columns[py::str(p + "sample_count")] = side_column<std::uint64_t>(rows, side, &GroupSummary::sample_count, "UInt64");
    columns[py::str(p + "tile_count")] = side_column<std::uint64_t>(rows, side, &GroupSummary::tile_count, "UInt64");
    columns[py::str(p + "phase_count")] = side_column<std::uint64_t>(rows, side, &GroupSummary::phase_count, "UInt64");
    columns[py::str(p + "phase_cycles")] = side_column<std::uint64_t>(rows, side, &GroupSummary::phase_cycles, "UInt64");
    columns[py::str(p + "phase_ms")] = side_column<double>(rows, side, &GroupSummary::phase_ms, "Float64");
    columns[py::str(p + "work_cycles")] = side_column<std::uint64_t>(rows, side, &GroupSummary::work_cycles, "UInt64");
    columns[py::str(p + "average_active_tiles")] =
        side_column<double>(rows, side, &GroupSummary::average_active_tiles, "Float64");
    columns[py::str(p + "mean_cycles")] = side_column<double>(rows, side, &GroupSummary::mean_cycles, "Float64");
    columns[py::str(p + "p50_cycles")] = side_column<std::uint32_t>(rows, side, &GroupSummary::p50_cycles, "UInt32");
    columns[py::str(p + "p95_cycles")] = side_column<std::uint32_t>(rows, side, &GroupSummary::p95_cycles, "UInt32");
    columns[py::str(p + "maximum_cycles")] =
        side_column<std::uint32_t>(rows, side, &GroupSummary::maximum_cycles, "UInt32");
    columns[py::str(p + "first_offset")] = side_column<std::uint64_t>(rows, side, &GroupSummary::first_offset, "UInt64");
    columns[py::str(p + "last_offset")] = side_column<std::uint64_t>(rows, side, &GroupSummary::last_offset, "UInt64");
  }
  columns["change_sample_count"] = change_column<std::int64_t>(rows, &GroupChange::sample_count);
  columns["change_tile_count"] = change_column<std::int64_t>(rows, &GroupChange::tile_count);
  columns["change_phase_count"] = change_column<std::int64_t>(rows, &GroupChange::phase_count);
  columns["change_phase_cycles"] = change_column<std::int64_t>(rows, &GroupChange::phase_cycles);
  columns["change_phase_ms"] = change_column<double>(rows, &GroupChange::phase_ms);
  columns["change_work_cycles"] = change_column<std::int64_t>(rows, &GroupChange::work_cycles);
  columns["change_average_active_tiles"] = change_column<double>(rows, &GroupChange::average_active_tiles);
  columns["change_mean_cycles"] = change_column<double>(rows, &GroupChange::mean_cycles);
  columns["change_p50_cycles"] = change_column<std::int64_t>(rows, &GroupChange::p50_cycles);
  columns["change_p95_cycles"] = change_column<std::int64_t>(rows, &GroupChange::p95_cycles);
  columns["change_maximum_cycles"] = change_column<std::int64_t>(rows, &GroupChange::maximum_cycles);
  columns["change_first_offset"] = change_column<std::int64_t>(rows, &GroupChange::first_offset);
  columns["change_last_offset"] = change_column<std::int64_t>(rows, &GroupChange::last_offset);
  columns["relative_phase_cycles"] = relative_column(rows, &GroupChange::relative_phase_cycles);
  columns["relative_work_cycles"] = relative_column(rows, &GroupChange::relative_work_cycles);
  columns["relative_p50_cycles"] = relative_column(rows, &GroupChange::relative_p50_cycles);
  columns["relative_p95_cycles"] = relative_column(rows, &GroupChange::relative_p95_cycles);
  return frame(columns);
}

py::object sample_records_frame(const std::vector<korvel_profile::SampleRecord>& samples) {
  using korvel_profile::SampleRecord;
  py::dict columns;
  columns["tile"] = field_column<std::uint32_t>(samples, &SampleRecord::physical_tile);
  columns["offset"] = field_column<std::uint64_t>(samples, &SampleRecord::offset);
  std::vector<std::uint64_t> ends;
  std::vector<std::int8_t> kinds;
  std::vector<std::int32_t> kernel_codes;
  std::vector<std::int32_t> operation_codes;
  Interner kernels;
  Interner operations;
  py::list metadata;
  for (const auto& sample : samples) {
    ends.push_back(sample.offset + sample.duration);
    kinds.push_back(kind_code(sample.kind));
    kernel_codes.push_back(kernels.code_of(sample.kernel));
    operation_codes.push_back(operations.code_of(sample.operation));
    py::tuple entries(sample.metadata.size());
    std::size_t i = 0;
    for (const auto& entry : sample.metadata) entries[i++] = py::make_tuple(entry.name, entry.value);
    metadata.append(std::move(entries));
  }
  kernels.sort_categories(kernel_codes);
  operations.sort_categories(operation_codes);
  columns["end_offset"] = as_array(std::move(ends));
  columns["duration"] = field_column<std::uint32_t>(samples, &SampleRecord::duration);
  columns["kind"] = categorical(as_array(std::move(kinds)), kind_categories());
  columns["kernel"] = categorical(as_array(std::move(kernel_codes)), kernels.categories());
  columns["operation"] = categorical(as_array(std::move(operation_codes)), operations.categories());
  columns["phase"] = field_column<std::uint32_t>(samples, &SampleRecord::phase);
  columns["epoch"] = field_column<std::uint32_t>(samples, &SampleRecord::epoch);
  columns["metadata"] = object_column(metadata);
  return frame(columns);
}

py::object measurements_frame(const std::vector<korvel_profile::CalibrationMeasurement>& measurements) {
  using korvel_profile::CalibrationMeasurement;
  py::dict columns;
  py::list kernels;
  py::list dimensions;
  for (const auto& measurement : measurements) {
    kernels.append(py::str(measurement.key.kernel));
    dimensions.append(dimensions_tuple(measurement.key.dimensions));
  }
  columns["kernel"] = object_column(kernels);
  columns["dimensions"] = object_column(dimensions);
  columns["samples"] = field_column<std::uint64_t>(measurements, &CalibrationMeasurement::samples);
  columns["minimum_cycles"] = field_column<std::uint32_t>(measurements, &CalibrationMeasurement::minimum_cycles);
  columns["median_cycles"] = field_column<std::uint32_t>(measurements, &CalibrationMeasurement::median_cycles);
  columns["p95_cycles"] = field_column<std::uint32_t>(measurements, &CalibrationMeasurement::p95_cycles);
  columns["maximum_cycles"] = field_column<std::uint32_t>(measurements, &CalibrationMeasurement::maximum_cycles);
  return frame(columns);
}

py::object profile_samples_frame(const ProfileColumns& profile, const MetadataChoice& metadata) {
  SampleColumns filled;
  {
    py::gil_scoped_release nogil;
    fill_sample_columns(profile, metadata, filled);
  }
  const std::shared_ptr<const void>& storage = profile.storage;
  // The kinds are stored as bytes 0..3, which read the same as int8 codes.
  const std::span<const std::int8_t> kinds(reinterpret_cast<const std::int8_t*>(profile.kind.data()),
                                           profile.kind.size());
  py::dict columns;
  columns["tile"] = array_of(filled.tile);
  columns["offset"] = array_of(filled.offset);
  columns["end_offset"] = array_of(filled.end_offset);
  columns["duration"] = array_of(filled.duration);
  columns["kind"] = categorical(view_of(kinds, storage), kind_categories());
  columns["kernel"] = text_categorical(filled.kernel, profile);
  columns["operation"] = text_categorical(filled.operation, profile);
  columns["phase"] = view_of(profile.phase, storage);
  columns["epoch"] = view_of(profile.epoch, storage);
  columns["local_index"] = view_of(profile.local_index, storage);
  for (MetadataColumn& column : filled.metadata) {
    std::string name(column.name);
    if (std::find(std::begin(kSampleColumns), std::end(kSampleColumns), column.name) != std::end(kSampleColumns)) {
      name = "metadata_" + name;
    }
    // Codes of -1 (no entry of that name) show as missing values.
    columns[py::str(name)] = text_categorical(column.codes, profile);
  }
  // copy=False: the frame keeps these arrays (and the views) as they are.
  return pandas().attr("DataFrame")(columns, "copy"_a = false);
}

}  // namespace korvel_python
