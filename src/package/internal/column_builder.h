// package/internal/column_builder.h
//
// Internal to korvel (target korvel_internal, not installed). Building a
// ProfileColumns: each reading thread fills a ColumnBuilder (tiles as growing
// columns, with a dictionary of its own in first-use order), and a
// ColumnJoiner appends the pieces' tiles in file order, maps their texts to
// one dictionary and, at the end, sorts that dictionary by bytes. Nothing
// here allocates per sample or per text occurrence beyond the columns' own
// growth, and the joined columns grow in place rather than by copying.
#ifndef KORVEL_PACKAGE_INTERNAL_COLUMN_BUILDER_H_
#define KORVEL_PACKAGE_INTERNAL_COLUMN_BUILDER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/profile_columns.h"
#include "profile/internal/flat_hash.h"

namespace korvel_package::internal {

// Distinct texts in the order they were first seen, with ids from 0.
struct TextInterner {
  std::vector<std::uint64_t> offsets{0};  // text i is bytes[offsets[i], offsets[i + 1])
  std::string bytes;
  korvel_profile::internal::HashIndex index;

  std::size_t size() const noexcept { return offsets.size() - 1; }
  std::string_view at(TextId id) const noexcept {
    return {bytes.data() + offsets[id], static_cast<std::size_t>(offsets[id + 1] - offsets[id])};
  }
  // The id of `text`, added if new. Throws std::length_error past 2^32 - 1
  // texts.
  TextId intern(std::string_view text);
  // Forgets every text; keeps the memory of small tables for reuse.
  void clear() noexcept;
};

// The per-sample numbers of one sample, gathered while its members arrive in
// whatever order the document has them.
struct SampleFields {
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::uint32_t exchange_event_cycles = 0;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  TextId kernel = kEmptyText;  // ids of the builder's own dictionary
  TextId operation = kEmptyText;
};

// Tiles as growing columns with ids of the builder's own dictionary, whose
// text 0 is "" as in every dictionary. A tile's samples, and a sample's
// metadata and activities, are those added before the tile or sample is
// closed, so members may arrive in any order.
struct ColumnBuilder {
  ColumnBuilder() { texts.intern({}); }

  TextInterner texts;
  // Id in the joined dictionary of each of this builder's texts, or kUnjoined;
  // kept by ColumnJoiner.
  std::vector<TextId> joined_id;
  static constexpr TextId kUnjoined = ~TextId{0};

  std::vector<std::uint32_t> physical_tile;
  std::vector<std::uint64_t> tile_sample_offsets{0};

  std::vector<std::uint32_t> start_cycle;
  std::vector<std::uint32_t> end_cycle;
  std::vector<std::uint32_t> local_index;
  std::vector<std::uint32_t> phase;
  std::vector<std::uint32_t> epoch;
  std::vector<std::uint32_t> exchange_event_cycles;
  std::vector<ProfileStepKind> kind;
  std::vector<TextId> kernel;
  std::vector<TextId> operation;
  std::vector<std::uint64_t> metadata_offsets{0};
  std::vector<std::uint64_t> activity_offsets{0};

  std::vector<MetadataIds> metadata;

  std::vector<ProfileExchangeActivityKind> activity_kind;
  std::vector<std::uint32_t> activity_start_cycle;
  std::vector<std::uint32_t> activity_end_cycle;

  std::size_t tiles() const noexcept { return physical_tile.size(); }
  std::size_t samples() const noexcept { return start_cycle.size(); }

  // The id of `text`, as texts.intern gives it, for a text of the input
  // followed by at least 16 readable bytes (the input's padding guarantees
  // them). Most texts of a profile are short and repeat from sample to
  // sample: those of at most 16 bytes are found by their bytes in a small
  // table, without hashing them in full or reading the dictionary.
  TextId intern_input(std::string_view text) {
    if (text.size() > kShortText) return texts.intern(text);
    std::uint64_t head = 0;
    std::uint64_t rest = 0;
    std::memcpy(&head, text.data(), 8);
    std::memcpy(&rest, text.data() + 8, 8);
    const std::size_t size = text.size();
    if (size < 8) {
      head &= (std::uint64_t{1} << (8 * size)) - 1;
      rest = 0;
    } else if (size < 16) {
      rest &= (std::uint64_t{1} << (8 * (size - 8))) - 1;
    }
    // Only a shortcut: a text that misses (or collides) goes to the seeded
    // dictionary, so crafted texts cannot make it slow.
    const std::uint64_t mixed = (head * 0x9E3779B97F4A7C15ull) ^ (rest * 0xC2B2AE3D27D4EB4Full) ^ size;
    ShortText& entry = short_texts_[(mixed >> 40) & (kShortTexts - 1)];
    if (entry.size == size && entry.head == head && entry.rest == rest) return entry.id;
    const TextId id = texts.intern(text);
    entry = {head, rest, static_cast<std::uint32_t>(size), id};
    return id;
  }

  // A step's metadata list spelled byte for byte as one read before (from
  // its '[' to its ']'), as producers write the same few lists again and
  // again: its entries are added again without reading it, and its length in
  // bytes is returned; 0 when it is not one of those. `at` is followed by at
  // least 16 readable bytes past `size`.
  std::size_t add_repeated_metadata(const char* at, std::size_t size) {
    std::size_t length = 0;
    const std::uint32_t set = metadata_list_set(at, size, length);
    if (set == kNoSet) return 0;
    for (std::uint32_t way = 0; way < 2; ++way) {
      const MetadataList& list = metadata_lists_[2 * set + way];
      if (list.length != length || std::memcmp(at, metadata_list_bytes_.data() + list.bytes, length) != 0) continue;
      metadata.insert(metadata.end(), metadata_list_entries_.begin() + list.entries,
                      metadata_list_entries_.begin() + list.entries + list.count);
      // The list found last stays first, the other one goes next.
      if (way == 1) std::swap(metadata_lists_[2 * set], metadata_lists_[2 * set + 1]);
      return length;
    }
    return 0;
  }
  // Keeps the list of `length` bytes at `at`, just read, whose entries are
  // those added from `first_entry` on, for add_repeated_metadata.
  void remember_metadata(const char* at, std::size_t length, std::size_t first_entry) {
    std::size_t key_length = 0;
    const std::uint32_t set = metadata_list_set(at, length, key_length);
    const std::size_t count = metadata.size() - first_entry;
    if (set == kNoSet || key_length != length || count > kMetadataListBytes / 8) return;
    if (metadata_list_bytes_.size() + length > kMetadataListArena) forget_metadata_lists();
    metadata_lists_[2 * set + 1] = metadata_lists_[2 * set];
    metadata_lists_[2 * set] = {static_cast<std::uint32_t>(metadata_list_bytes_.size()),
                                static_cast<std::uint32_t>(length),
                                static_cast<std::uint32_t>(metadata_list_entries_.size()),
                                static_cast<std::uint32_t>(count)};
    metadata_list_bytes_.append(at, length);
    metadata_list_entries_.insert(metadata_list_entries_.end(), metadata.begin() + static_cast<std::ptrdiff_t>(first_entry),
                                  metadata.end());
  }

  // Closes a tile: its samples are those added since the last one closed.
  void end_tile(std::uint32_t physical) {
    physical_tile.push_back(physical);
    tile_sample_offsets.push_back(start_cycle.size());
  }

  // Adds one sample; its metadata and activities are those added since the
  // sample before it.
  void add_sample(const SampleFields& s) {
    start_cycle.push_back(s.start_cycle);
    end_cycle.push_back(s.end_cycle);
    local_index.push_back(s.local_index);
    phase.push_back(s.phase);
    epoch.push_back(s.epoch);
    exchange_event_cycles.push_back(s.exchange_event_cycles);
    kind.push_back(s.kind);
    kernel.push_back(s.kernel);
    operation.push_back(s.operation);
    metadata_offsets.push_back(metadata.size());
    activity_offsets.push_back(activity_kind.size());
  }
  void add_metadata(TextId name, TextId value) { metadata.push_back({name, value}); }
  void add_activity(ProfileExchangeActivityKind activity, std::uint32_t start, std::uint32_t end) {
    activity_kind.push_back(activity);
    activity_start_cycle.push_back(start);
    activity_end_cycle.push_back(end);
  }

  // Appends a whole record; interns its texts.
  void add_record(const CycleSample& sample);

  // The columns' lengths, to drop what a failed decode added since.
  struct Mark {
    std::size_t tiles = 0, samples = 0, metadata = 0, activities = 0;
  };
  Mark mark() const noexcept { return {tiles(), samples(), metadata.size(), activity_kind.size()}; }
  // Back to `mark`. Texts interned since stay in the dictionary, unused: the
  // joiner takes only texts that a sample refers to.
  void rollback(const Mark& mark);

  // Empties every column and the dictionary, keeping their memory.
  void clear();
  // Empties the columns for the next tiles but keeps a dictionary of up to
  // kKeptTexts texts, and with it the joiner's ids for them: a profile's
  // texts mostly repeat from window to window, and are then interned by
  // neither side again. A larger dictionary is emptied, as by clear().
  void clear_samples();

 private:
  static constexpr std::size_t kKeptTexts = std::size_t{1} << 16;
  static constexpr std::size_t kKeptTextBytes = std::size_t{4} << 20;
  static constexpr std::size_t kShortText = 16;
  static constexpr std::size_t kShortTexts = 1024;
  struct ShortText {
    std::uint64_t head = 0, rest = 0;  // the bytes, zero past `size`
    std::uint32_t size = ~std::uint32_t{0};  // none
    TextId id = 0;
  };
  // Ids of texts of the current dictionary: emptied with it.
  std::vector<ShortText> short_texts_ = std::vector<ShortText>(kShortTexts);

  // Metadata lists read before, two a set (the one found last first), the
  // set chosen by the hash of their bytes up to the first ']' (a ']' inside
  // a text only makes a list that cannot be found); a list is only a
  // candidate, taken when all its bytes match. Their entries hold ids of the
  // current dictionary: emptied with it.
  static constexpr std::uint32_t kNoSet = ~std::uint32_t{0};
  static constexpr std::size_t kMetadataListSets = 512;
  static constexpr std::size_t kMetadataListBytes = 512;  // longer lists are read each time
  static constexpr std::size_t kMetadataListArena = std::size_t{128} << 10;
  struct MetadataList {
    std::uint32_t bytes = 0, length = 0;  // in metadata_list_bytes_; 0: none
    std::uint32_t entries = 0, count = 0;  // in metadata_list_entries_
  };
  std::uint32_t metadata_list_set(const char* at, std::size_t size, std::size_t& length) const noexcept {
    const void* close = std::memchr(at, ']', size < kMetadataListBytes ? size : kMetadataListBytes);
    if (close == nullptr) return kNoSet;
    length = static_cast<std::size_t>(static_cast<const char*>(close) - at) + 1;
    return static_cast<std::uint32_t>(korvel_profile::internal::hash_text({at, length}) & (kMetadataListSets - 1));
  }
  void forget_metadata_lists() noexcept {
    if (metadata_list_bytes_.empty()) return;  // nothing kept: nothing to wipe
    std::fill(metadata_lists_.begin(), metadata_lists_.end(), MetadataList{});
    metadata_list_bytes_.clear();
    metadata_list_entries_.clear();
  }
  std::vector<MetadataList> metadata_lists_ = std::vector<MetadataList>(2 * kMetadataListSets);
  std::string metadata_list_bytes_;
  std::vector<MetadataIds> metadata_list_entries_;
};

// A column that grows without copying, in a mapping of its own that the
// kernel extends or moves (mremap): the largest columns of a profile never
// exist twice, and pages are only touched as they are filled.
template <typename T>
class GrowingColumn {
 public:
  GrowingColumn() = default;
  GrowingColumn(const GrowingColumn&) = delete;
  GrowingColumn& operator=(const GrowingColumn&) = delete;
  GrowingColumn(GrowingColumn&& other) noexcept { take(other); }
  GrowingColumn& operator=(GrowingColumn&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~GrowingColumn() { release(); }

  std::size_t size() const noexcept { return size_; }
  T* data() noexcept { return data_; }
  std::span<const T> view() const noexcept { return {data_, size_}; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }

  // Room for `count` more, returned uninitialised; throws std::bad_alloc.
  T* extend(std::size_t count) {
    if (capacity_ - size_ < count) grow(size_ + count);
    T* at = data_ + size_;
    size_ += count;
    return at;
  }
  void push_back(T value) { *extend(1) = value; }
  void append(const T* values, std::size_t count);

  // Gives the memory back.
  void release() noexcept;

  // For a column known to grow large: its first room is a 2 MiB huge page
  // rather than 64 KiB of small ones, so that its pages fault a few at a
  // time. Nothing is touched until values are appended; no-op once grown.
  void start_large();

  // Gives back the whole pages past the last value: a column grown in 2 MiB
  // pages otherwise keeps up to one such page touched beyond its end. The
  // column may still grow afterwards.
  void trim() noexcept;

 private:
  void grow(std::size_t at_least);
  void take(GrowingColumn& other) noexcept {
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The tiles of a profile, appended in file order from builders, joined into
// one ProfileColumns by finish().
class ColumnJoiner {
 public:
  ColumnJoiner();

  std::size_t tiles() const noexcept { return physical_tile_.size(); }

  // Appends tile `t` of `piece`, mapping the texts its samples refer to.
  // Throws std::length_error past the limits of ProfileColumns.
  void append_tile(ColumnBuilder& piece, std::size_t t);

  // Appending tiles in parts that may run at once on different threads, each
  // part to columns of its own, so that threads share the appending as they
  // share the decoding. plan_append takes the tiles, in file order, and
  // throws std::length_error past the limits; append_part(p), for each p
  // below kAppendParts, then appends them, and may throw std::bad_alloc or,
  // for the texts' part, std::length_error. Nothing else may touch the joiner
  // or the pieces until every part has returned.
  struct TilePlace {
    ColumnBuilder* piece = nullptr;
    std::size_t tile = 0;
  };
  static constexpr std::size_t kAppendParts = 5;
  void plan_append(std::span<const TilePlace> tiles);
  void append_part(std::size_t part);

  // Appends every tile of `piece`.
  void append(ColumnBuilder& piece);

  // The input holds this many bytes: a large input starts the per-sample
  // columns in huge pages. Only a hint, for speed.
  void expect_input(std::size_t bytes);

  // The profile joined so far, its dictionary sorted by bytes; the joiner is
  // left empty.
  ProfileColumns finish(std::uint64_t clock_hz);

  // Drops everything appended so far and gives its memory back.
  void clear();

  // The memory behind the joined columns; public for finish's storage.
  struct Storage;

 private:
  TextId joined(ColumnBuilder& piece, TextId id);

  // The tiles of the append in hand and the columns' sizes before it.
  std::vector<TilePlace> planned_;
  std::uint64_t planned_samples_ = 0, planned_entries_ = 0, planned_activities_ = 0;

  TextInterner texts_;  // "" first, then in first-use order
  GrowingColumn<std::uint32_t> physical_tile_;
  GrowingColumn<std::uint64_t> tile_sample_offsets_;
  GrowingColumn<std::uint32_t> start_cycle_, end_cycle_, local_index_, phase_, epoch_, exchange_event_cycles_;
  GrowingColumn<ProfileStepKind> kind_;
  GrowingColumn<TextId> kernel_, operation_;
  GrowingColumn<std::uint32_t> metadata_offsets_, activity_offsets_;
  GrowingColumn<MetadataIds> metadata_;
  GrowingColumn<ProfileExchangeActivityKind> activity_kind_;
  GrowingColumn<std::uint32_t> activity_start_cycle_, activity_end_cycle_;
};

// The pieces, in file order, as one profile; each piece is emptied as it is
// copied. Throws std::length_error past the limits of ProfileColumns.
ProfileColumns join_columns(std::uint64_t clock_hz, std::span<ColumnBuilder> pieces);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_COLUMN_BUILDER_H_
