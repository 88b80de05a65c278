// The plain-tile decoder: a recursive descent over the bytes that accepts a
// subset of what the strict decoder accepts and gives up on anything else.
#include "package/internal/plain_tile.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/package/words.h"
#include "package/internal/strict_reader.h"
#include "package/internal/profile_members.h"

namespace korvel_package::internal {
namespace {

// Member names are short: comparing them inline beats a call to memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A member name as the input spells it, quotes included, zero-padded to 32
// bytes: compared with the input 16 bytes at a time.
struct QuotedName {
  alignas(16) char bytes[32] = {};
  std::uint32_t length = 0;  // with the quotes
};

template <std::size_t N>
struct QuotedNames {
  MemberNames<N> names;
  std::array<QuotedName, N> quoted{};
  constexpr explicit QuotedNames(const MemberNames<N>& members) : names(members) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::string_view name = members[i];
      if (name.size() + 2 > sizeof quoted[i].bytes) throw "a member name too long to compare in place";
      quoted[i].bytes[0] = '"';
      for (std::size_t c = 0; c < name.size(); ++c) quoted[i].bytes[c + 1] = name[c];
      quoted[i].bytes[name.size() + 1] = '"';
      quoted[i].length = static_cast<std::uint32_t>(name.size() + 2);
    }
  }
};

constexpr QuotedNames kTileNames(kTileMembers);
constexpr QuotedNames kSampleNames(kSampleMembers);
constexpr QuotedNames kStepNames(kStepMembers);
constexpr QuotedNames kMetadataNames(kMetadataMembers);
constexpr QuotedNames kActivityNames(kActivityMembers);

// Which member followed which in the objects of one kind read so far: a
// producer writes every sample's members in one order, so the member to
// expect is mostly known, and its name is then matched in place rather than
// scanned as a text and looked up.
template <std::size_t N>
struct MemberOrder {
  // next[i]: the member after member i the last time; next[N]: the first.
  std::uint8_t next[N + 1];
  MemberOrder() {
    for (std::size_t i = 0; i <= N; ++i) next[i] = static_cast<std::uint8_t>(i == N ? 0 : i + 1);
  }
};

class PlainReader {
 public:
  PlainReader(const char* begin, std::size_t size) : p_(begin), end_(begin + size) {}

  bool at_end() {
    skip_space();
    return p_ == end_;
  }

  bool consume(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string without escapes or control characters, valid UTF-8.
  bool text(std::string_view& out) {
    if (!consume('"')) return false;
    const char* const start = p_;
    for (;;) {
      skip_plain_ascii();
      if (p_ >= end_) {
        p_ = end_;  // the scan may have stopped in the padding
        return false;
      }
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20 || c == '\\') return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      const std::size_t length =
          utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_), static_cast<std::size_t>(end_ - p_));
      if (length == 0) return false;
      p_ += length;
    }
    out = {start, static_cast<std::size_t>(p_ - start)};
    ++p_;
    return true;
  }

  // Digits without a leading zero, at most 2^32 - 1, followed by what may
  // follow a value.
  bool u32(std::uint32_t& out) {
    skip_space();
    const char* const start = p_;
#if defined(__SSE2__)
    // The digits are counted 16 bytes at once and read 8 at once: the
    // numbers of a profile are mostly cycle counts of 8 to 10 digits.
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
    const __m128i offset = _mm_sub_epi8(block, _mm_set1_epi8('0'));
    // Unsigned offset < 10: min(offset, 9) == offset.
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(9)), offset);
    const auto not_digits = ~static_cast<unsigned>(_mm_movemask_epi8(digit));
    const auto digits = static_cast<std::size_t>(__builtin_ctz(not_digits | 0x10000u));
    if (digits == 0 || digits > 10 || digits > static_cast<std::size_t>(end_ - p_) || (digits > 1 && *start == '0')) {
      return false;
    }
    std::uint64_t value = 0;
    if (digits >= 8) {
      for (std::size_t i = 0; i + 8 < digits; ++i) value = value * 10 + static_cast<unsigned>(start[i] - '0');
      value = value * 100000000 + eight_digits(start + digits - 8, 8);
    } else {
      value = eight_digits(start, digits);
    }
    p_ += digits;
    if (value > UINT32_MAX) return false;
#else
    std::uint64_t value = 0;
    while (p_ != end_ && static_cast<unsigned>(*p_ - '0') < 10) {
      if (p_ - start == 10) return false;
      value = value * 10 + static_cast<unsigned>(*p_ - '0');
      ++p_;
    }
    const auto digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || (digits > 1 && *start == '0') || value > UINT32_MAX) return false;
#endif
    if (p_ != end_ && !(is_json_space(*p_) || *p_ == ',' || *p_ == '}' || *p_ == ']')) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
  }

  // Calls on_member(index) for each member of an object; unknown, repeated
  // and missing members give up, as the strict reader fails on them.
  template <std::size_t N, typename OnMember>
  bool members(const QuotedNames<N>& names, MemberOrder<N>& order, std::uint32_t required, OnMember&& on_member) {
    if (!consume('{')) return false;
    std::uint32_t seen = 0;
    if (!consume('}')) {
      std::size_t previous = N;
      do {
        std::size_t index = order.next[previous];
        if (index >= N || !quoted_name(names.quoted[index])) {
          std::string_view name;
          if (!text(name)) return false;
          index = 0;
          while (index < N && !same_name(names.names[index], name)) ++index;
        }
        if (!consume(':') || index == N || (seen & bit(index)) != 0) return false;
        seen |= bit(index);
        order.next[previous] = static_cast<std::uint8_t>(index);
        previous = index;
        if (!on_member(index)) return false;
      } while (consume(','));
      if (!consume('}')) return false;
    }
    return (required & ~seen) == 0;
  }

  // Where the next token starts, and how many bytes are left from there.
  const char* next_token() {
    skip_space();
    return p_;
  }
  const char* position() const { return p_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  void skip(std::size_t bytes) { p_ += bytes; }

  template <typename OnElement>
  bool elements(OnElement&& on_element) {
    if (!consume('[')) return false;
    if (consume(']')) return true;
    do {
      if (!on_element()) return false;
    } while (consume(','));
    return consume(']');
  }

 private:
  // Moves past `"name"` when the input has it next, exactly. Reads up to 32
  // bytes from the token on, within the input's padding.
  bool quoted_name(const QuotedName& name) {
    skip_space();
    const std::size_t size = name.length;
    if (static_cast<std::size_t>(end_ - p_) < size) return false;
#if defined(__SSE2__)
    const auto same16 = [](const char* input, const char* wanted) {
      const __m128i equal = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(input)),
                                           _mm_load_si128(reinterpret_cast<const __m128i*>(wanted)));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(equal));
    };
    std::uint32_t equal = same16(p_, name.bytes);
    if (size > 16) equal |= same16(p_ + 16, name.bytes + 16) << 16;
    const std::uint32_t wanted = size == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << size) - 1;
    if ((equal & wanted) != wanted) return false;
#else
    if (!same_name({name.bytes, size}, {p_, size})) return false;
#endif
    p_ += size;
    return true;
  }

#if defined(__SSE2__)
  // The value of `count` (at most 8) ASCII digits at `at`, which is followed
  // by at least 8 - count readable bytes.
  static std::uint64_t eight_digits(const char* at, std::size_t count) {
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, at, 8);
    chunk -= 0x3030303030303030ull;
    // The digits to the high bytes, zeros (leading zeros) below them.
    if (count < 8) chunk = count == 0 ? 0 : chunk << (8 * (8 - count));
    chunk = chunk * 10 + (chunk >> 8);
    return (((chunk & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
            (((chunk >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
           32;
  }
#endif

  void skip_space() {
    while (p_ != end_ && is_json_space(*p_)) ++p_;
  }

  // Moves past printable ASCII other than '"' and '\\', 16 bytes at a time.
  // The input is followed by readable padding, so a block may run past
  // end_; what lies there is never taken.
  void skip_plain_ascii() {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i below_space = _mm_set1_epi8(0x20);
    while (p_ < end_) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed compare: bytes >= 0x80 are negative, so they count as below a space too.
      const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                                        _mm_cmplt_epi8(block, below_space));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask != 0) {
        p_ += __builtin_ctz(mask);
        return;
      }
      p_ += 16;
    }
#else
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      ++p_;
    }
#endif
  }

  const char* p_;
  const char* const end_;
};

// The member orders of a tile's objects, learnt as the tile is read.
struct TileOrders {
  MemberOrder<kTileMembers.size()> tile;
  MemberOrder<kSampleMembers.size()> sample;
  MemberOrder<kStepMembers.size()> step;
  MemberOrder<kMetadataMembers.size()> metadata;
  MemberOrder<kActivityMembers.size()> activity;
};

bool step(PlainReader& in, ColumnBuilder& out, SampleFields& sample, TileOrders& orders) {
  return in.members(kStepNames, orders.step, kRequiredStepMembers, [&](std::size_t member) {
    std::string_view word;
    switch (static_cast<StepMember>(member)) {
      case StepMember::Kind: {
        if (!in.text(word)) return false;
        const auto kind = parse_step_kind(word);
        if (!kind) return false;
        sample.kind = *kind;
        return true;
      }
      case StepMember::LocalIndex:
        return in.u32(sample.local_index);
      case StepMember::Phase:
        return in.u32(sample.phase);
      case StepMember::Epoch:
        return in.u32(sample.epoch);
      case StepMember::Operation:
        if (!in.text(word)) return false;
        sample.operation = out.intern_input(word);
        return true;
      case StepMember::Kernel:
        if (!in.text(word)) return false;
        sample.kernel = out.intern_input(word);
        return true;
      case StepMember::Metadata: {
        const char* const list = in.next_token();
        if (const std::size_t repeated = out.add_repeated_metadata(list, in.left())) {
          in.skip(repeated);
          return true;
        }
        const std::size_t first_entry = out.metadata.size();
        const bool read = in.elements([&] {
          std::string_view texts[2];
          if (!in.members(kMetadataNames, orders.metadata, kRequiredMetadataMembers,
                          [&](std::size_t field) { return in.text(texts[field]); })) {
            return false;
          }
          out.add_metadata(out.intern_input(texts[static_cast<std::size_t>(MetadataMember::Name)]),
                           out.intern_input(texts[static_cast<std::size_t>(MetadataMember::Value)]));
          return true;
        });
        if (read) out.remember_metadata(list, static_cast<std::size_t>(in.position() - list), first_entry);
        return read;
      }
      case StepMember::ExchangeActivities:
        return in.elements([&] {
          ProfileExchangeActivity activity;
          if (!in.members(kActivityNames, orders.activity, kRequiredActivityMembers, [&](std::size_t field) {
                switch (static_cast<ActivityMember>(field)) {
                  case ActivityMember::Kind: {
                    std::string_view kind_word;
                    if (!in.text(kind_word)) return false;
                    const auto kind = parse_exchange_activity_kind(kind_word);
                    if (!kind) return false;
                    activity.kind = *kind;
                    return true;
                  }
                  case ActivityMember::StartCycle:
                    return in.u32(activity.start_cycle);
                  case ActivityMember::EndCycle:
                    return in.u32(activity.end_cycle);
                }
                return false;
              })) {
            return false;
          }
          out.add_activity(activity.kind, activity.start_cycle, activity.end_cycle);
          return true;
        });
      case StepMember::ExchangeEventCycles:
        return in.u32(sample.exchange_event_cycles);
    }
    return false;  // members() gives only the members listed
  });
}

}  // namespace

bool decode_plain_tile(const char* begin, std::size_t size, ColumnBuilder& out) {
  PlainReader in(begin, size);
  TileOrders orders;
  std::uint32_t physical = 0;
  const bool read = in.members(kTileNames, orders.tile, kRequiredTileMembers, [&](std::size_t member) {
    switch (static_cast<TileMember>(member)) {
      case TileMember::PhysicalTile:
        return in.u32(physical);
      case TileMember::Samples:
        return in.elements([&] {
          SampleFields sample;
          if (!in.members(kSampleNames, orders.sample, kRequiredSampleMembers, [&](std::size_t field) {
                switch (static_cast<SampleMember>(field)) {
                  case SampleMember::StartCycle:
                    return in.u32(sample.start_cycle);
                  case SampleMember::EndCycle:
                    return in.u32(sample.end_cycle);
                  case SampleMember::Step:
                    return step(in, out, sample, orders);
                }
                return false;
              })) {
            return false;
          }
          out.add_sample(sample);
          return true;
        });
    }
    return false;
  });
  if (!read || !in.at_end()) return false;
  out.end_tile(physical);
  return true;
}

}  // namespace korvel_package::internal
