// profile/internal/flat_hash.h
//
// Internal to korvel (target korvel_internal, not installed). korvel's one
// family of hash tables: small open-addressing tables that let a query's pass
// and the calibration find a group, and count distinct values, without a node
// allocation per sample.
#ifndef KORVEL_PROFILE_INTERNAL_FLAT_HASH_H_
#define KORVEL_PROFILE_INTERNAL_FLAT_HASH_H_

#include <sys/random.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace korvel_profile::internal {

// Every table here is fed by file data, so its hash is keyed by a random seed
// drawn once per process: a crafted profile cannot aim its keys at one slot
// without knowing the seed. XXH3 does the mixing. Nothing that reaches a
// result depends on the seed: results are ordered by their own keys, never by
// a table's slots.
inline std::uint64_t hash_seed() noexcept {
  static const std::uint64_t seed = [] {
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
      // No entropy yet (very early boot): the clock and the address layout
      // still differ from run to run.
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      value = static_cast<std::uint64_t>(now) ^ reinterpret_cast<std::uintptr_t>(&value);
    }
    return value;
  }();
  return seed;
}

// Spreads the bits of a 64-bit value over the whole word, keyed by the
// process's seed (a bijection for one seed).
inline std::uint64_t mix64(std::uint64_t x) noexcept { return XXH3_64bits_withSeed(&x, sizeof x, hash_seed()); }

// A hash of the bytes of `text`, keyed by the process's seed. Stable within
// one process only.
inline std::uint64_t hash_text(std::string_view text) noexcept {
  return XXH3_64bits_withSeed(text.data(), text.size(), hash_seed());
}

// A hash of `text` after texts whose hash is `previous`: chaining hash_text
// this way hashes a sequence of texts, boundaries included, without joining
// them.
inline std::uint64_t hash_text(std::string_view text, std::uint64_t previous) noexcept {
  return XXH3_64bits_withSeed(text.data(), text.size(), previous);
}

// A set of 64-bit values that only counts them. Values that arrive in
// ascending order (the usual case: a tile's phases in execution order) are
// only appended to a list; the hash table is built from that list when the
// first value arrives out of order. The last value is kept apart, so a run of
// equal values costs one comparison each and a set of one value allocates
// nothing: most sets in a query never see a second one.
struct DistinctSet {
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};  // marks an empty slot

  std::vector<std::uint64_t> earlier;  // until hashed: the values before `last`, ascending
  std::vector<std::uint64_t> slots;    // once hashed: size a power of two, at most half full
  std::size_t stored = 0;              // values held in `slots`
  bool any = false;                    // whether a value was inserted
  bool hashed = false;                 // whether the values are in `slots`
  bool holds_free_value = false;       // once hashed: whether kFree itself was inserted
  std::uint64_t last = 0;              // the value inserted last, once `any`

  std::size_t size() const noexcept {
    if (!any) return 0;
    if (!hashed) return earlier.size() + 1;
    return stored + (holds_free_value ? 1 : 0);
  }

  [[gnu::always_inline]] void insert(std::uint64_t value) {
    if (any && value == last) return;
    insert_other(value);
  }

  void insert_other(std::uint64_t value) {
    if (!any) {
      any = true;
      last = value;
      return;
    }
    if (!hashed) {
      if (value > last) {
        earlier.push_back(last);
        last = value;
        return;
      }
      to_table();
    }
    last = value;
    add(value);
  }

  // Empties the set and keeps its storage, for the next group to reuse.
  void clear() noexcept {
    earlier.clear();
    if (stored != 0) std::fill(slots.begin(), slots.end(), kFree);
    stored = 0;
    any = hashed = holds_free_value = false;
  }

 private:
  [[gnu::noinline]] void to_table() {
    hashed = true;
    for (const std::uint64_t value : earlier) add(value);
    add(last);
    std::vector<std::uint64_t>().swap(earlier);
  }

  void add(std::uint64_t value) {
    if (value == kFree) {
      holds_free_value = true;
      return;
    }
    if ((stored + 1) * 2 > slots.size()) grow();
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = mix64(value) & mask;; i = (i + 1) & mask) {
      if (slots[i] == value) return;
      if (slots[i] == kFree) {
        slots[i] = value;
        ++stored;
        return;
      }
    }
  }

  [[gnu::noinline]] void grow() {
    std::vector<std::uint64_t> old(slots.empty() ? 16 : slots.size() * 2, kFree);
    old.swap(slots);
    const std::size_t mask = slots.size() - 1;
    for (const std::uint64_t value : old) {
      if (value == kFree) continue;
      std::size_t i = mix64(value) & mask;
      while (slots[i] != kFree) i = (i + 1) & mask;
      slots[i] = value;
    }
  }
};

// Maps keys (numbers or views of texts that outlive the map) to small indices.
template <typename Key>
struct IndexMap {
  static constexpr std::uint32_t kAbsent = ~std::uint32_t{0};

  struct Slot {
    [[no_unique_address]] Key key{};  // takes no room for NoKey
    std::uint64_t hash = 0;
    std::uint32_t index = kAbsent;  // kAbsent marks an empty slot
  };

  std::vector<Slot> slots;  // size 0 or a power of two, at most half full
  std::size_t count = 0;

  // The index stored for `key`, or kAbsent. `hash` must be the key's hash.
  std::uint32_t find(const Key& key, std::uint64_t hash) const noexcept {
    if (slots.empty()) return kAbsent;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      if (slot.index == kAbsent) return kAbsent;
      if (slot.hash == hash && slot.key == key) return slot.index;
    }
  }

  // The index whose slot holds `hash` and for which equals(index) holds, or
  // kAbsent: for keys kept outside the map (see HashIndex).
  template <typename Equals>
  std::uint32_t find_if(std::uint64_t hash, Equals&& equals) const {
    if (slots.empty()) return kAbsent;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots[i];
      if (slot.index == kAbsent) return kAbsent;
      if (slot.hash == hash && equals(slot.index)) return slot.index;
    }
  }

  // Stores `index` for a key that find() did not find.
  void insert(const Key& key, std::uint64_t hash, std::uint32_t index) {
    if ((count + 1) * 2 > slots.size()) grow();
    place(Slot{key, hash, index});
    ++count;
  }

 private:
  void place(const Slot& entry) {
    const std::size_t mask = slots.size() - 1;
    std::size_t i = entry.hash & mask;
    while (slots[i].index != kAbsent) i = (i + 1) & mask;
    slots[i] = entry;
  }

  [[gnu::noinline]] void grow() {
    std::vector<Slot> old(slots.empty() ? 16 : slots.size() * 2);
    old.swap(slots);
    for (const Slot& entry : old) {
      if (entry.index != kAbsent) place(entry);
    }
  }
};

// An IndexMap whose keys live elsewhere, e.g. in a vector of groups that the
// indices point into: look up with find_if, insert with an empty key.
struct NoKey {
  friend bool operator==(NoKey, NoKey) = default;
};
using HashIndex = IndexMap<NoKey>;

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_FLAT_HASH_H_
