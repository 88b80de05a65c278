// profile/internal/flat_hash.h
//
// Internal to korvel (target korvel_internal, not installed). korvel's one
// family of hash tables: small open-addressing tables that let a query's pass
// and the calibration find a group, and count distinct values, without a node
// allocation per sample.
#ifndef KORVEL_PROFILE_INTERNAL_FLAT_HASH_H_
#define KORVEL_PROFILE_INTERNAL_FLAT_HASH_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace korvel_profile::internal {

// Spreads the bits of a 64-bit value over the whole word (a bijection).
constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

// A hash of the bytes of `text`, eight at a time; the last word may overlap
// the one before. Stable within one process only.
inline std::uint64_t hash_text(std::string_view text) noexcept {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ load64(p + i)) * 0xbf58476d1ce4e5b9ull;
      h ^= h >> 31;
    }
    h ^= load64(p + n - 8);
  } else if (n >= 4) {
    h ^= (load32(p) << 32) | load32(p + n - 4);
  } else if (n > 0) {
    h ^= (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
         (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
  }
  return mix64(h);
}

// A set of 64-bit values that only counts them. Remembers the last value
// inserted, so a run of equal values costs one comparison each.
struct DistinctSet {
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};  // marks an empty slot

  std::vector<std::uint64_t> slots;  // size 0 or a power of two, at most half full
  std::size_t stored = 0;            // values held in `slots`
  bool holds_free_value = false;     // whether kFree itself was inserted
  std::uint64_t last = 0;            // meaningful once size() > 0

  std::size_t size() const noexcept { return stored + (holds_free_value ? 1 : 0); }

  [[gnu::always_inline]] void insert(std::uint64_t value) {
    if (value == last && size() != 0) return;
    insert_other(value);
  }

  void insert_other(std::uint64_t value) {
    last = value;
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
    Key key{};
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
