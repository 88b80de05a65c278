/*
 * Reads, writes and fingerprints the JSON calibration store. StoreReader drives the shared
 * StrictReader over a parsed document, requiring every member of each object and filling a
 * CalibrationStore whose partial holds the clock and the measurements. Each measurement's written
 * summary must equal the one measure_partial derives from its cycle counts, and keys, dimension
 * names, pair cycles and source fingerprints must each be unique, with keys and cycles ascending.
 * calibration_store_json writes the same members with summaries derived from the counts, and the
 * public parse, read and write functions wrap these in the shared document and output-file
 * helpers. fingerprint_file produces source entries by hashing a file's bytes with XXH3-128.
 */
#include "korvel/profile/calibration_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <utility>

#include "package/internal/strict_json.h"
#include "profile/internal/output_file.h"

// Header-only, as the engine's hash tables use it: nothing to link.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace korvel_profile {
namespace {

using korvel_package::Result;
using korvel_package::Status;
using korvel_package::internal::bit;
using korvel_package::internal::member_names;
using korvel_package::internal::StrictReader;
namespace od = korvel_package::internal::od;

// Prefix of every fingerprint; is_fingerprint requires it to be followed by exactly 32 lower-case
// hex digits, the 16 bytes of a 128-bit hash, 41 characters in all.
constexpr std::string_view kFingerprintPrefix = "xxh3-128:";

// Each object's members, named by the enum its reader switches on.
enum class StoreMember : std::size_t { format, format_version, target, build_id, clock_hz, sources, measurements };
// Listed in the enum's order, because each reader casts the member index it is handed back to the
// enum for its switch.
constexpr auto kStoreMembers = member_names<StoreMember>({
    {StoreMember::format, "format"},
    {StoreMember::format_version, "format_version"},
    {StoreMember::target, "target"},
    {StoreMember::build_id, "build_id"},
    {StoreMember::clock_hz, "clock_hz"},
    {StoreMember::sources, "sources"},
    {StoreMember::measurements, "measurements"},
});

enum class SourceMember : std::size_t { file, size_bytes, fingerprint };
constexpr auto kSourceMembers = member_names<SourceMember>({
    {SourceMember::file, "file"},
    {SourceMember::size_bytes, "size_bytes"},
    {SourceMember::fingerprint, "fingerprint"},
});

enum class MeasurementMember : std::size_t {
  key, samples, minimum_cycles, median_cycles, p95_cycles, maximum_cycles, cycle_counts
};
constexpr auto kMeasurementMembers = member_names<MeasurementMember>({
    {MeasurementMember::key, "key"},
    {MeasurementMember::samples, "samples"},
    {MeasurementMember::minimum_cycles, "minimum_cycles"},
    {MeasurementMember::median_cycles, "median_cycles"},
    {MeasurementMember::p95_cycles, "p95_cycles"},
    {MeasurementMember::maximum_cycles, "maximum_cycles"},
    {MeasurementMember::cycle_counts, "cycle_counts"},
});

enum class KeyMember : std::size_t { kernel, dimensions };
constexpr auto kKeyMembers = member_names<KeyMember>({
    {KeyMember::kernel, "kernel"},
    {KeyMember::dimensions, "dimensions"},
});

// Every member of a set of `count` as required.
constexpr std::uint32_t all_members(std::size_t count) { return bit(count) - 1; }

bool is_fingerprint(std::string_view text) {
  if (text.size() != kFingerprintPrefix.size() + 32 || !text.starts_with(kFingerprintPrefix)) return false;
  for (const char c : text.substr(kFingerprintPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Turns a parsed document into a CalibrationStore through one StrictReader, whose path and error
// state every failure goes through; each read stops at the first Status that is not ok.
class StoreReader {
 public:
  explicit StoreReader(StrictReader& json) : json_(json) {}

  Status read_store(od::document& doc, CalibrationStore& store) {
    // Every member in kStoreMembers is required; format and format_version are only checked, and
    // the rest fill the store directly.
    Status ok = json_.read_root_object(doc, [&](od::object& object) {
      return json_.read_members(object, kStoreMembers, all_members(kStoreMembers.size()),
                                [&](std::size_t member, od::value& value) {
        switch (static_cast<StoreMember>(member)) {
          case StoreMember::format: {
            std::string_view format;
            if (Status s = json_.read_text(value, format); !s.ok()) return s;
            if (format != kStoreFormat) {
              return fail_at(value, "expected \"" + std::string(kStoreFormat) + "\", got " +
                                        korvel_package::internal::show_token(StrictReader::token_of(value)));
            }
            return Status::success();
          }
          case StoreMember::format_version: {
            std::uint64_t version = 0;
            if (Status s = json_.read_u64(value, version); !s.ok()) return s;
            // Any version other than kStoreFormatVersion is refused, with both numbers in the
            // message.
            if (version != kStoreFormatVersion) {
              return fail_at(value, "unsupported format version " + std::to_string(version) + ", expected " +
                                        std::to_string(kStoreFormatVersion));
            }
            return Status::success();
          }
          case StoreMember::target:
            return json_.read_string(value, store.target);
          case StoreMember::build_id:
            return json_.read_string(value, store.build_id);
          case StoreMember::clock_hz:
            return json_.read_u64(value, store.partial.clock_hz);
          case StoreMember::sources:
            return read_sources(value, store.sources);
          case StoreMember::measurements:
            return read_measurements(value, store.partial.measurements);
        }
        return Status::success();
      });
    });
    if (!ok.ok()) return ok;
    // The path is set to sources so the failure below names that member, then cleared on success
    // so no stale path stays behind.
    json_.path().clear();
    json_.path().push_member("sources");
    if (store.sources.empty()) return json_.fail("a store holds at least one source");
    json_.path().clear();
    // The JSON form holds no profile count: each source is one profile, so the count is the number
    // of sources.
    store.partial.profile_count = store.sources.size();
    return Status::success();
  }

 private:
  // A failure about a value that parsed well, with where it starts.
  Status fail_at(od::value& value, const std::string& message) {
    // The offset is where the value's token begins in the input, so the message points at the
    // offending text.
    const std::size_t at = json_.input_offset(StrictReader::token_of(value).data());
    return json_.fail(message + " (at byte " + std::to_string(at) + ")");
  }

  Status read_sources(od::value& value, std::vector<CalibrationSource>& sources) {
    // Maps each fingerprint to the index of the first source that held it, so a second source with
    // the same fingerprint can name the first.
    std::map<std::string, std::size_t, std::less<>> seen;
    return json_.read_elements(value, [&](od::value& element) {
      od::object object;
      if (Status s = json_.open_object(element, object); !s.ok()) return s;
      // Appended before its members are read, so sources.size() - 1 below is this source's own
      // index.
      CalibrationSource& source = sources.emplace_back();
      return json_.read_members(object, kSourceMembers, all_members(kSourceMembers.size()),
                                [&](std::size_t member, od::value& field) {
        if (static_cast<SourceMember>(member) == SourceMember::file) return json_.read_string(field, source.file);
        if (static_cast<SourceMember>(member) == SourceMember::size_bytes) {
          return json_.read_u64(field, source.size_bytes);
        }
        // With file and size_bytes handled above, the only member left is fingerprint.
        if (Status s = json_.read_string(field, source.fingerprint); !s.ok()) return s;
        if (!is_fingerprint(source.fingerprint)) {
          return fail_at(field, "expected \"xxh3-128:\" and 32 lower-case hex digits, got " +
                                    korvel_package::internal::show_token(StrictReader::token_of(field)));
        }
        // Reached only after the format check, so only well-formed fingerprints enter the map.
        const auto [at, inserted] = seen.emplace(source.fingerprint, sources.size() - 1);
        if (!inserted) {
          return fail_at(field, "the same fingerprint as sources[" + std::to_string(at->second) +
                                    "]; a profile may be counted only once");
        }
        return Status::success();
      });
    });
  }

  Status read_measurements(od::value& value, std::vector<PartialMeasurement>& measurements) {
    return json_.read_elements(value, [&](od::value& element) {
      od::object object;
      if (Status s = json_.open_object(element, object); !s.ok()) return s;
      PartialMeasurement& m = measurements.emplace_back();
      // Holds the summary as written; once every member is read it is checked against the one
      // recomputed from cycle_counts.
      CalibrationMeasurement stated;
      // Taken before the members are read, so failures after them report where this measurement
      // begins.
      const char* start = StrictReader::token_of(element).data();
      Status ok = json_.read_members(
          object, kMeasurementMembers, all_members(kMeasurementMembers.size()),
          [&](std::size_t member, od::value& field) {
            switch (static_cast<MeasurementMember>(member)) {
              case MeasurementMember::key:
                return read_key(field, m.key);
              case MeasurementMember::samples:
                return json_.read_u64(field, stated.samples);
              case MeasurementMember::minimum_cycles:
                return json_.read_u32(field, stated.minimum_cycles);
              case MeasurementMember::median_cycles:
                return json_.read_u32(field, stated.median_cycles);
              case MeasurementMember::p95_cycles:
                return json_.read_u32(field, stated.p95_cycles);
              case MeasurementMember::maximum_cycles:
                return json_.read_u32(field, stated.maximum_cycles);
              case MeasurementMember::cycle_counts:
                return read_cycle_counts(field, m.cycle_counts);
            }
            return Status::success();
          });
      if (!ok.ok()) return ok;
      const std::string at = " (at byte " + std::to_string(json_.input_offset(start)) + ")";
      // Compared with the element before, so keys rise strictly across the array and none repeats.
      if (measurements.size() > 1 && !(measurements[measurements.size() - 2].key < m.key)) {
        return json_.fail("key not after the previous measurement's key: keys are in ascending order and unique" + at);
      }
      // The JSON summary has no key of its own; taking m's key lets the whole value be compared
      // with measure_partial's result.
      stated.key = m.key;
      const CalibrationMeasurement counted = measure_partial(m);
      // The message lists the values the counts give, so a stated summary can be corrected from
      // it.
      if (stated != counted) {
        return json_.fail("the summary does not match cycle_counts, which give samples " +
                          std::to_string(counted.samples) + ", minimum_cycles " +
                          std::to_string(counted.minimum_cycles) + ", median_cycles " +
                          std::to_string(counted.median_cycles) + ", p95_cycles " +
                          std::to_string(counted.p95_cycles) + ", maximum_cycles " +
                          std::to_string(counted.maximum_cycles) + at);
      }
      return Status::success();
    });
  }

  Status read_key(od::value& value, CalibrationKey& key) {
    od::object object;
    if (Status s = json_.open_object(value, object); !s.ok()) return s;
    return json_.read_members(object, kKeyMembers, all_members(kKeyMembers.size()),
                              [&](std::size_t member, od::value& field) {
      if (static_cast<KeyMember>(member) == KeyMember::kernel) {
        if (Status s = json_.read_string(field, key.kernel); !s.ok()) return s;
        // An empty kernel is refused here just as the byte form refuses it.
        if (key.kernel.empty()) return fail_at(field, "expected a kernel name, got an empty string");
        return Status::success();
      }
      od::object dimensions;
      if (Status s = json_.open_object(field, dimensions); !s.ok()) return s;
      // Members are walked one by one instead of through read_members because dimension names are
      // free-form.
      for (auto entry : dimensions) {
        od::field dimension;
        if (auto error = std::move(entry).get(dimension)) return json_.fail_json(error);
        std::string_view name;
        if (Status s = json_.member_name(dimension, name); !s.ok()) return s;
        std::string owned_name(name);
        // Pushed so a failure reading the value names the dimension; it is popped only after
        // success, since any failure ends the read.
        json_.path().push_member(owned_name);
        std::string text;
        if (Status s = json_.read_string(dimension.value(), text); !s.ok()) return s;
        // A repeated dimension name fails instead of silently keeping the first value.
        if (!key.dimensions.emplace(owned_name, std::move(text)).second) return json_.fail("repeated member");
        json_.path().pop();
      }
      return Status::success();
    });
  }

  Status read_cycle_counts(od::value& value, std::vector<CalibrationCycleCount>& counts) {
    std::uint64_t total = 0;
    Status ok = json_.read_elements(value, [&](od::value& element) {
      CalibrationCycleCount pair;
      std::size_t index = 0;
      // Each pair is a two-element array; index counts the elements read, so a third fails inside
      // and fewer than two fail after the loop.
      Status read = json_.read_elements(element, [&](od::value& number) {
        if (index == 0) {
          if (Status s = json_.read_u32(number, pair.cycles); !s.ok()) return s;
        } else if (index == 1) {
          if (Status s = json_.read_u64(number, pair.count); !s.ok()) return s;
          // A zero count is refused, matching the byte form's rule.
          if (pair.count == 0) return fail_at(number, "expected a count of at least 1, got 0");
        } else {
          return fail_at(number, "expected [cycles, count], got a third element");
        }
        ++index;
        return Status::success();
      });
      if (!read.ok()) return read;
      if (index != 2) return fail_at(element, "expected [cycles, count]");
      // Cycles must rise strictly, so no cycle value appears twice in one measurement.
      if (!counts.empty() && counts.back().cycles >= pair.cycles) {
        return fail_at(element, "cycles not above the previous pair's: pairs are in ascending order of cycles");
      }
      // The total of counts must fit in 64 bits, the same bound as the byte form and merging.
      if (pair.count > UINT64_MAX - total) return fail_at(element, std::string(kCountOverflowMessage));
      total += pair.count;
      counts.push_back(pair);
      return Status::success();
    });
    if (!ok.ok()) return ok;
    // An empty array passes the loop untouched, so it is refused here: every measurement has at
    // least one pair.
    if (counts.empty()) return fail_at(value, "expected at least one [cycles, count] pair");
    return Status::success();
  }

  StrictReader& json_;
};

// Adapter with the signature that parse_document and read_document_file call back with.
Status read_store_document(StrictReader& json, od::document& doc, CalibrationStore& store) {
  return StoreReader(json).read_store(doc, store);
}

// Texts are escaped as the profile writer escapes them, so every JSON korvel
// writes follows the same rules.
void append_text(std::string& out, std::string_view text) {
  out += '"';
  korvel_package::internal::append_escaped(out, text);
  out += '"';
}

}  // namespace

// Hashes the whole file with XXH3-128 in one-megabyte reads while counting its bytes, and returns
// path, size and a fingerprint in the form read_sources accepts.
Result<CalibrationSource> fingerprint_file(const std::string& path) {
  using R = Result<CalibrationSource>;
  if (path == "-") return R::failure("standard input cannot be a source of a store: its fingerprint needs a file");
  int fd = -1;
  do {
    // Retries when a signal interrupts the open; O_CLOEXEC keeps the descriptor out of child
    // processes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return R::failure(path + ": cannot open: " + std::strerror(errno));
  // The unique_ptr frees the hash state on every return, while the descriptor is closed by hand on
  // each path.
  const std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(), &XXH3_freeState);
  if (state == nullptr) {
    ::close(fd);
    return R::failure(path + ": not enough memory to fingerprint it");
  }
  XXH3_128bits_reset(state.get());
  std::vector<char> buffer(std::size_t{1} << 20);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved first because close may overwrite it.
      const int error = errno;
      ::close(fd);
      return R::failure(path + ": cannot read: " + std::strerror(error));
    }
    // A read of 0 bytes is end of file; an empty file still yields size 0 and the hash of no
    // input.
    if (got == 0) break;
    XXH3_128bits_update(state.get(), buffer.data(), static_cast<std::size_t>(got));
    size += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  XXH128_canonical_t canonical;
  // The canonical form fixes the digest's byte order, so the hex text is the same on every host.
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state.get()));
  std::string fingerprint(kFingerprintPrefix);
  constexpr char kHex[] = "0123456789abcdef";
  // Each byte gives two digits, high nibble first: 0x3f becomes "3f".
  for (const unsigned char byte : canonical.digest) {
    fingerprint += kHex[byte >> 4];
    fingerprint += kHex[byte & 15];
  }
  return R::success({path, size, std::move(fingerprint)});
}

// Writes the store with two-space indentation and members in the reader's order; each summary is
// derived from the cycle counts, so it always agrees with the check read_measurements makes, and
// profile_count is not written since the reader rebuilds it from the sources.
std::string calibration_store_json(const CalibrationStore& store) {
  std::string out = "{\n  \"format\": ";
  append_text(out, kStoreFormat);
  out += ",\n  \"format_version\": " + std::to_string(kStoreFormatVersion) + ",\n  \"target\": ";
  append_text(out, store.target);
  out += ",\n  \"build_id\": ";
  append_text(out, store.build_id);
  out += ",\n  \"clock_hz\": " + std::to_string(store.partial.clock_hz) + ",\n  \"sources\": [";
  for (std::size_t i = 0; i < store.sources.size(); ++i) {
    const CalibrationSource& source = store.sources[i];
    // Only the first element opens without a comma; an empty list closes as [] on the same line.
    out += i == 0 ? "\n    {\"file\": " : ",\n    {\"file\": ";
    append_text(out, source.file);
    out += ", \"size_bytes\": " + std::to_string(source.size_bytes) + ", \"fingerprint\": ";
    append_text(out, source.fingerprint);
    out += '}';
  }
  out += store.sources.empty() ? "],\n  \"measurements\": [" : "\n  ],\n  \"measurements\": [";
  for (std::size_t i = 0; i < store.partial.measurements.size(); ++i) {
    const PartialMeasurement& m = store.partial.measurements[i];
    const CalibrationMeasurement summary = measure_partial(m);
    out += i == 0 ? "\n    {\n      \"key\": {\"kernel\": " : ",\n    {\n      \"key\": {\"kernel\": ";
    append_text(out, m.key.kernel);
    out += ", \"dimensions\": {";
    bool first = true;
    // Dimensions come out in the map's ascending name order.
    for (const auto& [name, value] : m.key.dimensions) {
      if (!first) out += ", ";
      first = false;
      append_text(out, name);
      out += ": ";
      append_text(out, value);
    }
    out += "}},\n      \"samples\": " + std::to_string(summary.samples) +
           ", \"minimum_cycles\": " + std::to_string(summary.minimum_cycles) +
           ", \"median_cycles\": " + std::to_string(summary.median_cycles) +
           ", \"p95_cycles\": " + std::to_string(summary.p95_cycles) +
           ", \"maximum_cycles\": " + std::to_string(summary.maximum_cycles) + ",\n      \"cycle_counts\": [";
    for (std::size_t k = 0; k < m.cycle_counts.size(); ++k) {
      if (k > 0) out += ", ";
      out += '[';
      out += std::to_string(m.cycle_counts[k].cycles);
      out += ", ";
      out += std::to_string(m.cycle_counts[k].count);
      out += ']';
    }
    out += "]\n    }";
  }
  out += store.partial.measurements.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

// Parses text already in memory through the same reader read_calibration_store uses for a file.
Result<CalibrationStore> parse_calibration_store(std::string_view json, std::string_view source_name) {
  return korvel_package::internal::parse_document<CalibrationStore>(json, source_name, read_store_document);
}

Result<CalibrationStore> read_calibration_store(const std::string& path) {
  return korvel_package::internal::read_document_file<CalibrationStore>(path, "calibration store",
                                                                        read_store_document);
}

korvel_package::Status write_calibration_store(const CalibrationStore& store, const std::string& path) {
  const std::string text = calibration_store_json(store);
  // The text is built in full before the output file is opened; the callback only writes it.
  return internal::write_output_file(path, [&](std::FILE* file) {
    std::fwrite(text.data(), 1, text.size(), file);
    return Status::success();
  });
}

}  // namespace korvel_profile
