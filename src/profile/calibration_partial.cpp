// The byte form of a partial calibration.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>

#include "korvel/profile/calibration_partial.h"

namespace korvel_profile {
namespace {

// The eight leading bytes of every serialized partial, trailing zero byte included; parse_partial
// compares them whole before it reads anything else.
constexpr std::string_view kMagic{"KVLPCAL\0", 8};

// Writes an unsigned number as little-endian groups of seven bits, every byte but the last with
// its top bit set: 300 becomes 0xAC 0x02, and any value below 128 is a single byte.
void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A text is its byte length as a varint followed by its raw bytes, so an empty text is the single
// byte 0.
void put_text(std::string& out, std::string_view text) {
  put_varint(out, text.size());
  out += text;
}

// Reads the byte form front to back over a view it does not own, so the bytes must outlive it; a
// read advances the offset only when it succeeds, and a failure keeps one message for the caller
// to fetch through error().
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  std::size_t offset() const { return at_; }
  std::size_t remaining() const { return bytes_.size() - at_; }
  const std::string& error() const { return error_; }

  // Always returns false so callers can write return in.fail(...); a later failure replaces the
  // earlier message.
  bool fail(std::string_view what, std::size_t offset) {
    error_ = "partial calibration: " + std::string(what) + " at byte " + std::to_string(offset);
    return false;
  }

  bool raw(std::size_t size, std::string_view& out) {
    // A short read reports the end of the data as its offset, not where the read began.
    if (remaining() < size) return fail("unexpected end of data", bytes_.size());
    out = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }

  bool varint(std::uint64_t& out) {
    const std::size_t start = at_;
    out = 0;
    for (unsigned shift = 0;; shift += 7) {
      if (at_ == bytes_.size()) return fail("unexpected end of data", bytes_.size());
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      // At shift 63 only one bit still fits in 64 bits, so a tenth byte above 1 either overflows
      // or asks for an eleventh byte.
      if (shift == 63 && byte > 1) return fail("number too large", start);
      out |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80) == 0) {
        // One encoding per number, so equal partials have equal bytes.
        if (byte == 0 && shift != 0) return fail("number not in its shortest form", start);
        return true;
      }
    }
  }

  bool text(std::string& out) {
    const std::size_t start = at_;
    std::uint64_t size = 0;
    if (!varint(size)) return false;
    // Compared before the cast, so a length above size_t cannot wrap; the reported offset is where
    // the length varint starts.
    if (size > remaining()) return fail("text runs past the end of data", start);
    out.assign(bytes_.substr(at_, static_cast<std::size_t>(size)));
    at_ += static_cast<std::size_t>(size);
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
  std::string error_;
};

// Reads one key and its pairs in the order serialize_partial writes them; on failure m may be
// partly filled, and parse_partial then returns without keeping it.
bool read_measurement(ByteReader& in, PartialMeasurement& m) {
  const std::size_t key_start = in.offset();
  if (!in.text(m.key.kernel)) return false;
  if (m.key.kernel.empty()) return in.fail("empty kernel", key_start);
  std::uint64_t dimension_count = 0;
  if (!in.varint(dimension_count)) return false;
  // Each dimension takes at least two bytes; this also bounds a crafted count.
  if (dimension_count > in.remaining() / 2) return in.fail("too many dimensions for the data left", key_start);
  for (std::uint64_t i = 0; i < dimension_count; ++i) {
    const std::size_t at = in.offset();
    std::string name;
    std::string value;
    if (!in.text(name) || !in.text(value)) return false;
    // Names must rise strictly, which rejects repeats and lets every emplace_hint append at the
    // end of the map, the same order serialize_partial writes from the map.
    if (!m.key.dimensions.empty() && !(std::prev(m.key.dimensions.end())->first < name)) {
      return in.fail("dimension names not in ascending order", at);
    }
    m.key.dimensions.emplace_hint(m.key.dimensions.end(), std::move(name), std::move(value));
  }
  const std::size_t counts_start = in.offset();
  std::uint64_t pair_count = 0;
  if (!in.varint(pair_count)) return false;
  if (pair_count == 0) return in.fail("key without cycle counts", counts_start);
  // Each pair is two varints of at least one byte each, so the reserve below asks for no more
  // elements than half the bytes left.
  if (pair_count > in.remaining() / 2) return in.fail("too many cycle counts for the data left", counts_start);
  m.cycle_counts.reserve(static_cast<std::size_t>(pair_count));
  std::uint64_t cycles = 0;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < pair_count; ++i) {
    const std::size_t at = in.offset();
    std::uint64_t step = 0;
    std::uint64_t count = 0;
    if (!in.varint(step) || !in.varint(count)) return false;
    // Cycles are stored as gaps from the previous pair and only the first gap may be 0, so cycle
    // values rise strictly: gaps 100, 5, 95 give cycles 100, 105, 200.
    if (i > 0 && step == 0) return in.fail("cycle values not ascending", at);
    // Checked before adding, so the running cycles never pass the range of the 32-bit field they
    // are cast to.
    if (step > UINT32_MAX - cycles) return in.fail("cycle value above 2^32 - 1", at);
    cycles += step;
    if (count == 0) return in.fail("cycle count of 0", at);
    // The sum over all pairs of one key must fit in 64 bits, the same bound the JSON reader and
    // merging keep.
    if (count > UINT64_MAX - total) return in.fail(kCountOverflowMessage, at);
    total += count;
    m.cycle_counts.push_back({static_cast<std::uint32_t>(cycles), count});
  }
  return true;
}

}  // namespace

// Writes the magic, the format version as four little-endian bytes, varints of profile count,
// clock and key count, then each key; keys and pairs go out in stored order, which parse_partial
// requires to be ascending.
std::string serialize_partial(const PartialCalibration& partial) {
  std::string out(kMagic);
  for (unsigned shift = 0; shift < 32; shift += 8) out += static_cast<char>((kPartialFormatVersion >> shift) & 0xFF);
  put_varint(out, partial.profile_count);
  put_varint(out, partial.clock_hz);
  put_varint(out, partial.measurements.size());
  for (const PartialMeasurement& m : partial.measurements) {
    put_text(out, m.key.kernel);
    put_varint(out, m.key.dimensions.size());
    for (const auto& [name, value] : m.key.dimensions) {
      put_text(out, name);
      put_text(out, value);
    }
    put_varint(out, m.cycle_counts.size());
    std::uint32_t previous = 0;
    for (const CalibrationCycleCount& c : m.cycle_counts) {
      // The first pair writes its cycles in full because previous starts at 0; later pairs write
      // the gap, which read_measurement sums back.
      put_varint(out, c.cycles - previous);
      put_varint(out, c.count);
      previous = c.cycles;
    }
  }
  return out;
}

// Returns a failure carrying the reader's message at the first rule broken, or the whole partial
// once every byte has been consumed.
PartialCalibrationResult parse_partial(std::string_view bytes) {
  ByteReader in(bytes);
  const auto failed = [&] { return PartialCalibrationResult::failure(in.error()); };
  std::string_view magic;
  if (!in.raw(kMagic.size(), magic)) return failed();
  if (magic != kMagic) {
    (void)in.fail("not a partial calibration (wrong leading bytes)", 0);
    return failed();
  }
  std::string_view version_bytes;
  if (!in.raw(4, version_bytes)) return failed();
  std::uint32_t version = 0;
  // Rebuilds the version from little-endian bytes, the inverse of serialize_partial's loop.
  for (std::size_t i = 0; i < 4; ++i) version |= std::uint32_t{static_cast<unsigned char>(version_bytes[i])} << (8 * i);
  if (version != kPartialFormatVersion) {
    // This failure is built directly rather than through the reader, so its message carries no
    // byte offset.
    return PartialCalibrationResult::failure("partial calibration: unsupported format version " +
                                             std::to_string(version) + ", expected " +
                                             std::to_string(kPartialFormatVersion));
  }

  PartialCalibration partial;
  const std::size_t header = in.offset();
  std::uint64_t key_count = 0;
  if (!in.varint(partial.profile_count) || !in.varint(partial.clock_hz) || !in.varint(key_count)) return failed();
  // A partial with no profile must be all zero: no clock and no keys.
  if (partial.profile_count == 0 && (partial.clock_hz != 0 || key_count != 0)) {
    (void)in.fail("clock or keys without any profile", header);
    return failed();
  }
  // Each key takes at least four bytes; this also bounds a crafted count.
  if (key_count > in.remaining() / 4) {
    (void)in.fail("too many keys for the data left", header);
    return failed();
  }
  partial.measurements.reserve(static_cast<std::size_t>(key_count));
  for (std::uint64_t i = 0; i < key_count; ++i) {
    const std::size_t at = in.offset();
    PartialMeasurement& m = partial.measurements.emplace_back();
    if (!read_measurement(in, m)) return failed();
    // Keys must rise strictly under CalibrationKey's ordering, so no key appears twice.
    if (i > 0 && !(partial.measurements[i - 1].key < m.key)) {
      (void)in.fail("keys not in ascending order", at);
      return failed();
    }
  }
  // Trailing bytes are rejected, so a partial has only one accepted byte form.
  if (in.remaining() != 0) {
    (void)in.fail("unexpected bytes after the last key", in.offset());
    return failed();
  }
  return PartialCalibrationResult::success(std::move(partial));
}

}  // namespace korvel_profile
