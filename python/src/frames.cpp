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
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <utility>

#include "output/fields.h"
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

namespace {

using korvel_output::FieldType;
using korvel_output::FieldValue;

// A value of a count field, which the writers hold as std::uint64_t.
std::uint64_t count_of(const FieldValue& value) { return std::get<std::uint64_t>(value); }

// One numeric column of a field in its own type: uint32 (Count32), uint64
// (Count64) or float64 (Real). `value_at(i)` is the i-th row's value.
template <typename ValueAt>
py::object number_column(FieldType type, std::size_t rows, ValueAt value_at) {
  const auto fill = [&](auto typed) {
    using T = decltype(typed);
    std::vector<T> values(rows);
    for (std::size_t i = 0; i < rows; ++i) {
      const FieldValue value = value_at(i);
      if constexpr (std::is_same_v<T, double>) {
        values[i] = std::get<double>(value);
      } else {
        values[i] = static_cast<T>(count_of(value));
      }
    }
    return py::object(as_array(std::move(values)));
  };
  switch (type) {
    case FieldType::Count32: return fill(std::uint32_t{});
    case FieldType::Count64: return fill(std::uint64_t{});
    default: return fill(double{});
  }
}

// A nullable column of a numeric field: the pandas extension type of its
// type (UInt32, UInt64, Float64), <NA> where `value_at(i)` gives nothing.
template <typename ValueAt>
py::object nullable_column(FieldType type, std::size_t rows, ValueAt value_at) {
  py::list values;
  for (std::size_t i = 0; i < rows; ++i) {
    const std::optional<FieldValue> value = value_at(i);
    if (!value) {
      values.append(py::none());
    } else if (const auto* real = std::get_if<double>(&*value)) {
      values.append(py::float_(*real));
    } else {
      values.append(py::int_(count_of(*value)));
    }
  }
  const char* dtype = type == FieldType::Count32 ? "UInt32" : type == FieldType::Count64 ? "UInt64" : "Float64";
  return pandas().attr("array")(values, "dtype"_a = dtype);
}

// A column of a compared figure's changes: int64 for counts, float64 for reals.
py::object change_column(const korvel_output::GroupField& field,
                         const std::vector<korvel_profile::GroupComparison>& rows) {
  if (field.type == FieldType::Real) {
    std::vector<double> values;
    for (const auto& row : rows) values.push_back(std::get<double>(field.change(row.change)));
    return as_array(std::move(values));
  }
  std::vector<std::int64_t> values;
  for (const auto& row : rows) values.push_back(std::get<std::int64_t>(field.change(row.change)));
  return as_array(std::move(values));
}

// Metadata entries as a tuple of (name, value) pairs.
py::tuple metadata_tuple(const korvel_output::Metadata& metadata) {
  py::tuple entries(metadata.size());
  std::size_t i = 0;
  for (const auto& entry : metadata) entries[i++] = py::make_tuple(entry.name, entry.value);
  return entries;
}

bool is_number(FieldType type) {
  return type == FieldType::Count32 || type == FieldType::Count64 || type == FieldType::Real;
}

}  // namespace

py::object groups_frame(const std::vector<GroupSummary>& groups, korvel_profile::GroupBy group_by) {
  py::dict columns;
  for (const auto& field : korvel_output::kGroupFields) {
    if (field.type == FieldType::Dimensions) {
      add_dimension_columns(columns, groups);
    } else if (field.type == FieldType::Text) {
      py::list texts;
      for (const auto& group : groups) texts.append(py::str(std::get<std::string_view>(field.value(group))));
      columns[py::str(field.key)] = object_column(texts);
      // The name is followed by the key in the column samples() has for it.
      add_name_key_column(columns, groups, group_by);
    } else {
      columns[py::str(field.key)] =
          number_column(field.type, groups.size(), [&](std::size_t i) { return field.value(groups[i]); });
    }
  }
  return frame(columns);
}

py::object comparison_groups_frame(const std::vector<korvel_profile::GroupComparison>& rows,
                                   korvel_profile::GroupBy group_by) {
  using korvel_profile::GroupComparison;
  py::dict columns;
  // The group's name and key, as groups_frame gives them; then the figures,
  // each of which has a change.
  for (const auto& field : korvel_output::kGroupFields) {
    if (field.type == FieldType::Dimensions) {
      add_dimension_columns(columns, rows);
    } else if (field.type == FieldType::Text) {
      py::list names;
      for (const auto& row : rows) names.append(py::str(row.name));
      columns[py::str(field.key)] = object_column(names);
      add_name_key_column(columns, rows, group_by);
    }
  }
  std::vector<std::int8_t> statuses;
  for (const auto& row : rows) statuses.push_back(static_cast<std::int8_t>(row.status));
  py::list status_words;
  for (auto status : {korvel_profile::GroupStatus::Both, korvel_profile::GroupStatus::OnlyBase,
                      korvel_profile::GroupStatus::OnlyNew}) {
    status_words.append(py::str(std::string(korvel_profile::status_word(status))));
  }
  columns["status"] = categorical(as_array(std::move(statuses)), status_words);
  const std::pair<const char*, std::optional<GroupSummary> GroupComparison::*> sides[] = {
      {"base_", &GroupComparison::base_group}, {"new_", &GroupComparison::new_group}};
  for (const auto& [prefix, side] : sides) {
    for (const auto& field : korvel_output::kGroupFields) {
      if (!is_number(field.type)) continue;
      columns[py::str(prefix + std::string(field.key))] =
          nullable_column(field.type, rows.size(), [&, side = side](std::size_t i) -> std::optional<FieldValue> {
            const auto& group = rows[i].*side;
            if (!group) return std::nullopt;
            return field.value(*group);
          });
    }
  }
  for (const auto& field : korvel_output::kGroupFields) {
    if (field.change != nullptr) columns[py::str("change_" + std::string(field.key))] = change_column(field, rows);
  }
  for (const auto& field : korvel_output::kGroupFields) {
    if (field.relative == nullptr) continue;
    columns[py::str("relative_" + std::string(field.key))] =
        nullable_column(FieldType::Real, rows.size(), [&](std::size_t i) -> std::optional<FieldValue> {
          const std::optional<double> relative = field.relative(rows[i].change);
          if (!relative) return std::nullopt;
          return *relative;
        });
  }
  return frame(columns);
}

py::object sample_records_frame(const std::vector<korvel_profile::SampleRecord>& samples) {
  py::dict built;
  for (const auto& field : korvel_output::kSampleFields) {
    const auto value_at = [&](std::size_t i) { return field.value(samples[i]); };
    // Named as samples() names the same idea.
    const std::string name = field.key == "physical_tile" ? "tile" : std::string(field.key);
    if (is_number(field.type)) {
      built[py::str(name)] = number_column(field.type, samples.size(), value_at);
    } else if (field.type == FieldType::Metadata) {
      py::list metadata;
      for (std::size_t i = 0; i < samples.size(); ++i) {
        metadata.append(metadata_tuple(*std::get<const korvel_output::Metadata*>(value_at(i))));
      }
      built[py::str(name)] = object_column(metadata);
    } else if (field.key == "kind") {
      std::vector<std::int8_t> kinds;
      for (std::size_t i = 0; i < samples.size(); ++i) kinds.push_back(kind_code(std::get<std::string_view>(value_at(i))));
      built[py::str(name)] = categorical(as_array(std::move(kinds)), kind_categories());
    } else {
      Interner texts;
      std::vector<std::int32_t> codes;
      for (std::size_t i = 0; i < samples.size(); ++i) codes.push_back(texts.code_of(std::get<std::string_view>(value_at(i))));
      texts.sort_categories(codes);
      built[py::str(name)] = categorical(as_array(std::move(codes)), texts.categories());
    }
  }
  std::vector<std::uint64_t> ends;
  for (const auto& sample : samples) ends.push_back(sample.offset + sample.duration);
  built["end_offset"] = as_array(std::move(ends));
  // In the order of samples(), the listing's own fields after them.
  py::dict columns;
  for (const std::string_view name : kSampleColumns) {
    const py::str key(name.data(), name.size());
    if (built.contains(key)) columns[key] = built[key];
  }
  for (auto [key, column] : built) {
    if (!columns.contains(key)) columns[key] = column;
  }
  return frame(columns);
}

py::object measurements_frame(const std::vector<korvel_profile::CalibrationMeasurement>& measurements) {
  py::dict columns;
  for (const auto& field : korvel_output::kMeasurementFields) {
    const auto value_at = [&](std::size_t i) { return field.value(measurements[i]); };
    if (is_number(field.type)) {
      columns[py::str(field.key)] = number_column(field.type, measurements.size(), value_at);
      continue;
    }
    py::list values;
    for (std::size_t i = 0; i < measurements.size(); ++i) {
      const FieldValue value = value_at(i);
      if (const auto* text = std::get_if<std::string_view>(&value)) {
        values.append(py::str(*text));
      } else {
        values.append(dimensions_tuple(*std::get<const korvel_output::Dimensions*>(value)));
      }
    }
    columns[py::str(field.key)] = object_column(values);
  }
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
