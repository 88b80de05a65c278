// The machinery shared by korvel's strict JSON readers.
#include "package/internal/strict_json.h"

#include "package/internal/decimal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel_package::internal {
namespace {

// show_token cuts tokens longer than this many bytes, stepping back so no UTF-8 sequence is split,
// and appends "...".
constexpr std::size_t kMaxShownToken = 40;

// Member names print bare when they look like identifiers, else as ["..."].
void append_member(std::string& out, std::string_view name) {
  bool plain = !name.empty();
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    plain = plain && word;
  }
  if (plain) {
    if (!out.empty()) out += '.';
    out += name;
  } else {
    out += "[\"";
    append_escaped(out, name);
    out += "\"]";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Text helpers

std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) {
  // The caller must give available >= 1, since p[0] is read unchecked. The result is the length of
  // a well-formed sequence, or 0 for one that is ill-formed or truncated.
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return i < available && p[i] >= low && p[i] <= high;
  };
  // The narrowed second-byte ranges reject overlong forms (E0, F0), UTF-16 surrogates (ED) and
  // code points above U+10FFFF (F4). C0, C1 and F5..FF never lead. Example: ED A0 80 gives 0
  // because A0 is above 0x9F.
  if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char high = c == 0xED ? 0x9F : 0xBF;
    return continuation(1, low, high) && continuation(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

void append_escaped(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // One check of the whole text lets valid input step over high bytes one at a time. Only invalid
  // text pays for a check of each sequence.
  const bool valid = simdjson::validate_utf8(text.data(), n);
  std::size_t run = 0;  // start of the pending run of bytes that pass through
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    // Printable ASCII other than quote and backslash stays in the pending run, which is copied
    // later in one append.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t length = valid ? 1 : utf8_sequence_length(p + i, n - i);
      if (length != 0) {
        i += length;
        continue;
      }
    }
    // Copies the pending run up to the byte that needs escaping.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(escape, sizeof escape);
        } else {
          // Replacement works byte by byte: a byte that starts no well-formed sequence becomes one
          // U+FFFD and scanning resumes right after it, so two stray bytes give two replacement
          // characters.
          out += "\xEF\xBF\xBD";  // JSON text cannot hold invalid UTF-8: U+FFFD stands in
        }
    }
    // The next run starts just past the byte that was escaped.
    run = ++i;
  }
  out.append(text.data() + run, n - run);
}

std::string show_token(std::string_view token) {
  if (token.empty()) return "nothing";
  if (token.front() == '{') return "an object";
  if (token.front() == '[') return "an array";
  bool cut = false;
  if (token.size() > kMaxShownToken) {
    std::size_t end = kMaxShownToken;
    // Never split a UTF-8 sequence.
    while (end > 0 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) --end;
    token = token.substr(0, end);
    cut = true;
  }
  std::string shown;
  for (char c : token) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      shown += hex;
    } else {
      shown += c;
    }
  }
  if (cut) shown += "...";
  return shown;
}

// Recognises some inputs that are not JSON text before parsing would give a vaguer error. nullopt
// means nothing was recognised: the head is all whitespace, or its first non-space byte is
// printable ASCII, which is left to the parser. Example: "\n\x01" reports byte 0x01 at byte 1.
std::optional<std::string> describe_non_json_start(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) {
    return "starts with a byte-order mark (bytes EF BB BF), which a JSON text may not have; remove it";
  }
  if (head.starts_with("\x1F\x8B")) return "is gzip-compressed, not a JSON text";
  const std::size_t first = head.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  const auto byte = static_cast<unsigned char>(head[first]);
  if (byte >= 0x20 && byte < 0x7F) return std::nullopt;
  char text[96];
  std::snprintf(text, sizeof text, "is not a JSON text: it starts with byte 0x%02X (at byte %zu)", byte, first);
  return std::string(text);
}

std::string describe_error(simdjson::error_code code) {
  switch (code) {
    case simdjson::TAPE_ERROR:
      return "invalid JSON: missing or misplaced comma, colon, bracket, brace or value";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "invalid JSON: an object or array is not closed";
    case simdjson::STRING_ERROR:
      return "invalid escape sequence in string";
    case simdjson::UNCLOSED_STRING:
      return "invalid JSON: a string is not closed";
    case simdjson::UNESCAPED_CHARS:
      return "unescaped control character in string";
    case simdjson::UTF8_ERROR:
      return "invalid UTF-8";
    case simdjson::DEPTH_ERROR:
      return "invalid JSON: nested too deeply";
    case simdjson::CAPACITY:
      return "the document is too large (at most 4294967295 bytes)";
    case simdjson::MEMALLOC:
      return "out of memory";
    case simdjson::EMPTY:
      return "empty document, expected a JSON object";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    case simdjson::NUMBER_ERROR:
      return "invalid JSON value";
    default:
      // Any code not listed falls back to simdjson's own message behind "invalid JSON: ".
      return std::string("invalid JSON: ") + simdjson::error_message(code);
  }
}

// Example: the words a and b give: one of "a", "b". A count of 0 gives just "one of".
std::string one_of(const std::string_view* words, std::size_t count) {
  std::string text = "one of";
  for (std::size_t i = 0; i < count; ++i) {
    text += i == 0 ? " \"" : ", \"";
    text += words[i];
    text += '"';
  }
  return text;
}

// ---------------------------------------------------------------------------
// JSON path

std::string JsonPath::render(std::string_view extra_member) const {
  // Renders segments in order, an index as [n] and a name through append_member. extra_member is
  // added as one more name, and an empty result is "$". Example: tiles, 2, samples renders as
  // tiles[2].samples.
  std::string out;
  for (std::size_t i = 0; i < size_; ++i) {
    const Segment& s = segments_[i];
    if (s.is_index) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      append_member(out, s.name);
    }
  }
  if (!extra_member.empty()) append_member(out, extra_member);
  return out.empty() ? std::string("$") : out;
}

// ---------------------------------------------------------------------------
// Input

namespace {

// Buffers of 32 MiB and up come from anonymous mmap instead of malloc. release picks the matching
// free by the same size test, so it must be given the byte count that was passed to allocate.
constexpr std::size_t kMappedBytes = std::size_t{32} << 20;

char* allocate(std::size_t bytes) {
  if (bytes < kMappedBytes) return static_cast<char*>(std::malloc(bytes));
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<char*>(p);
}

void release(char* p, std::size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kMappedBytes) {
    std::free(p);
  } else {
    ::munmap(p, bytes);
  }
}

std::string errno_text(int error) { return std::strerror(error); }

// Reads everything from `fd`; `size_hint` is the expected size (0 if unknown).
Status read_all(int fd, std::size_t size_hint, PaddedBuffer& buffer) {
  std::size_t want = size_hint + 1;  // one more byte, to see the end without a second pass
  if (want < (std::size_t{1} << 16)) want = std::size_t{1} << 16;
  if (!buffer.reserve(want + simdjson::SIMDJSON_PADDING)) return Status::failure("not enough memory to read the file");
  for (;;) {
    // When only the padding is left free, capacity doubles. The new capacity still exceeds the
    // data plus padding, so room is never 0.
    if (buffer.size + simdjson::SIMDJSON_PADDING == buffer.capacity()) {
      const std::size_t grown = buffer.capacity() * 2;
      if (!buffer.reserve(grown)) return Status::failure("not enough memory to read the file");
    }
    const std::size_t room = buffer.capacity() - simdjson::SIMDJSON_PADDING - buffer.size;
    const ssize_t got = ::read(fd, buffer.data() + buffer.size, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::failure("cannot read: " + errno_text(errno));
    }
    if (got == 0) break;
    buffer.size += static_cast<std::size_t>(got);
  }
  buffer.zero_padding();
  return Status::success();
}

}  // namespace

// Releases with capacity_, which is the size given to allocate, so the free that matches allocate
// is chosen.
PaddedBuffer::~PaddedBuffer() { release(data_, capacity_); }

bool PaddedBuffer::reserve(std::size_t bytes) {
  // Never shrinks. On failure the old buffer and its contents are left as they were. Only the
  // `size` bytes in use are copied, and released_ restarts at 0 because the new block has given
  // nothing back.
  if (bytes <= capacity_) return true;
  char* grown = allocate(bytes);
  if (grown == nullptr) return false;
  if (size != 0) std::memcpy(grown, data_, size);
  release(data_, capacity_);
  data_ = grown;
  capacity_ = bytes;
  released_ = 0;
  return true;
}

// Zeroes everything from the end of the data to capacity, which includes the padding simdjson
// reads past the data.
void PaddedBuffer::zero_padding() { std::memset(data_ + size, 0, capacity_ - size); }

void PaddedBuffer::release_front(std::size_t end) {
  // Only mapped buffers give memory back: whole 2 MiB-aligned spans below `end` that are not yet
  // released. `from` rounds the released mark up and `to` rounds `end` down, so partly used pages
  // stay. Example with data_ aligned: end 5 MiB releases 0..4 MiB, and a later end of 7 MiB
  // releases 4..6 MiB. The released bytes read as zero afterwards, so nothing before `end` may be
  // read again.
  constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
  if (capacity_ < kMappedBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t from = (begin + released_ + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t to = (begin + end) & ~(kHugePage - 1);
  if (to <= from) return;
  (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  released_ = to - begin;
}

bool copy_to_buffer(std::string_view json, PaddedBuffer& buffer) {
  // Fails only when the memory cannot be had. Otherwise it replaces the contents and zeroes the
  // padding as read_all does.
  if (!buffer.reserve(json.size() + simdjson::SIMDJSON_PADDING)) return false;
  if (!json.empty()) std::memcpy(buffer.data(), json.data(), json.size());
  buffer.size = json.size();
  buffer.zero_padding();
  return true;
}

std::string source_of(const std::string& path) { return path == "-" ? std::string("<stdin>") : path; }

InputFile::~InputFile() {
  // Only descriptors that open_input opened are closed, never stdin.
  if (owned) ::close(fd);
}

Status open_input(const std::string& path, std::string_view noun, InputFile& file) {
  const bool from_stdin = path == "-";
  const std::string source = source_of(path);
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    // open is retried on EINTR.
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Status::failure(source + ": cannot open: " + errno_text(errno));
  }
  file.fd = fd;
  file.owned = !from_stdin;
  struct stat info {};
  // A failed fstat is not an error: the input is then treated as having no size hint and as not
  // regular. The file's size is used only as the read hint.
  if (::fstat(fd, &info) == 0) {
    if (S_ISDIR(info.st_mode)) return Status::failure(source + ": is a directory, expected a " + std::string(noun) + " file");
    if (S_ISREG(info.st_mode)) {
      file.regular = true;
      file.size = static_cast<std::size_t>(info.st_size);
    }
  }
  return Status::success();
}

Status read_input(const InputFile& file, const std::string& path, std::string_view noun, PaddedBuffer& buffer) {
  const std::string source = source_of(path);
  if (Status read = read_all(file.fd, file.size, buffer); !read.ok()) return Status::failure(source + ": " + read.error);
  // An input that turns out empty after reading is an error naming the expected kind of document.
  if (buffer.size == 0) return Status::failure(source + ": the file is empty, expected a JSON " + std::string(noun));
  return Status::success();
}

Status read_input(const std::string& path, std::string_view noun, PaddedBuffer& buffer) {
  InputFile file;
  if (Status opened = open_input(path, noun, file); !opened.ok()) return opened;
  return read_input(file, path, noun, buffer);
}

// ---------------------------------------------------------------------------
// Splitting a large document

namespace {

// kNotFound means the end lies beyond the bytes scanned. kOddText, one below it, means text the
// scan will not handle. Callers test >= kOddText to catch both.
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
    // Each shift-and-xor doubles the span folded into every bit, so six steps cover 64. Example:
    // quotes at bits 2 and 5 give bits 2..4 set, so the opening quote counts as inside and the
    // closing one as outside.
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
      // OR with 0x20 maps '[' (0x5B) onto '{' (0x7B) and ']' (0x5D) onto '}' (0x7D). No other byte
      // folds onto either, so one compare finds both brackets of each kind.
      const __m128i folded = _mm_or_si128(v, fold);
      const auto shift = static_cast<unsigned>(16 * k);
      const auto bits = [&](__m128i equal) {
        // movemask gives one bit per byte of the 16-byte lane, and the shift moves it to the
        // lane's place in the 64-bit mask.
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
    // Without SSE2, each of the 64 bytes is tested on its own, giving the same masks.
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
  // Two 32-byte loads cover the 64-byte block, and their 32-bit masks are joined low and high.
  [[gnu::target("avx2")]] static std::uint64_t bits(__m256i low_equal, __m256i high_equal) {
    return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(low_equal))} |
           std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(high_equal))} << 32;
  }
  // Carry-less multiplication by all ones: bit i becomes the xor of bits 0..i.
  [[gnu::target("pclmul")]] static std::uint64_t prefix_xor(std::uint64_t x) {
    // Only the low 64 bits of the product are kept, and these are exactly the prefix xor.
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
  // Worked example: backslashes at bits 1..3 with no carry give bits 2 and 4. Bit 2 is the second
  // of the pair 1–2, and bit 4 follows the odd run. The add overflows when a run reaches bit 63,
  // which sets carry for the next block.
  constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
  // A backslash escaped by the previous block cannot start a run.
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
  // p[open] must be an opening bracket, which raises depth to 1. Depth counts brackets that are
  // still open and outside strings. Blocks start at `open` and need no alignment.
  std::uint64_t escape_carry = 0;
  std::uint64_t inside_carry = 0;  // all ones while inside a string
  std::size_t depth = 0;
  for (std::size_t block = open; block < n; block += 64) {
    const BlockMasks m = Blocks::classify(p + block);
    std::uint64_t quote = m.quote;
    // Blocks with no backslash and no carried escape skip the escape work.
    if ((m.backslash | escape_carry) != 0) quote &= ~escaped_bytes(m.backslash, escape_carry);
    const std::uint64_t inside = Blocks::prefix_xor(quote) ^ inside_carry;
    // The arithmetic shift spreads bit 63, so the carry is all ones when the block ends inside a
    // string.
    inside_carry = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    std::uint64_t outside = ~inside;
    // Bytes past n are masked out so padding never counts. Example: with 10 bytes left, only bits
    // 0..9 stay.
    if (n - block < 64) outside &= (std::uint64_t{1} << (n - block)) - 1;
    // JSON has backslashes in strings only; leave odd text to the parser.
    if ((m.backslash & outside) != 0) return kOddText;
    const std::uint64_t opens = m.open & outside;
    const std::uint64_t closes = m.close & outside;
    const auto close_count = static_cast<std::size_t>(__builtin_popcountll(closes));
    // With fewer closes than the current depth, depth cannot reach 0 anywhere in this block, so
    // only the counts are applied. Example: depth 3 with 2 closes and 1 open becomes 2.
    if (close_count < depth) {  // cannot get back to the level of `open` here
      depth = depth + static_cast<std::size_t>(__builtin_popcountll(opens)) - close_count;
      continue;
    }
    // Clearing the lowest set bit each round, with ctz giving its place, visits the brackets in
    // byte order.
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
// Building with AVX2, popcnt and pclmul lets flatten inline classify and prefix_xor into one
// function that uses those instructions.
[[gnu::target("avx2,popcnt,pclmul"), gnu::flatten]] std::size_t matching_bracket_avx2(const char* p, std::size_t n,
                                                                              std::size_t open) {
  return matching_bracket_with<Avx2Blocks>(p, n, open);
}
#endif

std::size_t matching_bracket(const char* p, std::size_t n, std::size_t open) {
#if defined(__x86_64__)
  // The CPU check runs once, on the first call. Without all three features the portable blocks are
  // used.
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                           __builtin_cpu_supports("pclmul");
  if (avx2) return matching_bracket_avx2(p, n, open);
#endif
  return matching_bracket_with<PortableBlocks>(p, n, open);
}

// Returns n when only whitespace remains.
std::size_t skip_space(const char* p, std::size_t n, std::size_t i) {
  while (i < n && is_json_space(p[i])) ++i;
  return i;
}

// One past the closing quote of the string at `open`; kNotFound if unclosed.
std::size_t string_end(const char* p, std::size_t n, std::size_t open) {
  // A backslash skips the byte after it, so an escaped quote never ends the string. A string cut
  // off before its closing quote gives kNotFound.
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
    // A bracket check by type: this catches an object closed by ']', which matching_bracket only
    // counts.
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

}  // namespace

// Checks a whole document: a top-level object whose member `name` holds an array of objects,
// appears exactly once, and is followed by nothing but space after the closing brace. `out` is
// reset first, so its extents mean something only when the result is true.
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
    const std::string_view member(p + i + 1, name_end - i - 2);
    // Names with escapes make the scan give up, since comparing raw bytes with `name` would be
    // wrong.
    if (member.find('\\') != std::string_view::npos) return false;
    i = skip_space(p, n, name_end);
    if (i >= n || p[i] != ':') return false;
    i = skip_space(p, n, i + 1);
    if (member == name) {
      // A second member with the same name, or one whose value is not an array, gives false.
      if (found || i >= n || p[i] != '[') return false;
      found = true;
      i = object_elements(p, n, i, out);
    } else {
      i = value_end(p, n, i);
    }
    // Both kNotFound and kOddText end the scan with false.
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

// Works on a prefix of a stream. needs_more means the bytes ran out before an answer, odd means
// text the scan will not handle, and found sets open to the index of the array's '['. Nothing
// after the '[' is looked at, so duplicates or trailing text are left to later stages.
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
    const std::string_view member(p + i + 1, name_end - i - 2);
    if (member.find('\\') != std::string_view::npos) return Scan::odd;
    i = skip_space(p, n, name_end);
    if (i >= n) return Scan::needs_more;
    if (p[i] != ':') return Scan::odd;
    i = skip_space(p, n, i + 1);
    if (i >= n) return Scan::needs_more;
    if (member == name) {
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

// Yields one element per call, starting at `at`. after_element_ makes every call after the first
// expect a comma before the next '{'. On ']', closed is set and element is the empty range at the
// ']'. needs_more leaves `at` unchanged, so the caller can call again from the same place with
// more bytes.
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
  // An element not yet closed within json waits for more bytes.
  if (close == kNotFound) return Scan::needs_more;
  if (close == kOddText || p[close] != '}') return Scan::odd;
  element = {i, close + 1};
  at = close + 1;
  after_element_ = true;
  return Scan::found;
}

// ---------------------------------------------------------------------------
// Reader

bool StrictReader::fail(std::string_view message, std::string_view extra_member) {
  // Builds "source: path: message", e.g. "in.json: tiles[0].samples: ...". It always returns
  // false, so callers can return its result directly.
  error_.assign(source_);
  error_ += ": ";
  error_ += path_.render(extra_member);
  error_ += ": ";
  error_ += message;
  return false;
}

bool StrictReader::fail_json(simdjson::error_code code) {
  const char* location = nullptr;
  if (doc_ != nullptr) {
    if (doc_->current_location().get(location) != simdjson::SUCCESS) location = nullptr;
  }
  std::string message = describe_error(code);
  if (location != nullptr) {
    const std::size_t offset = offset_of(location);
    // A syntax error at or after a replaced byte: that byte is the real fault.
    if (poison_ != nullptr && offset >= poison_offset_) return fail(poison_message_);
    // Only offsets inside the document are shown.
    if (offset <= total_) message += " (at byte " + std::to_string(offset) + ")";
  }
  return fail(message);
}

// On a UTF-8 or control-character error, the bad bytes are repaired and the parse is retried once.
// The retry then fails, or not, with a JSON path, and poison_ supplies the real message. Any error
// left afterwards is blamed on the whole document, whose path renders as "$".
bool StrictReader::iterate(od::parser& parser, char* begin, std::size_t size, std::size_t capacity,
                           od::document& doc) {
  const simdjson::padded_string_view view(begin, size, capacity);
  simdjson::error_code error = parser.iterate(view).get(doc);
  if (error == simdjson::UTF8_ERROR || error == simdjson::UNESCAPED_CHARS) {
    if (!find_and_repair_stage1_fault(begin, size, error)) return false;
    error = parser.iterate(view).get(doc);
  }
  if (error) {
    path_.clear();  // the document as a whole is at fault
    std::string message = describe_error(error);
    // For an unclosed string, the message points to where the open string starts.
    if (error == simdjson::UNCLOSED_STRING) message += " (it opens at byte " + std::to_string(offset_of(begin + unclosed_quote(begin, size))) + ")";
    return fail(message);
  }
  return true;
}

// The position of the quote that opens the string left open at the end of
// [p, p + n), or n when every string is closed.
std::size_t StrictReader::unclosed_quote(const char* p, std::size_t n) {
  // Example: {"a":"b gives 5, the quote before b. A backslash inside a string makes the next byte
  // inert, so \" does not close it.
  std::size_t open = n;
  bool after_backslash = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (open == n) {
      if (p[i] == '"') open = i;
    } else if (after_backslash) {
      after_backslash = false;
    } else if (p[i] == '\\') {
      after_backslash = true;
    } else if (p[i] == '"') {
      open = n;
    }
  }
  return open;
}

// The document does not end with the closing brace of its object: either the
// object is cut short or something follows it. Tell which by matching brackets.
std::string StrictReader::describe_unclosed_root() const {
  // The first bracket that brings depth back to 0 decides. ']' means the top-level '{' was closed
  // by ']'. '}' means the object closed but more follows, reported at the byte after it. Example:
  // {"a":1}x reports byte 7. No return to 0 means the document is cut short.
  std::size_t depth = 0;
  bool in_string = false;
  bool after_backslash = false;
  for (std::size_t i = 0; i < total_; ++i) {
    const char c = base_[i];
    if (in_string) {
      if (after_backslash) {
        after_backslash = false;
      } else if (c == '\\') {
        after_backslash = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth > 0 && --depth == 0) {
      if (c == ']') return "invalid JSON: mismatched bracket (at byte " + std::to_string(i) + ")";
      return "unexpected content after the top-level object (at byte " + std::to_string(i + 1) + ")";
    }
  }
  return "invalid JSON: the top-level object is not closed (the document is cut short)";
}

bool StrictReader::read_unsigned(od::value& value, std::uint64_t max, std::string_view expected,
                                 std::uint64_t& out) {
  // Example: max 255 and token 300 give "out of range: expected ... (at most 255), got 300". out
  // is left untouched on any failure.
  const std::string_view token = token_of(value);
  // JSON integers without sign, fraction or exponent; no leading zeros.
  std::uint64_t number = 0;
  const Decimal read = parse_decimal(token, max, number);
  if (read == Decimal::malformed) return fail_type(expected, token);
  if (read == Decimal::out_of_range) {
    return fail("out of range: expected " + std::string(expected) + " (at most " + std::to_string(max) + "), got " +
                show_token(token));
  }
  out = number;
  return true;
}

bool StrictReader::read_text(od::value& value, std::string_view& out) {
  // Without backslashes, the result points straight into the input between the quotes. With
  // escapes, simdjson's unescaping gives the text. The poison check comes first so a repaired byte
  // is reported rather than returned as '?' or a space.
  const std::string_view token = token_of(value);
  if (token.size() < 2 || token.front() != '"') return fail_type("a string", token);
  if (poisoned(token)) return fail(poison_message_);
  const std::string_view body = token.substr(1, token.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    out = body;
    return true;
  }
  if (auto error = value.get_string().get(out)) return fail_json(error);
  return true;
}

bool StrictReader::member_name(od::field& field, std::string_view& name) {
  // The raw name is in the input; its closing quote is the first unescaped one.
  const char* raw = field.key().raw();
  const char* end = raw;
  bool escaped = false;
  while (*end != '"') {
    if (*end == '\\') {
      escaped = true;
      ++end;
    }
    ++end;
  }
  name = std::string_view(raw, static_cast<std::size_t>(end - raw));
  // The span checked against the repaired byte includes both quotes.
  if (poisoned(std::string_view(raw - 1, name.size() + 2))) return fail(poison_message_);
  if (escaped) {
    if (auto error = field.unescaped_key().get(name)) return fail_json(error);
  }
  return true;
}

// The whole-document pass rejects invalid UTF-8 and raw control characters in
// strings without saying where. Find the first such byte, replace every bad
// byte with a harmless one and remember the first, so that the parse can name
// its JSON path.
bool StrictReader::find_and_repair_stage1_fault(char* begin, std::size_t size, simdjson::error_code code) {
  // Bad bytes are replaced in place without changing the length, so every offset stays valid: '?'
  // for invalid UTF-8 and a space for a control byte inside a string. Only the first bad byte is
  // recorded, with its offset from base_. Control bytes outside strings are left for the parser.
  auto* bytes = reinterpret_cast<unsigned char*>(begin);
  const auto offset = static_cast<std::size_t>(begin - base_);
  bool in_string = false;
  bool after_backslash = false;
  for (std::size_t i = 0; i < size;) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      // A multi-byte sequence right after a backslash is taken as the escaped character.
      after_backslash = false;
      const std::size_t length = utf8_sequence_length(bytes + i, size - i);
      if (length != 0) {
        i += length;
        continue;
      }
      if (poison_ == nullptr) {
        char text[96];
        std::snprintf(text, sizeof text, "invalid UTF-8%s (byte 0x%02X at byte %zu)", in_string ? " in string" : "",
                      static_cast<unsigned>(c), offset + i);
        poison_ = begin + i;
        poison_offset_ = offset + i;
        poison_message_ = text;
      }
      bytes[i++] = '?';
      continue;
    }
    if (in_string) {
      if (c < 0x20) {
        if (poison_ == nullptr) {
          char text[96];
          std::snprintf(text, sizeof text, "unescaped control character U+%04X in string (at byte %zu)",
                        static_cast<unsigned>(c), offset + i);
          poison_ = begin + i;
          poison_offset_ = offset + i;
          poison_message_ = text;
        }
        bytes[i] = ' ';
        after_backslash = false;
      } else if (after_backslash) {
        after_backslash = false;
      } else if (c == '\\') {
        after_backslash = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    }
    ++i;
  }
  // When no bad byte is found even though the parser reported one, the error is given for the
  // whole document.
  if (poison_ == nullptr) {
    path_.clear();
    return fail(describe_error(code));
  }
  return true;
}

}  // namespace korvel_package::internal
