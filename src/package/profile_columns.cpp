/*
 * Builds a profile's column store. Each tile's samples go into a ColumnBuilder, which interns its
 * texts into its own dictionary. A ColumnJoiner then copies tile after tile into growing columns
 * mapped with mmap, giving each piece's text ids new ids in one joined dictionary. finish sorts
 * that dictionary by bytes, rewrites every id to its sorted rank, and moves the columns into
 * shared storage that the returned views point into. Also here: the conversion back to records,
 * text lookup by binary search, and a column-by-column equality test.
 */
#include "korvel/package/profile_columns.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "package/internal/column_builder.h"

namespace korvel_package {
namespace internal {

// The hash finds candidate ids, and the lambda compares the stored text to rule out collisions, so
// a duplicate text returns its first id. A new text is appended to bytes and its end is pushed to
// offsets, so id i spans offsets[i] to offsets[i+1]. The length check keeps every id within 32
// bits.
TextId TextInterner::intern(std::string_view text) {
  const std::uint64_t hash = korvel_profile::internal::hash_text(text);
  const std::uint32_t found = index.find_if(hash, [&](std::uint32_t id) { return at(id) == text; });
  if (found != korvel_profile::internal::HashIndex::kAbsent) return found;
  const std::size_t id = size();
  if (id >= UINT32_MAX) throw std::length_error("more than 4294967295 distinct texts in one profile");
  bytes.append(text);
  offsets.push_back(bytes.size());
  index.insert({}, hash, static_cast<std::uint32_t>(id));
  return static_cast<TextId>(id);
}

// The first offset is kept, so the next text still starts at it. A small index keeps its slots,
// refilled with default slots and a zero count, while one grown past 65536 slots is dropped whole.
void TextInterner::clear() noexcept {
  offsets.resize(1);
  bytes.clear();
  // A table grown by a piece of many texts is not worth wiping for the next.
  if (index.slots.size() > (std::size_t{1} << 16)) {
    index = {};
  } else {
    std::fill(index.slots.begin(), index.slots.end(), korvel_profile::internal::HashIndex::Slot{});
    index.count = 0;
  }
}

// The step's metadata and exchange activities are added before its sample, the same order the
// decoder uses; each name, value, kernel and operation is interned first, so the columns hold only
// ids.
void ColumnBuilder::add_record(const CycleSample& sample) {
  const ProfileStep& step = sample.step;
  for (const ProfileMetadata& entry : step.metadata) add_metadata(texts.intern(entry.name), texts.intern(entry.value));
  for (const ProfileExchangeActivity& activity : step.exchange_activities) {
    add_activity(activity.kind, activity.start_cycle, activity.end_cycle);
  }
  add_sample({sample.start_cycle, sample.end_cycle, step.local_index, step.phase, step.epoch,
              step.exchange_event_cycles, step.kind, texts.intern(step.kernel), texts.intern(step.operation)});
}

// Every row column is cut to the mark's counts, while each offset column keeps one more entry than
// its rows (tiles + 1, samples + 1). The dictionary is not touched, so texts interned after the
// mark remain.
void ColumnBuilder::rollback(const Mark& mark) {
  physical_tile.resize(mark.tiles);
  tile_sample_offsets.resize(mark.tiles + 1);
  for (auto* column : {&start_cycle, &end_cycle, &local_index, &phase, &epoch, &exchange_event_cycles}) {
    column->resize(mark.samples);
  }
  kind.resize(mark.samples);
  kernel.resize(mark.samples);
  operation.resize(mark.samples);
  metadata_offsets.resize(mark.samples + 1);
  activity_offsets.resize(mark.samples + 1);
  metadata.resize(mark.metadata);
  activity_kind.resize(mark.activities);
  activity_start_cycle.resize(mark.activities);
  activity_end_cycle.resize(mark.activities);
}

// The dictionary is kept for the next samples unless it has grown past kKeptTexts texts or
// kKeptTextBytes bytes, in which case everything is cleared.
void ColumnBuilder::clear_samples() {
  if (texts.size() > kKeptTexts || texts.bytes.size() > kKeptTextBytes) {
    clear();
    return;
  }
  rollback({});
}

// After the dictionary is cleared, "" is put back as text 0 in both offsets and index. The
// joined-id map, the short-text cache and the metadata lists are reset too, because they refer to
// ids that no longer exist.
void ColumnBuilder::clear() {
  texts.clear();
  texts.offsets.push_back(0);  // "" stays text 0; offsets had room for it
  texts.index.insert({}, korvel_profile::internal::hash_text({}), 0);
  joined_id.clear();
  std::fill(short_texts_.begin(), short_texts_.end(), ShortText{});
  forget_metadata_lists();
  rollback({});
}

// Copies raw bytes into the space extend reserves at the end, so T must be trivially copyable; a
// zero count copies nothing.
template <typename T>
void GrowingColumn<T>::append(const T* values, std::size_t count) {
  if (count != 0) std::memcpy(extend(count), values, count * sizeof(T));
}

// Unmaps the whole capacity, not just the used size, and leaves an empty column; the next growth
// maps a fresh region.
template <typename T>
void GrowingColumn<T>::release() noexcept {
  if (data_ != nullptr) ::munmap(data_, capacity_ * sizeof(T));
  data_ = nullptr;
  size_ = capacity_ = 0;
}

// The used bytes are rounded up to whole pages and the rest of the mapping is handed back with
// MADV_DONTNEED, while capacity stays as it was. With 4096-byte pages, 1000 uint32 values (4000
// bytes) keep 4096 bytes; a 65536-byte capacity gives back 61440.
template <typename T>
void GrowingColumn<T>::trim() noexcept {
  if (data_ == nullptr) return;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t kept = (size_ * sizeof(T) + page - 1) / page * page;
  const std::size_t mapped = capacity_ * sizeof(T);
  if (kept < mapped) (void)::madvise(reinterpret_cast<char*>(data_) + kept, mapped - kept, MADV_DONTNEED);
}

namespace {

// One 2 MiB huge page.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

}  // namespace

// Only an unmapped column is pre-mapped, with one huge-page-sized region (524288 uint32 values)
// advised for huge pages. If mmap fails the column stays unmapped and grow maps its first block as
// usual.
template <typename T>
void GrowingColumn<T>::start_large() {
  if (data_ != nullptr) return;
  void* start = ::mmap(nullptr, kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return;  // grows as usual
#ifdef MADV_HUGEPAGE
  (void)::madvise(start, kHugePageBytes, MADV_HUGEPAGE);
#endif
  data_ = static_cast<T*>(start);
  capacity_ = kHugePageBytes / sizeof(T);
}

// The first mapping is 64 KiB; after that the size doubles, and keeps doubling until at_least
// values fit. For example, 16384 uint32 values (64 KiB) asked to hold 50000 go to 128 KiB, then
// 256 KiB, giving 65536 values. mremap may move the data, so any pointer into the column is
// invalid after growth. Huge pages are advised only from 4 MiB up.
template <typename T>
void GrowingColumn<T>::grow(std::size_t at_least) {
  constexpr std::size_t kFirstBytes = std::size_t{64} << 10;
  std::size_t bytes = capacity_ == 0 ? kFirstBytes : capacity_ * sizeof(T) * 2;
  // Guards the doubling loop and the byte count against overflowing size_t.
  if (at_least > SIZE_MAX / 2 / sizeof(T)) throw std::bad_alloc();
  while (bytes < at_least * sizeof(T)) bytes *= 2;
  void* grown = nullptr;
  if (data_ == nullptr) {
    grown = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else {
    grown = ::mremap(data_, capacity_ * sizeof(T), bytes, MREMAP_MAYMOVE);
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (bytes >= 2 * kHugePageBytes) (void)::madvise(grown, bytes, MADV_HUGEPAGE);
#endif
  data_ = static_cast<T*>(grown);
  capacity_ = bytes / sizeof(T);
}

// Instantiates the column for each element type the builders and the joiner use.
template class GrowingColumn<std::uint32_t>;
template class GrowingColumn<std::uint64_t>;
template class GrowingColumn<char>;
template class GrowingColumn<MetadataIds>;
template class GrowingColumn<ProfileStepKind>;
template class GrowingColumn<ProfileExchangeActivityKind>;

// Owns the finished columns. ProfileColumns holds this through a shared_ptr, so its views stay
// valid as long as any copy of them lives. for_each visits all 19 columns; finish uses it to trim
// them.
struct ColumnJoiner::Storage {
  GrowingColumn<std::uint64_t> text_offsets;
  GrowingColumn<char> text_bytes;
  GrowingColumn<std::uint32_t> physical_tile;
  GrowingColumn<std::uint64_t> tile_sample_offsets;
  GrowingColumn<std::uint32_t> start_cycle, end_cycle, local_index, phase, epoch, exchange_event_cycles;
  GrowingColumn<ProfileStepKind> kind;
  GrowingColumn<TextId> kernel, operation;
  GrowingColumn<std::uint32_t> metadata_offsets, activity_offsets;
  GrowingColumn<MetadataIds> metadata;
  GrowingColumn<ProfileExchangeActivityKind> activity_kind;
  GrowingColumn<std::uint32_t> activity_start_cycle, activity_end_cycle;

  template <typename F>
  void for_each(F&& f) {
    f(text_offsets), f(text_bytes), f(physical_tile), f(tile_sample_offsets), f(start_cycle), f(end_cycle);
    f(local_index), f(phase), f(epoch), f(exchange_event_cycles), f(kind), f(kernel), f(operation);
    f(metadata_offsets), f(activity_offsets), f(metadata), f(activity_kind), f(activity_start_cycle);
    f(activity_end_cycle);
  }
};

namespace {

[[noreturn]] void past_limit(const char* what) {
  throw std::length_error(std::string("more than 4294967295 ") + what + " in one profile");
}

}  // namespace

ColumnJoiner::ColumnJoiner() { clear(); }

// "" is interned first so it is id 0 in every joined dictionary, and every column mapping is
// released.
void ColumnJoiner::clear() {
  texts_ = TextInterner{};
  texts_.intern({});
  for (auto* column : {&physical_tile_, &start_cycle_, &end_cycle_, &local_index_, &phase_, &epoch_,
                       &exchange_event_cycles_, &metadata_offsets_, &activity_offsets_, &activity_start_cycle_,
                       &activity_end_cycle_}) {
    column->release();
  }
  tile_sample_offsets_.release();
  kind_.release();
  kernel_.release();
  operation_.release();
  metadata_.release();
  activity_kind_.release();
}

// joined_id caches each piece id's joiner id, so a piece text is interned into the joiner at most
// once however many samples use it. It relies on plan_append having sized joined_id.
inline TextId ColumnJoiner::joined(ColumnBuilder& piece, TextId id) {
  TextId& slot = piece.joined_id[id];
  if (slot == ColumnBuilder::kUnjoined) slot = texts_.intern(piece.texts.at(id));
  return slot;
}

void ColumnJoiner::append_tile(ColumnBuilder& piece, std::size_t t) {
  const TilePlace tile{&piece, t};
  plan_append({&tile, 1});
  for (std::size_t part = 0; part < kAppendParts; ++part) append_part(part);
}

// The first call seeds the three offset columns with 0. The current sizes are saved as the base
// each part counts from. Metadata and activity totals are summed over every planned tile and
// checked against UINT32_MAX before anything is written, because their offsets are stored as
// uint32. New piece texts get kUnjoined entries in joined_id.
void ColumnJoiner::plan_append(std::span<const TilePlace> tiles) {
  if (tile_sample_offsets_.size() == 0) {
    tile_sample_offsets_.push_back(0);
    metadata_offsets_.push_back(0);
    activity_offsets_.push_back(0);
  }
  planned_samples_ = start_cycle_.size();
  planned_entries_ = metadata_.size();
  planned_activities_ = activity_kind_.size();
  std::uint64_t entries = planned_entries_;
  std::uint64_t activities = planned_activities_;
  for (const TilePlace& place : tiles) {
    ColumnBuilder& piece = *place.piece;
    if (piece.joined_id.size() < piece.texts.size()) piece.joined_id.resize(piece.texts.size(), ColumnBuilder::kUnjoined);
    const std::size_t first = piece.tile_sample_offsets[place.tile];
    const std::size_t last = piece.tile_sample_offsets[place.tile + 1];
    entries += piece.metadata_offsets[last] - piece.metadata_offsets[first];
    activities += piece.activity_offsets[last] - piece.activity_offsets[first];
    if (entries > UINT32_MAX) past_limit("metadata entries");
    if (activities > UINT32_MAX) past_limit("exchange activities");
  }
  planned_.assign(tiles.begin(), tiles.end());
}

// Each part starts its running totals from the planned bases and writes only its own columns, so
// no part depends on another having run. Only part 0 touches the dictionary. A part number past 4
// returns without writing.
void ColumnJoiner::append_part(std::size_t part) {
  // Each part's columns, tile after tile; the parts are about even in bytes
  // but for the texts', which maps ids and cannot be split.
  std::uint64_t samples = planned_samples_;
  std::uint64_t entries = planned_entries_;
  std::uint64_t activities = planned_activities_;
  for (const TilePlace& place : planned_) {
    ColumnBuilder& piece = *place.piece;
    const std::size_t first = piece.tile_sample_offsets[place.tile];
    const std::size_t last = piece.tile_sample_offsets[place.tile + 1];
    const std::size_t count = last - first;
    const std::uint64_t entry_first = piece.metadata_offsets[first];
    const std::uint64_t entry_last = piece.metadata_offsets[last];
    const std::uint64_t activity_first = piece.activity_offsets[first];
    const std::uint64_t activity_last = piece.activity_offsets[last];
    switch (part) {
      case 0: {
        TextId* kernel = kernel_.extend(count);
        TextId* operation = operation_.extend(count);
        for (std::size_t s = 0; s < count; ++s) {
          kernel[s] = joined(piece, piece.kernel[first + s]);
          operation[s] = joined(piece, piece.operation[first + s]);
        }
        MetadataIds* metadata = metadata_.extend(entry_last - entry_first);
        for (std::uint64_t m = entry_first; m < entry_last; ++m) {
          *metadata++ = {joined(piece, piece.metadata[m].name), joined(piece, piece.metadata[m].value)};
        }
        break;
      }
      case 1:
        start_cycle_.append(piece.start_cycle.data() + first, count);
        end_cycle_.append(piece.end_cycle.data() + first, count);
        local_index_.append(piece.local_index.data() + first, count);
        break;
      case 2:
        phase_.append(piece.phase.data() + first, count);
        epoch_.append(piece.epoch.data() + first, count);
        exchange_event_cycles_.append(piece.exchange_event_cycles.data() + first, count);
        kind_.append(piece.kind.data() + first, count);
        break;
      case 3: {
        physical_tile_.push_back(piece.physical_tile[place.tile]);
        // Offsets are rebased onto the joiner's totals. If the joiner already holds 10 entries and
        // a sample's entries run from 4 to 7 in the piece, that sample's end is stored as 10 + (7
        // - 4) = 13.
        tile_sample_offsets_.push_back(samples + count);
        std::uint32_t* entry_ends = metadata_offsets_.extend(count);
        std::uint32_t* activity_ends = activity_offsets_.extend(count);
        for (std::size_t s = 0; s < count; ++s) {
          entry_ends[s] = static_cast<std::uint32_t>(entries + (piece.metadata_offsets[first + s + 1] - entry_first));
          activity_ends[s] =
              static_cast<std::uint32_t>(activities + (piece.activity_offsets[first + s + 1] - activity_first));
        }
        break;
      }
      case 4: {
        const std::size_t activity_count = activity_last - activity_first;
        activity_kind_.append(piece.activity_kind.data() + activity_first, activity_count);
        activity_start_cycle_.append(piece.activity_start_cycle.data() + activity_first, activity_count);
        activity_end_cycle_.append(piece.activity_end_cycle.data() + activity_first, activity_count);
        break;
      }
      default:
        return;
    }
    samples += count;
    entries += entry_last - entry_first;
    activities += activity_last - activity_first;
  }
}

void ColumnJoiner::expect_input(std::size_t bytes) {
  // A column's first 2 MiB would otherwise fault in 512 small pages, each
  // a trip through the kernel (and the hypervisor, on a virtual machine):
  // nearly 10,000 faults for a large profile. Below this size a column of
  // one value a sample stays under a few MiB, and a huge page, touched
  // whole, would mostly hold nothing.
  constexpr std::size_t kLargeInput = std::size_t{256} << 20;
  if (bytes < kLargeInput) return;
  for (auto* column : {&start_cycle_, &end_cycle_, &local_index_, &phase_, &epoch_, &exchange_event_cycles_,
                       &metadata_offsets_, &activity_offsets_, &activity_start_cycle_, &activity_end_cycle_}) {
    column->start_large();
  }
  kind_.start_large();
  kernel_.start_large();
  operation_.start_large();
  metadata_.start_large();
  activity_kind_.start_large();
}

// Appends each of the piece's tiles in turn, each planned and copied on its own.
void ColumnJoiner::append(ColumnBuilder& piece) {
  for (std::size_t t = 0; t < piece.tiles(); ++t) append_tile(piece, t);
}

ProfileColumns ColumnJoiner::finish(std::uint64_t clock_hz) {
  // The dictionary sorted by bytes ("" first, as the smallest), and every id
  // mapped to its rank in place.
  std::vector<TextId> order(texts_.size());
  std::iota(order.begin(), order.end(), TextId{0});
  // Distinct texts, so the order is total; unsigned bytes, as string_view's
  // char_traits<char> compares them.
  std::sort(order.begin(), order.end(), [&](TextId a, TextId b) { return texts_.at(a) < texts_.at(b); });
  // rank maps an old id to its sorted position. For texts "", "b", "a" with ids 0, 1, 2, order is
  // [0, 2, 1] and rank is [0, 2, 1], so a kernel id of 1 becomes 2.
  std::vector<TextId> rank(order.size());
  for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<TextId>(r);

  if (tile_sample_offsets_.size() == 0) {  // no tiles: offsets still start at 0
    tile_sample_offsets_.push_back(0);
    metadata_offsets_.push_back(0);
    activity_offsets_.push_back(0);
  }
  auto storage = std::make_shared<Storage>();
  Storage& o = *storage;
  // The text bytes are written in rank order, so the new id r spans text_offsets[r] to
  // text_offsets[r+1]. order and the dictionary are freed before the columns are moved.
  o.text_offsets.push_back(0);
  for (const TextId id : order) {
    const std::string_view t = texts_.at(id);
    o.text_bytes.append(t.data(), t.size());
    o.text_offsets.push_back(o.text_bytes.size());
  }
  std::vector<TextId>().swap(order);
  texts_ = TextInterner{};
  // When no id changes, which holds when texts were interned already sorted, the rewrite pass over
  // the kernel, operation and metadata columns is skipped.
  bool identity = true;
  for (std::size_t id = 0; id < rank.size() && identity; ++id) identity = rank[id] == id;
  if (!identity) {
    for (GrowingColumn<TextId>* column : {&kernel_, &operation_}) {
      TextId* ids = column->data();
      for (std::size_t s = 0; s < column->size(); ++s) ids[s] = rank[ids[s]];
    }
    MetadataIds* entries = metadata_.data();
    for (std::size_t m = 0; m < metadata_.size(); ++m) entries[m] = {rank[entries[m].name], rank[entries[m].value]};
  }

  o.physical_tile = std::move(physical_tile_);
  o.tile_sample_offsets = std::move(tile_sample_offsets_);
  o.start_cycle = std::move(start_cycle_);
  o.end_cycle = std::move(end_cycle_);
  o.local_index = std::move(local_index_);
  o.phase = std::move(phase_);
  o.epoch = std::move(epoch_);
  o.exchange_event_cycles = std::move(exchange_event_cycles_);
  o.kind = std::move(kind_);
  o.kernel = std::move(kernel_);
  o.operation = std::move(operation_);
  o.metadata_offsets = std::move(metadata_offsets_);
  o.activity_offsets = std::move(activity_offsets_);
  o.metadata = std::move(metadata_);
  o.activity_kind = std::move(activity_kind_);
  o.activity_start_cycle = std::move(activity_start_cycle_);
  o.activity_end_cycle = std::move(activity_end_cycle_);
  // Resets the joiner for reuse, and each moved column gives back its unused tail pages.
  clear();
  o.for_each([](auto& column) { column.trim(); });

  ProfileColumns columns;
  columns.clock_hz = clock_hz;
  columns.text_offsets = o.text_offsets.view();
  columns.text_bytes = o.text_bytes.view();
  columns.physical_tile = o.physical_tile.view();
  columns.tile_sample_offsets = o.tile_sample_offsets.view();
  columns.start_cycle = o.start_cycle.view();
  columns.end_cycle = o.end_cycle.view();
  columns.local_index = o.local_index.view();
  columns.phase = o.phase.view();
  columns.epoch = o.epoch.view();
  columns.exchange_event_cycles = o.exchange_event_cycles.view();
  columns.kind = o.kind.view();
  columns.kernel = o.kernel.view();
  columns.operation = o.operation.view();
  columns.metadata_offsets = o.metadata_offsets.view();
  columns.activity_offsets = o.activity_offsets.view();
  columns.metadata = o.metadata.view();
  columns.activity_kind = o.activity_kind.view();
  columns.activity_start_cycle = o.activity_start_cycle.view();
  columns.activity_end_cycle = o.activity_end_cycle.view();
  columns.storage = std::move(storage);
  return columns;
}

// Each piece is replaced by an empty builder as soon as it is appended, freeing its columns before
// the next piece is copied.
ProfileColumns join_columns(std::uint64_t clock_hz, std::span<ColumnBuilder> pieces) {
  ColumnJoiner joiner;
  for (ColumnBuilder& piece : pieces) {
    joiner.append(piece);
    piece = ColumnBuilder{};
  }
  return joiner.finish(clock_hz);
}

}  // namespace internal

// A binary search, valid because finish stores texts sorted by bytes. For texts ["", "a", "b"] and
// wanted "b": middle 1 gives "a" < "b", so low becomes 2; middle 2 matches. id is left untouched
// when no text matches.
bool find_text(const ProfileColumns& columns, std::string_view wanted, TextId& id) noexcept {
  std::size_t low = 0;
  std::size_t high = text_count(columns);
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const std::string_view candidate = text(columns, static_cast<TextId>(middle));
    if (candidate == wanted) {
      id = static_cast<TextId>(middle);
      return true;
    }
    if (candidate < wanted) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

// One builder is reused for every tile. Its clear also resets joined_id, which is needed because
// its text ids restart after each tile.
ProfileColumns to_columns(const ProfileReport& report) {
  internal::ColumnBuilder builder;
  internal::ColumnJoiner joiner;
  for (const TileProfile& tile : report.tiles) {
    for (const CycleSample& sample : tile.samples) builder.add_record(sample);
    builder.end_tile(tile.physical_tile);
    joiner.append(builder);
    builder.clear();
  }
  return joiner.finish(report.clock_hz);
}

// Each sample's metadata and activities are the ranges between its offset entry and the next one;
// texts are copied out of the dictionary into strings.
ProfileReport to_records(const ProfileColumns& columns) {
  ProfileReport report;
  report.clock_hz = columns.clock_hz;
  report.tiles.resize(tile_count(columns));
  for (std::size_t t = 0; t < report.tiles.size(); ++t) {
    TileProfile& tile = report.tiles[t];
    tile.physical_tile = columns.physical_tile[t];
    const SampleRange range = tile_samples(columns, t);
    tile.samples.resize(range.last - range.first);
    for (std::uint64_t s = range.first; s < range.last; ++s) {
      CycleSample& sample = tile.samples[s - range.first];
      sample.start_cycle = columns.start_cycle[s];
      sample.end_cycle = columns.end_cycle[s];
      ProfileStep& step = sample.step;
      step.local_index = columns.local_index[s];
      step.phase = columns.phase[s];
      step.epoch = columns.epoch[s];
      step.operation = text(columns, columns.operation[s]);
      step.kind = columns.kind[s];
      step.kernel = text(columns, columns.kernel[s]);
      step.exchange_event_cycles = columns.exchange_event_cycles[s];
      step.metadata.reserve(columns.metadata_offsets[s + 1] - columns.metadata_offsets[s]);
      for (std::uint32_t m = columns.metadata_offsets[s]; m < columns.metadata_offsets[s + 1]; ++m) {
        step.metadata.push_back(
            {std::string(text(columns, columns.metadata[m].name)), std::string(text(columns, columns.metadata[m].value))});
      }
      step.exchange_activities.reserve(columns.activity_offsets[s + 1] - columns.activity_offsets[s]);
      for (std::uint32_t a = columns.activity_offsets[s]; a < columns.activity_offsets[s + 1]; ++a) {
        step.exchange_activities.push_back(
            {columns.activity_kind[a], columns.activity_start_cycle[a], columns.activity_end_cycle[a]});
      }
    }
  }
  return report;
}

namespace {

template <typename T>
bool same(std::span<const T> a, std::span<const T> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Offset columns of the empty profile may be empty or {0}.
template <typename T>
bool same_offsets(std::span<const T> a, std::span<const T> b) {
  // A column is trivial when it is empty or holds a single 0.
  const auto trivial = [](std::span<const T> s) { return s.empty() || (s.size() == 1 && s[0] == 0); };
  if (trivial(a) && trivial(b)) return true;
  return same(a, b);
}

}  // namespace

// The dictionaries are compared text by text first; once they are equal, the id columns can be
// compared directly as numbers.
bool same_profile(const ProfileColumns& a, const ProfileColumns& b) noexcept {
  if (a.clock_hz != b.clock_hz) return false;
  if (text_count(a) != text_count(b)) return false;
  for (std::size_t id = 0; id < text_count(a); ++id) {
    if (text(a, static_cast<TextId>(id)) != text(b, static_cast<TextId>(id))) return false;
  }
  return same(a.physical_tile, b.physical_tile) && same_offsets(a.tile_sample_offsets, b.tile_sample_offsets) &&
         same(a.start_cycle, b.start_cycle) && same(a.end_cycle, b.end_cycle) && same(a.local_index, b.local_index) &&
         same(a.phase, b.phase) && same(a.epoch, b.epoch) && same(a.exchange_event_cycles, b.exchange_event_cycles) &&
         same(a.kind, b.kind) && same(a.kernel, b.kernel) && same(a.operation, b.operation) &&
         same_offsets(a.metadata_offsets, b.metadata_offsets) && same_offsets(a.activity_offsets, b.activity_offsets) &&
         same(a.metadata, b.metadata) && same(a.activity_kind, b.activity_kind) &&
         same(a.activity_start_cycle, b.activity_start_cycle) && same(a.activity_end_cycle, b.activity_end_cycle);
}

}  // namespace korvel_package
