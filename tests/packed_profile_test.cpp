// Packed profiles: the round trip, recognition by content, and a table of
// damaged and hostile files, each refused with a message naming the file.
#include "korvel/package/packed_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "korvel/package/profile_file.h"
#include "korvel/package/synthetic_profile.h"
#include "package/internal/packed_reader.h"
#include "support/column_checks.h"
#include "support/packed_checks.h"
#include "support/temp_folder.h"

namespace {

using korvel_package::ProfileColumns;

// TempFolderTest supplies dir_ and write_file, and every test here writes its files into that
// folder.
class PackedProfile : public korvel_test::TempFolderTest {
 protected:
  // Generates 3 tiles × 4 supersteps from seed 5, then gives the first sample of tile 0 one
  // Receive activity, so the packed file has at least one activity to carry.
  ProfileColumns sample_profile() const {
    auto report = korvel_package::generate_profile({.tile_count = 3, .superstep_count = 4, .seed = 5});
    report.tiles[0].samples[0].step.exchange_activities = {{korvel_package::ProfileExchangeActivityKind::Receive, 3, 9}};
    return korvel_package::to_columns(report);
  }
  // Records a failed write as a non-fatal expectation and still returns the path, so any later
  // open reports its own error as well.
  std::string pack(const ProfileColumns& columns, const std::string& name) const {
    const std::string path = dir_ + "/" + name;
    const auto written = korvel_package::write_packed_profile(columns, path);
    EXPECT_TRUE(written.ok()) << written.error;
    return path;
  }
};

// JSON -> packed -> JSON -> packed: the same profile every time, and the same
// bytes from the first packed file on.
TEST_F(PackedProfile, RoundTripIsByteIdentical) {
  // Goes from records to JSON text, then to columns read back from disk, then to the first packed
  // file. Every later comparison is against these columns.
  const auto report = korvel_package::generate_profile({.tile_count = 4, .superstep_count = 6, .seed = 3});
  const std::string json = write_file("first.json", korvel_package::profile_to_json(report));
  const auto read = korvel_package::read_profile_columns(json);
  ASSERT_TRUE(read.ok()) << read.error;
  const std::string packed = pack(*read.value, "first.korvel");

  const auto opened = korvel_package::open_packed_profile(packed);
  ASSERT_TRUE(opened.ok()) << opened.error;
  // columns_violation returns an empty string when the opened columns break none of the checks in
  // support/column_checks.
  EXPECT_EQ(korvel_test::columns_violation(*opened.value), "");
  EXPECT_TRUE(korvel_package::same_profile(*opened.value, *read.value));

  // Recognised by its content, whatever its name, by every profile reader.
  const std::string renamed = write_file("looks-like.json", korvel_test::read_back(packed));
  const auto by_content = korvel_package::read_profile_file(renamed);
  ASSERT_TRUE(by_content.ok()) << by_content.error;
  // read_profile_file returns records, so it is compared with the original report and not with the
  // columns.
  EXPECT_EQ(*by_content.value, report);
  const auto in_memory = korvel_package::parse_profile_columns(korvel_test::read_back(packed), "bytes", {});
  ASSERT_TRUE(in_memory.ok()) << in_memory.error;
  EXPECT_TRUE(korvel_package::same_profile(*in_memory.value, *read.value));

  // The second round trip starts from the records read out of the packed file, so the second
  // packed file tests the whole JSON → packed → JSON → packed chain.
  const std::string second_json = write_file("second.json", korvel_package::profile_to_json(*by_content.value));
  const auto again = korvel_package::read_profile_columns(second_json);
  ASSERT_TRUE(again.ok()) << again.error;
  const std::string second = pack(*again.value, "second.korvel");
  EXPECT_EQ(korvel_test::read_back(second), korvel_test::read_back(packed));
}

TEST_F(PackedProfile, EmptyProfilesPackToo) {
  // Two edge cases: clock 7 with no tiles, and clock 7 with one tile (physical_tile 3) that has no
  // samples. Each must come back unchanged.
  for (const auto& report : {korvel_package::ProfileReport{7, {}}, korvel_package::ProfileReport{7, {{3, {}}}}}) {
    const auto columns = korvel_package::to_columns(report);
    const auto opened = korvel_package::open_packed_profile(pack(columns, "empty.korvel"));
    ASSERT_TRUE(opened.ok()) << opened.error;
    EXPECT_EQ(korvel_package::to_records(*opened.value), report);
    // A default ProfileColumns (offsets empty, no dictionary) packs as the empty profile.
    const auto from_default = korvel_package::open_packed_profile(pack(ProfileColumns{}, "default.korvel"));
    ASSERT_TRUE(from_default.ok()) << from_default.error;
    EXPECT_EQ(korvel_package::to_records(*from_default.value), korvel_package::ProfileReport{});
  }
}

// The packed write replaces a file of mode 0600 and must keep 0600 rather than take the umask's
// mode.
TEST_F(PackedProfile, WritingKeepsTheModeOfTheFileItReplacesAndLeavesNothingBehind) {
  const std::string path = write_file("kept.korvel", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  pack(sample_profile(), "kept.korvel");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A write into a folder that does not exist fails with the path first. The count then checks
  // that neither write left a temporary: only kept.korvel remains.
  const auto failed = korvel_package::write_packed_profile(sample_profile(), dir_ + "/missing/x.korvel");
  EXPECT_EQ(failed.error.rfind(dir_ + "/missing/x.korvel: cannot write: ", 0), 0u) << failed.error;
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);
}

// Reads eight bytes at `at` in host byte order; the caller keeps at + 8 within bytes. put_u64 and
// put_u32 write the same way.
std::uint64_t get_u64(const std::string& bytes, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}
void put_u64(std::string& bytes, std::size_t at, std::uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); }
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// Makes the header and table checksums right again after an edit, as a
// hostile writer would.
void reseal(std::string& bytes) {
  namespace in = korvel_package::internal;
  // The table checksum sits at byte 40 and covers every section entry after the header. It must be
  // written before the header checksum at 48, because bytes 40..47 lie inside the 48 bytes that
  // checksum covers.
  put_u64(bytes, 40, XXH3_64bits(bytes.data() + in::kPackedHeaderBytes, in::kPackedSectionCount * in::kPackedSectionEntryBytes));
  put_u64(bytes, 48, XXH3_64bits(bytes.data(), 48));
}
// Gives the byte offset of a section's table entry. Within an entry, the code here reads the
// section offset at +8, its length at +16 and its checksum at +24.
std::size_t entry(std::size_t section) {
  return korvel_package::internal::kPackedHeaderBytes + section * korvel_package::internal::kPackedSectionEntryBytes;
}
// Replaces section `section`'s bytes (same length) and its checksum.
void rewrite_section(std::string& bytes, std::size_t section, const std::function<void(char*, std::size_t)>& edit) {
  // Edits in place, so the length cannot change. The section checksum is recomputed, then reseal
  // updates the table and header checksums, so the check still left to fail is the one each case
  // targets.
  const std::uint64_t offset = get_u64(bytes, entry(section) + 8);
  const std::uint64_t length = get_u64(bytes, entry(section) + 16);
  edit(bytes.data() + offset, length);
  put_u64(bytes, entry(section) + 24, XXH3_64bits(bytes.data() + offset, length));
  reseal(bytes);
}

// Each case gives the damaged bytes and the text its error must contain. Cases that are not
// resealed must be caught by a checksum; resealed cases must be caught by the check that follows
// it.
TEST_F(PackedProfile, DamagedAndHostileFilesAreRefused) {
  const std::string good = korvel_test::read_back(pack(sample_profile(), "good.korvel"));
  const std::string json = korvel_package::profile_to_json(korvel_package::to_records(sample_profile()));
  const struct {
    const char* name;
    std::function<std::string()> bytes;
    std::string error;  // after "<path>: "
  } cases[] = {
      {"the magic alone", [&] { return good.substr(0, 8); }, "not a complete packed profile: 8 bytes"},
      {"cut in a section", [&] { return good.substr(0, good.size() / 2); }, "cut short or added to"},
      {"cut before the trailer", [&] { return good.substr(0, good.size() - 1); }, "cut short or added to"},
      {"bytes added", [&] { return good + "x"; }, "cut short or added to"},
      {"a bit flipped in the header", [&] { std::string b = good; b[24] ^= 4; return b; }, "header is damaged"},
      {"a bit flipped in the table", [&] { std::string b = good; b[entry(3) + 16] ^= 1; return b; },
       "section table is damaged"},
      {"a bit flipped in a section", [&] { std::string b = good; b[get_u64(good, entry(11) + 8)] ^= 1; return b; },
       "section \"kernel\" is damaged (its checksum does not match)"},
      {"a bit flipped in the trailer", [&] { std::string b = good; b[b.size() - 3] ^= 1; return b; },
       "last 16 bytes are damaged"},
      {"a future version",
       [&] { std::string b = good; put_u32(b, 8, 2); reseal(b); return b; }, "format version 2, newer than this"},
      {"big-endian", [&] { std::string b = good; put_u32(b, 12, 0x04030201); reseal(b); return b; }, "byte order"},
      {"a section past the end",
       [&] { std::string b = good; put_u64(b, entry(4) + 16, UINT64_MAX - 8); reseal(b); return b; },
       "section \"start_cycle\" lies outside the file"},
      {"a section over another",
       [&] { std::string b = good; put_u64(b, entry(5) + 8, get_u64(good, entry(4) + 8)); reseal(b); return b; },
       "section \"end_cycle\" lies outside the file or over another section"},
      {"a text id past the dictionary",
       [&] {
         // The first four bytes become 0x7F7F7F7F when read as a 32-bit id, which is far past any
         // dictionary this small profile has.
         std::string b = good;
         rewrite_section(b, 12, [](char* p, std::size_t) { std::memset(p, 0x7F, 4); });
         return b;
       },
       "a sample names a text past the dictionary"},
      {"a metadata offset past the entries",
       [&] {
         // Sets the last offset in section 13 to 0xFFFFFFFF, past the end of the entries it
         // indexes.
         std::string b = good;
         rewrite_section(b, 13, [](char* p, std::size_t n) { std::memset(p + n - 4, 0xFF, 4); });
         return b;
       },
       "metadata offsets do not describe the metadata"},
      {"a tile offset claiming more samples than there are",
       [&] {
         // The last tile offset becomes 0x7F7F7F7F7F7F7F7F, which claims far more samples than the
         // file holds.
         std::string b = good;
         rewrite_section(b, 3, [](char* p, std::size_t n) { std::memset(p + n - 8, 0x7F, 8); });
         return b;
       },
       "sample offsets do not describe the samples"},
      {"an unsorted dictionary",
       [&] {
         // Reversing the bytes of section 1 keeps its length and checksum valid but destroys the
         // ascending order the reader requires.
         std::string b = good;
         rewrite_section(b, 1, [](char* p, std::size_t n) { std::reverse(p, p + n); });
         return b;
       },
       "dictionary is not in ascending order"},
      {"a step kind past the four",
       [&] {
         // There are four step kinds, so 9 falls outside their range.
         std::string b = good;
         rewrite_section(b, 10, [](char* p, std::size_t) { p[0] = 9; });
         return b;
       },
       "step kind 9"},
      {"a JSON profile behind the magic's first bytes",
       [&] { return std::string(korvel_package::kPackedMagic.substr(0, 4)) + json; }, "byte 0x89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses the path bad.korvel and overwrites it, so each error must name that same
    // path.
    const std::string path = write_file("bad.korvel", c.bytes());
    std::vector<korvel_package::Result<ProfileColumns>> reads;
    reads.push_back(korvel_package::read_profile_columns(path));
    // read_profile_file returns records. Its failure is folded into a Result<ProfileColumns> so
    // all readers can share one check loop, and the second call exists only to fetch the error
    // text.
    reads.push_back(korvel_package::read_profile_file(path).ok() ? korvel_package::Result<ProfileColumns>::success({})
                                                                : korvel_package::Result<ProfileColumns>::failure(
                                                                      korvel_package::read_profile_file(path).error));
    // Only the profile readers see a JSON text behind the magic's first bytes.
    if (!std::string(c.name).starts_with("a JSON")) reads.push_back(korvel_package::open_packed_profile(path));
    // Every reader must refuse the file, begin its message with the path and ": ", and include the
    // case's text.
    for (const auto& read : reads) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error.rfind(path + ": ", 0), 0u) << read.error;
      EXPECT_NE(read.error.find(c.error), std::string::npos) << read.error;
    }
  }
}

// A profile of tens of megabytes: written in several stretches, and read by
// two threads sharing its sections.
const ProfileColumns& large_profile() {
  // Built once and shared by both large-file tests. The function-local static is initialised only
  // once, even if called from more than one thread.
  static const ProfileColumns columns =
      korvel_package::to_columns(korvel_package::generate_profile({.tile_count = 200, .superstep_count = 400, .seed = 9}));
  return columns;
}

// The packed bytes are the same whichever stream they go to: a regular file
// (written straight to its descriptor), one positioned after other bytes, one
// opened for appending, and a stream with no descriptor.
TEST_F(PackedProfile, EveryKindOfStreamGetsTheSameBytes) {
  const std::string path = pack(large_profile(), "large.korvel");
  const std::string bytes = korvel_test::read_back(path);
  // 20 << 20 is 20,971,520 bytes (20 MiB).
  ASSERT_GT(bytes.size(), std::size_t{20} << 20);  // past the stretches and the reader's second thread
  const auto opened = korvel_package::open_packed_profile(path);
  ASSERT_TRUE(opened.ok()) << opened.error;
  EXPECT_TRUE(korvel_package::same_profile(*opened.value, large_profile()));

  // Creates the target holding `before`, opens it with `mode` and writes the packed profile
  // through that stream. It then appends "after" to check that the stream's position ends just
  // past the packed bytes.
  const auto write_to = [&](const std::string& name, const char* mode, const std::string& before) {
    const std::string target = write_file(name, before);
    std::FILE* file = std::fopen(target.c_str(), mode);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return std::string();
    // "r+b" opens at offset 0 and would overwrite the prefix, so it seeks to the end first. "ab"
    // always writes at the end anyway.
    if (std::string(mode) == "r+b") std::fseek(file, 0, SEEK_END);
    const auto written = korvel_package::write_packed_profile(large_profile(), file, target);
    EXPECT_TRUE(written.ok()) << written.error;
    // What follows lands after the packed bytes, as from any writer.
    std::fputs("after", file);
    std::fclose(file);
    return korvel_test::read_back(target);
  };
  EXPECT_EQ(write_to("plain.korvel", "wb", ""), bytes + "after");
  EXPECT_EQ(write_to("positioned.korvel", "r+b", "a prefix of 23 bytes..."), "a prefix of 23 bytes..." + bytes + "after");
  EXPECT_EQ(write_to("appended.korvel", "ab", "before"), "before" + bytes + "after");

  char* buffer = nullptr;
  std::size_t length = 0;
  // open_memstream gives a FILE with no file descriptor, which forces the writer to go through
  // stdio.
  std::FILE* memory = ::open_memstream(&buffer, &length);
  ASSERT_NE(memory, nullptr);
  EXPECT_TRUE(korvel_package::write_packed_profile(large_profile(), memory, "memory").ok());
  // buffer and length are only brought up to date on fflush or fclose, so they are read after the
  // close and then freed with free.
  std::fclose(memory);
  EXPECT_EQ(std::string(buffer, length), bytes);
  std::free(buffer);
}

// Damage in any section of a large file is found, whichever thread reads it,
// and a file cut short is refused whether it is read from disk or from memory.
TEST_F(PackedProfile, DamageInALargeFileIsFoundWhereverItIs) {
  const std::string good = korvel_test::read_back(pack(large_profile(), "large.korvel"));
  // For each chosen section, flips bit 0x10 of its last byte (offset + length − 1). Each message
  // must name exactly that section.
  for (const std::size_t section : {std::size_t{4}, std::size_t{13}, std::size_t{15}, std::size_t{18}}) {
    const std::string name(korvel_package::internal::kPackedSections[section].name);
    SCOPED_TRACE(name);
    std::string bad = good;
    bad[get_u64(good, entry(section) + 8) + get_u64(good, entry(section) + 16) - 1] ^= 0x10;
    const std::string path = write_file("bad.korvel", bad);
    // Both the file reader and the in-memory reader must give the identical message.
    for (const auto& read : {korvel_package::open_packed_profile(path), korvel_package::parse_packed_profile(bad, path)}) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error, path + ": section \"" + name + "\" is damaged (its checksum does not match)");
    }
  }
  // Removing the last 4096 bytes must be caught as a length mismatch before any section is read.
  const std::string cut = write_file("cut.korvel", good.substr(0, good.size() - 4096));
  const auto read = korvel_package::open_packed_profile(cut);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error.find("cut short or added to"), std::string::npos) << read.error;
}

// Every input the packed reader's fuzzer keeps reads (or fails) as the
// fuzzer's own checks demand.
TEST(PackedProfileCorpus, FuzzCorpusKeepsTheReaderInvariants) {
  namespace fs = std::filesystem;
  std::size_t files = 0;
  // Only regular files in the corpus folder are checked. Each must yield an empty violation,
  // meaning it reads or fails as packed_file_violation requires.
  for (const auto& entry : fs::directory_iterator(fs::path(KORVEL_SOURCE_DIR) / "fuzz" / "corpus" / "fuzz_packed_reader")) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(korvel_test::packed_file_violation(korvel_test::read_back(entry.path().string())), "");
    ++files;
  }
  // Requires at least one corpus file, so a missing or empty folder fails instead of passing with
  // nothing checked.
  EXPECT_GT(files, 0u);
}

}  // namespace
