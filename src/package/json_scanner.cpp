// The outline scan of profile documents: SIMD bracket matching over 64-byte
// blocks, with a portable fallback.
#include "package/internal/json_scanner.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

namespace korvel_package::internal {
namespace {

inline bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
constexpr std::size_t kOddText = kNotFound - 1;  // found text JSON does not allow

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
  std::uint64_t quote = 0;
  std::uint64_t backslash = 0;
  std::uint64_t open = 0;   // '{' or '['
  std::uint64_t close = 0;  // '}' or ']'
};

struct PortableBlocks {
  // Bit i becomes the xor of bits 0..i.
  static std::uint64_t prefix_xor(std::uint64_t x) {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
  }
#if defined(__SSE2__)
  static BlockMasks classify(const char* p) {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    // '{' and '[', '}' and ']' differ only in bit 0x20.
    const __m128i fold = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    BlockMasks m;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i folded = _mm_or_si128(v, fold);
      const auto shift = static_cast<unsigned>(16 * k);
      const auto bits = [&](__m128i equal) {
        return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(equal))} << shift;
      };
      m.quote |= bits(_mm_cmpeq_epi8(v, quote));
      m.backslash |= bits(_mm_cmpeq_epi8(v, backslash));
      m.open |= bits(_mm_cmpeq_epi8(folded, open));
      m.close |= bits(_mm_cmpeq_epi8(folded, close));
    }
    return m;
  }
#else
  static BlockMasks classify(const char* p) {
    BlockMasks m;
    for (unsigned i = 0; i < 64; ++i) {
      const std::uint64_t bit = std::uint64_t{1} << i;
      switch (p[i]) {
        case '"': m.quote |= bit; break;
        case '\\': m.backslash |= bit; break;
        case '{': case '[': m.open |= bit; break;
        case '}': case ']': m.close |= bit; break;
        default: break;
      }
    }
    return m;
  }
#endif
};

#if defined(__x86_64__)
struct Avx2Blocks {
  [[gnu::target("avx2")]] static std::uint64_t bits(__m256i low_equal, __m256i high_equal) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low_equal))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high_equal))} << 32;
  }
  // Carry-less multiplication by all ones: bit i becomes the xor of bits 0..i.
  [[gnu::target("pclmul")]] static std::uint64_t prefix_xor(std::uint64_t x) {
    const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
  }
  [[gnu::target("avx2")]] static BlockMasks classify(const char* p) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i fold = _mm256_set1_epi8(0x20);
    const __m256i open = _mm256_set1_epi8('{');
    const __m256i close = _mm256_set1_epi8('}');
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i low_folded = _mm256_or_si256(low, fold);
    const __m256i high_folded = _mm256_or_si256(high, fold);
    BlockMasks m;
    m.quote = bits(_mm256_cmpeq_epi8(low, quote), _mm256_cmpeq_epi8(high, quote));
    m.backslash = bits(_mm256_cmpeq_epi8(low, backslash), _mm256_cmpeq_epi8(high, backslash));
    m.open = bits(_mm256_cmpeq_epi8(low_folded, open), _mm256_cmpeq_epi8(high_folded, open));
    m.close = bits(_mm256_cmpeq_epi8(low_folded, close), _mm256_cmpeq_epi8(high_folded, close));
    return m;
  }
};
#endif

// The bytes escaped by a backslash: the second of each pair in a run of
// backslashes, and the byte after a run of odd length. `carry` says whether
// the first byte is escaped and receives the same for the next block.
std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carry) {
  constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
  backslash &= ~carry;
  const std::uint64_t follows_escape = (backslash << 1) | carry;
  const std::uint64_t odd_starts = backslash & ~kEvenBits & ~follows_escape;
  std::uint64_t even_starts = 0;
  carry = __builtin_add_overflow(odd_starts, backslash, &even_starts) ? 1 : 0;
  return (kEvenBits ^ (even_starts << 1)) & follows_escape;
}


// The offset of the bracket that brings the nesting back to the level of the
// one at `open`, kNotFound when there is none, or kOddText when a backslash
// stands outside a string. Only counts: the parser itself rejects a ']' that closes a '{' when
// it gets there, at the same byte whether it reads a part or the whole. Reads
// whole 64-byte blocks, so p needs padding after n.
template <typename Blocks>
std::size_t matching_bracket_with(const char* p, std::size_t n, std::size_t open) {
  std::uint64_t escape_carry = 0;
  std::uint64_t inside_carry = 0;  // all ones while inside a string
  std::size_t depth = 0;
  for (std::size_t block = open; block < n; block += 64) {
    const BlockMasks m = Blocks::classify(p + block);
    std::uint64_t quote = m.quote;
    if ((m.backslash | escape_carry) != 0) quote &= ~escaped_bytes(m.backslash, escape_carry);
    const std::uint64_t inside = Blocks::prefix_xor(quote) ^ inside_carry;
    inside_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    std::uint64_t outside = ~inside;
    if (n - block < 64) outside &= (std::uint64_t{1} << (n - block)) - 1;
    // JSON has backslashes in strings only; leave odd text to the parser.
    if ((m.backslash & outside) != 0) return kOddText;
    const std::uint64_t opens = m.open & outside;
    const std::uint64_t closes = m.close & outside;
    const auto close_count = static_cast<std::size_t>(__builtin_popcountll(closes));
    if (close_count < depth) {  // cannot get back to the level of `open` here
      depth = depth + static_cast<std::size_t>(__builtin_popcountll(opens)) - close_count;
      continue;
    }
    for (std::uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
      const auto at = static_cast<std::size_t>(__builtin_ctzll(brackets));
      if ((opens >> at) & 1) {
        ++depth;
      } else if (--depth == 0) {
        return block + at;
      }
    }
  }
  return kNotFound;
}

#if defined(__x86_64__)
[[gnu::target("avx2,popcnt,pclmul"), gnu::flatten]] std::size_t matching_bracket_avx2(const char* p, std::size_t n,
                                                                              std::size_t open) {
  return matching_bracket_with<Avx2Blocks>(p, n, open);
}
#endif

std::size_t matching_bracket(const char* p, std::size_t n, std::size_t open) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                           __builtin_cpu_supports("pclmul");
  if (avx2) return matching_bracket_avx2(p, n, open);
#endif
  return matching_bracket_with<PortableBlocks>(p, n, open);
}

std::size_t skip_space(const char* p, std::size_t n, std::size_t i) {
  while (i < n && is_json_space(p[i])) ++i;
  return i;
}

// One past the closing quote of the string at `open`; kNotFound if unclosed.
std::size_t string_end(const char* p, std::size_t n, std::size_t open) {
  for (std::size_t i = open + 1; i < n; ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '"') {
      return i + 1;
    }
  }
  return kNotFound;
}

// One past the value at i, checking no more than needed to find its end;
// kNotFound when it does not end before n, kOddText when it cannot be a value.
std::size_t value_end(const char* p, std::size_t n, std::size_t i) {
  if (i >= n) return kNotFound;
  if (p[i] == '{' || p[i] == '[') {
    const std::size_t close = matching_bracket(p, n, i);
    return close >= kOddText ? close : close + 1;
  }
  if (p[i] == '"') return string_end(p, n, i);
  const std::size_t start = i;
  while (i < n && !is_json_space(p[i]) && std::strchr(",:{}[]\"\\", p[i]) == nullptr) ++i;  // stops at NUL too
  if (i == start) return kOddText;
  return i == n ? kNotFound : i;
}

// Reads the array at `open` into `out`; one past its ']' or kNotFound.
std::size_t object_elements(const char* p, std::size_t n, std::size_t open, ArrayMemberExtents& out) {
  out.open = open;
  std::size_t i = skip_space(p, n, open + 1);
  if (i < n && p[i] == ']') {
    out.close = i;
    return i + 1;
  }
  for (;;) {
    if (i >= n || p[i] != '{') return kNotFound;
    const std::size_t close = matching_bracket(p, n, i);
    if (close >= kOddText || p[close] != '}') return kNotFound;
    out.elements.emplace_back(i, close + 1);
    if (close + 1 - i > out.largest) out.largest = close + 1 - i;
    i = skip_space(p, n, close + 1);
    if (i >= n) return kNotFound;
    if (p[i] == ']') {
      out.close = i;
      return i + 1;
    }
    if (p[i] != ',') return kNotFound;
    i = skip_space(p, n, i + 1);
  }
}

// Whether the raw member name `raw` (the bytes between its quotes) names
// `name`. A name with escapes is decoded first; one whose escapes are not
// valid JSON (or that decode to a lone surrogate) is `odd`, for the parser to
// report.
bool member_is(std::string_view raw, std::string_view name, bool& odd) {
  odd = false;
  if (raw.find('\\') == std::string_view::npos) return raw == name;
  std::string decoded;
  const auto hex4 = [&](std::size_t at, std::uint32_t& value) {
    if (at + 4 > raw.size()) return false;
    value = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = raw[k];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) return false;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return true;
  };
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] != '\\') {
      decoded += raw[i++];
      continue;
    }
    if (i + 1 >= raw.size()) return odd = true, false;
    const char e = raw[i + 1];
    i += 2;
    switch (e) {
      case '"': decoded += '"'; break;
      case '\\': decoded += '\\'; break;
      case '/': decoded += '/'; break;
      case 'b': decoded += '\b'; break;
      case 'f': decoded += '\f'; break;
      case 'n': decoded += '\n'; break;
      case 'r': decoded += '\r'; break;
      case 't': decoded += '\t'; break;
      case 'u': {
        std::uint32_t code = 0;
        if (!hex4(i, code)) return odd = true, false;
        i += 4;
        if (code >= 0xDC00 && code <= 0xDFFF) return odd = true, false;
        if (code >= 0xD800 && code <= 0xDBFF) {
          std::uint32_t low = 0;
          if (i + 1 >= raw.size() || raw[i] != '\\' || raw[i + 1] != 'u' || !hex4(i + 2, low) || low < 0xDC00 ||
              low > 0xDFFF) {
            return odd = true, false;
          }
          i += 6;
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
          decoded += static_cast<char>(code);
        } else if (code < 0x800) {
          decoded += static_cast<char>(0xC0 | code >> 6);
          decoded += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          decoded += static_cast<char>(0xE0 | code >> 12);
          decoded += static_cast<char>(0x80 | (code >> 6 & 0x3F));
          decoded += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          decoded += static_cast<char>(0xF0 | code >> 18);
          decoded += static_cast<char>(0x80 | (code >> 12 & 0x3F));
          decoded += static_cast<char>(0x80 | (code >> 6 & 0x3F));
          decoded += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default:
        return odd = true, false;
    }
  }
  return decoded == name;
}

}  // namespace

bool find_array_member(std::string_view json, std::string_view name, ArrayMemberExtents& out) {
  out = ArrayMemberExtents{};
  const char* p = json.data();
  const std::size_t n = json.size();
  std::size_t i = skip_space(p, n, 0);
  if (i >= n || p[i] != '{') return false;
  i = skip_space(p, n, i + 1);
  bool found = false;
  while (i < n && p[i] == '"') {
    const std::size_t name_end = string_end(p, n, i);
    if (name_end == kNotFound) return false;
    bool odd = false;
    const bool named = member_is({p + i + 1, name_end - i - 2}, name, odd);
    if (odd) return false;
    i = skip_space(p, n, name_end);
    if (i >= n || p[i] != ':') return false;
    i = skip_space(p, n, i + 1);
    if (named) {
      if (found || i >= n || p[i] != '[') return false;
      found = true;
      i = object_elements(p, n, i, out);
    } else {
      i = value_end(p, n, i);
    }
    if (i >= kOddText) return false;
    i = skip_space(p, n, i);
    if (i < n && p[i] == ',') {
      i = skip_space(p, n, i + 1);
    } else if (i < n && p[i] == '}') {
      return found && skip_space(p, n, i + 1) == n;
    } else {
      return false;
    }
  }
  return false;
}

Scan find_array_member_open(std::string_view json, std::string_view name, std::size_t& open) {
  const char* p = json.data();
  const std::size_t n = json.size();
  std::size_t i = skip_space(p, n, 0);
  if (i >= n) return Scan::needs_more;
  if (p[i] != '{') return Scan::odd;
  for (i = skip_space(p, n, i + 1);; i = skip_space(p, n, i + 1)) {
    if (i >= n) return Scan::needs_more;
    if (p[i] != '"') return Scan::odd;
    const std::size_t name_end = string_end(p, n, i);
    if (name_end == kNotFound) return Scan::needs_more;
    bool odd = false;
    const bool named = member_is({p + i + 1, name_end - i - 2}, name, odd);
    if (odd) return Scan::odd;
    i = skip_space(p, n, name_end);
    if (i >= n) return Scan::needs_more;
    if (p[i] != ':') return Scan::odd;
    i = skip_space(p, n, i + 1);
    if (i >= n) return Scan::needs_more;
    if (named) {
      if (p[i] != '[') return Scan::odd;
      open = i;
      return Scan::found;
    }
    i = value_end(p, n, i);
    if (i == kNotFound) return Scan::needs_more;
    if (i == kOddText) return Scan::odd;
    i = skip_space(p, n, i);
    if (i >= n) return Scan::needs_more;
    if (p[i] != ',') return Scan::odd;  // '}' too: the object ends without `name`
  }
}

Scan ArrayElementScan::next(std::string_view json, std::size_t& at, std::pair<std::size_t, std::size_t>& element,
                            bool& closed) {
  const char* p = json.data();
  const std::size_t n = json.size();
  closed = false;
  std::size_t i = skip_space(p, n, at);
  if (i >= n) return Scan::needs_more;
  if (p[i] == ']') {
    closed = true;
    element = {i, i};
    at = i + 1;
    return Scan::found;
  }
  if (after_element_) {
    if (p[i] != ',') return Scan::odd;
    i = skip_space(p, n, i + 1);
    if (i >= n) return Scan::needs_more;
  }
  if (p[i] != '{') return Scan::odd;
  const std::size_t close = matching_bracket(p, n, i);
  if (close == kNotFound) return Scan::needs_more;
  if (close == kOddText || p[close] != '}') return Scan::odd;
  element = {i, close + 1};
  at = close + 1;
  after_element_ = true;
  return Scan::found;
}


namespace {

// Sample objects open at nesting depth 3: tile '{', samples '[', sample '{'.
template <typename Blocks>
std::size_t count_nested_objects_with(const char* p, std::size_t n) {
  std::uint64_t escape_carry = 0;
  std::uint64_t inside_carry = 0;
  std::size_t depth = 0;
  std::size_t count = 0;
  for (std::size_t block = 0; block < n; block += 64) {
    const BlockMasks m = Blocks::classify(p + block);
    std::uint64_t quote = m.quote;
    if ((m.backslash | escape_carry) != 0) quote &= ~escaped_bytes(m.backslash, escape_carry);
    const std::uint64_t inside = Blocks::prefix_xor(quote) ^ inside_carry;
    inside_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    std::uint64_t outside = ~inside;
    if (n - block < 64) outside &= (std::uint64_t{1} << (n - block)) - 1;
    const std::uint64_t opens = m.open & outside;
    const std::uint64_t closes = m.close & outside;
    for (std::uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
      const auto at = static_cast<std::size_t>(__builtin_ctzll(brackets));
      if ((opens >> at) & 1) {
        if (++depth == 3 && p[block + at] == '{') ++count;
      } else if (depth <= 1) {
        return count;
      } else {
        --depth;
      }
    }
  }
  return count;
}

#if defined(__x86_64__)
[[gnu::target("avx2,popcnt,pclmul"), gnu::flatten]] std::size_t count_nested_objects_avx2(const char* p,
                                                                                  std::size_t n) {
  return count_nested_objects_with<Avx2Blocks>(p, n);
}
#endif

}  // namespace

std::size_t count_nested_objects(std::string_view json) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                           __builtin_cpu_supports("pclmul");
  if (avx2) return count_nested_objects_avx2(json.data(), json.size());
#endif
  return count_nested_objects_with<PortableBlocks>(json.data(), json.size());
}

}  // namespace korvel_package::internal
