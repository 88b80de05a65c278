/*
 * Tests the profile reader and writer: parse_profile over text in memory, read_profile_file and
 * write_profile_file over paths (with "-" for the standard streams), and profile_to_json. It
 * checks that what the format allows loads exactly, that each rejection begins "<source>: <JSON
 * path>: ", and that written reports read back equal. The later tests drive internal pieces:
 * find_array_member locates the tiles array so tiles can be decoded one at a time,
 * decode_plain_tile tries a fast read before the strict decoder, and read_profile_file_windowed
 * reads a file through a small window as it arrives. expect_same_as_whole_document_read is the
 * shared yardstick: the tile-by-tile read, a three-thread read and windowed reads must all give
 * parse_profile_whole_document's report or message exactly.
 */
#include "korvel/package/profile_file.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "package/internal/plain_tile.h"
#include "package/internal/profile_decoder.h"
#include "package/internal/strict_json.h"
#include "support/temp_folder.h"
#include "korvel/package/synthetic_profile.h"

namespace {

using korvel_package::CycleSample;
using korvel_package::ProfileExchangeActivityKind;
using korvel_package::ProfileReport;
using korvel_package::ProfileStepKind;
using korvel_package::TileProfile;

// The base class supplies dir_, a temporary folder, and write_file, which the tests use to put
// documents on disk and to name paths that do not exist.
class ProfileFileTest : public korvel_test::TempFolderTest {
 protected:
  // Reads a written file back whole, so its bytes can be compared with profile_to_json's text.
  static std::string read_back(const std::string& path) { return korvel_test::read_back(path); }
};

// One sample around `step_members`, the members of its step object.
std::string doc_with_step(const std::string& step_members) {
  // clock_hz 1 and one tile holding one sample (start 1, end 2) whose step object holds exactly
  // `step_members`; an empty argument leaves the step without the required kind.
  return R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":{)" +
         step_members + "}}]}]}";
}

// Readable layout with line breaks and spaces; the step leaves out local_index, epoch, operation,
// exchange_activities and exchange_event_cycles, which must read as defaults.
constexpr const char* kHeaderExample = R"({"version": 1, "clock_hz": 1850000000, "tiles": [
  {"physical_tile": 0, "samples": [
    {"start_cycle": 100, "end_cycle": 130,
     "step": {"kind": "compute", "kernel": "gemm", "phase": 3,
              "metadata": [{"name": "block", "value": "3"}]}}]}]})";

// Read from a file on disk, so the file path and the defaults are covered by one test; a
// successful read leaves the error empty.
TEST_F(ProfileFileTest, ReadsTheHeaderExampleWithDefaults) {
  const std::string path = write_file("run.json", kHeaderExample);
  auto loaded = korvel_package::read_profile_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error;

  CycleSample sample;
  sample.start_cycle = 100;
  sample.end_cycle = 130;
  sample.step.kind = ProfileStepKind::Compute;
  sample.step.kernel = "gemm";
  sample.step.phase = 3;
  sample.step.metadata = {{"block", "3"}};
  // Equality over the whole record catches a wrong default as well as an extra tile or sample.
  const ProfileReport expected{1'850'000'000, {TileProfile{0, {sample}}}};
  EXPECT_EQ(*loaded.value, expected);
  EXPECT_TRUE(loaded.error.empty());
}

TEST(ProfileFileParse, AcceptsWhatTheFormatAllows) {
  struct Case {
    const char* label;
    std::string json;
    ProfileReport expected;
  } cases[] = {
      {"no tiles, no version", R"({"clock_hz":0,"tiles":[]})", {0, {}}},
      {"tile without samples", R"({"tiles":[{"samples":[],"physical_tile":9}],"clock_hz":5})", {5, {{9, {}}}}},
      {"members in any order, JSON whitespace",
       "{\"tiles\" :\t[ ]\r\n, \"version\" : 1 ,\"clock_hz\":\n7 }\n\n", {7, {}}},
      {"escaped member name", R"({"clock\u005fhz":3,"tiles":[]})", {3, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The name is used only as the source in messages.
    auto loaded = korvel_package::parse_profile(c.json, "run.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(*loaded.value, c.expected);
  }
}

// All step members, out of record order, with every kind of escape in the strings.
TEST(ProfileFileParse, ReadsEveryStepMemberAndUnescapesStrings) {
  const std::string json = doc_with_step(
      R"("local_index":4,"phase":5,"epoch":6,"operation":"a\"b\\c\n\u00e9\ud83d\ude00","kind":"exchange",)"
      R"("kernel":"k\u0000z","metadata":[{"name":"n1","value":""},{"value":"v2","name":"n2"}],)"
      R"("exchange_activities":[{"kind":"send","start_cycle":7,"end_cycle":8},)"
      R"({"end_cycle":10,"start_cycle":9,"kind":"receive"}],"exchange_event_cycles":11)");
  auto loaded = korvel_package::parse_profile(json, "run.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  const auto& step = loaded.value->tiles.at(0).samples.at(0).step;
  EXPECT_EQ(step.local_index, 4u);
  EXPECT_EQ(step.phase, 5u);
  EXPECT_EQ(step.epoch, 6u);
  EXPECT_EQ(step.operation, "a\"b\\c\n\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(step.kind, ProfileStepKind::Exchange);
  // The escaped NUL is kept, so the expected value is built with an explicit length of 3.
  EXPECT_EQ(step.kernel, std::string("k\0z", 3));
  ASSERT_EQ(step.metadata.size(), 2u);
  EXPECT_EQ(step.metadata[0].name, "n1");
  EXPECT_EQ(step.metadata[0].value, "");
  EXPECT_EQ(step.metadata[1].name, "n2");
  EXPECT_EQ(step.metadata[1].value, "v2");
  ASSERT_EQ(step.exchange_activities.size(), 2u);
  // Document order of activities is kept, whatever order their own members come in.
  EXPECT_EQ(step.exchange_activities[0],
            (korvel_package::ProfileExchangeActivity{ProfileExchangeActivityKind::Send, 7, 8}));
  EXPECT_EQ(step.exchange_activities[1],
            (korvel_package::ProfileExchangeActivity{ProfileExchangeActivityKind::Receive, 9, 10}));
  EXPECT_EQ(step.exchange_event_cycles, 11u);
}

// Every field at its maximum (64-bit clock, 32-bit the rest); end_cycle 0 under start_cycle
// UINT32_MAX still loads, since the two are not ordered.
TEST(ProfileFileParse, BoundaryNumbersLoadExactly) {
  const std::string json =
      R"({"clock_hz":18446744073709551615,"tiles":[{"physical_tile":4294967295,"samples":[)"
      R"({"start_cycle":4294967295,"end_cycle":0,"step":{"kind":"idle","local_index":4294967295,)"
      R"("phase":4294967295,"epoch":4294967295,"exchange_event_cycles":4294967295,)"
      R"("exchange_activities":[{"kind":"send","start_cycle":4294967295,"end_cycle":4294967295}]}}]}]})";
  auto loaded = korvel_package::parse_profile(json, "run.json");
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  const ProfileReport& report = *loaded.value;
  EXPECT_EQ(report.clock_hz, UINT64_MAX);
  EXPECT_EQ(report.tiles[0].physical_tile, UINT32_MAX);
  const CycleSample& sample = report.tiles[0].samples[0];
  EXPECT_EQ(sample.start_cycle, UINT32_MAX);
  EXPECT_EQ(sample.end_cycle, 0u);
  EXPECT_EQ(sample.step.kind, ProfileStepKind::Idle);
  EXPECT_EQ(sample.step.local_index, UINT32_MAX);
  EXPECT_EQ(sample.step.phase, UINT32_MAX);
  EXPECT_EQ(sample.step.epoch, UINT32_MAX);
  EXPECT_EQ(sample.step.exchange_event_cycles, UINT32_MAX);
  EXPECT_EQ(sample.step.exchange_activities[0].start_cycle, UINT32_MAX);
  EXPECT_EQ(sample.step.exchange_activities[0].end_cycle, UINT32_MAX);
}

// Every bad document fails as a whole with "<file>: <path>: <what>".
TEST_F(ProfileFileTest, RejectsBadDocumentsNamingFileAndPath) {
  // Paths join member names with dots and array positions in brackets.
  const std::string sample_path = "tiles[0].samples[0]";
  const std::string step_path = sample_path + ".step";
  struct Case {
    std::string json;
    std::string path;
    std::string what;  // a fragment of the message after the path
  } cases[] = {
      // Not JSON, or not the whole of it.
      {"   \n", "$", "empty document"},
      {R"({"clock_hz":1,"tiles":[)", "$", "the top-level object is not closed"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]})", "tiles[1]", "invalid JSON"},
      {R"({"clock_hz":1,"tiles":[],"x":"abc)", "$", "string is not closed"},
      {R"({"clock_hz":1 "tiles":[]})", "$", "invalid JSON"},
      {R"({"clock_hz":1,"tiles":[],})", "$", "invalid JSON"},
      {R"({"clock_hz":1,"tiles":[]} x)", "$", "unexpected content after the top-level object (at byte 25)"},
      {R"({"clock_hz":1,"tiles":[]}})", "$", "unexpected content after the top-level object (at byte 25)"},
      {R"({"clock_hz":1,"tiles":[]} {})", "$", "unexpected content after the top-level object"},
      {R"([{"clock_hz":1,"tiles":[]}])", "$", "expected an object, got an array (at byte 0)"},
      {R"( "profile")", "$", R"(expected an object, got "profile" (at byte 1))"},
      {R"({"clock_hz":tru,"tiles":[]})", "clock_hz", "expected an unsigned 64-bit integer, got tru"},
      // Unknown members at every level.
      {R"({"clock_hz":1,"tiles":[],"clock":1})", "clock", R"(unknown member, expected one of "version", "clock_hz", "tiles")"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[],"name":""}]})", "tiles[0].name", "unknown member"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle"},"cycles":3}]}]})",
       sample_path + ".cycles", "unknown member"},
      {doc_with_step(R"("kind":"idle","kernal":"k")"), step_path + ".kernal", "unknown member"},
      {doc_with_step(R"("kind":"idle","metadata":[{"name":"a","value":"b","note":"c"}])"),
       step_path + ".metadata[0].note", "unknown member"},
      {doc_with_step(R"("kind":"idle","exchange_activities":[{"kind":"send","start_cycle":1,"end_cycle":2,"tile":3}])"),
       step_path + ".exchange_activities[0].tile", "unknown member"},
      {R"({"clock_hz":1,"tiles":[],"a.b\"":1})", R"(["a.b\""])", "unknown member"},
      // Repeated and missing members.
      {R"({"clock_hz":1,"tiles":[],"clock_hz":1})", "clock_hz", "repeated member"},
      {doc_with_step(R"("kind":"idle","phase":1,"phase":1)"), step_path + ".phase", "repeated member"},
      {R"({"tiles":[]})", "clock_hz", "required member is missing"},
      {R"({"clock_hz":1})", "tiles", "required member is missing"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0}]})", "tiles[0].samples", "required member is missing"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"start_cycle":1,"step":{"kind":"idle"}}]}]})",
       sample_path + ".end_cycle", "required member is missing"},
      {doc_with_step(R"("phase":1)"), step_path + ".kind", "required member is missing"},
      {doc_with_step(R"("kind":"idle","metadata":[{"name":"a"}])"), step_path + ".metadata[0].value", "required member is missing"},
      {doc_with_step(R"("kind":"idle","exchange_activities":[{"kind":"send","start_cycle":1}])"),
       step_path + ".exchange_activities[0].end_cycle", "required member is missing"},
      // Wrong types, null included.
      {R"({"clock_hz":null,"tiles":[]})", "clock_hz", "expected an unsigned 64-bit integer, got null"},
      {R"({"clock_hz":1,"tiles":null})", "tiles", "expected an array, got null"},
      {R"({"clock_hz":1,"tiles":[7]})", "tiles[0]", "expected an object, got 7"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":"0","samples":[]}]})", "tiles[0].physical_tile",
       R"(expected an unsigned 32-bit integer, got "0")"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":{}}]})", "tiles[0].samples", "expected an array, got an object"},
      {doc_with_step(R"("kind":"idle","operation":null)"), step_path + ".operation", "expected a string, got null"},
      {doc_with_step(R"("kind":"idle","kernel":false)"), step_path + ".kernel", "expected a string, got false"},
      {doc_with_step(R"("kind":1)"), step_path + ".kind", "expected a string, got 1"},
      {doc_with_step(R"("kind":"idle","metadata":{})"), step_path + ".metadata", "expected an array, got an object"},
      {doc_with_step(R"("kind":"idle","metadata":[{"name":"a","value":3}])"), step_path + ".metadata[0].value",
       "expected a string, got 3"},
      {doc_with_step(R"("kind":"idle","metadata":[["a","b"]])"), step_path + ".metadata[0]", "expected an object, got an array"},
      // Numbers that are not unsigned integers in range.
      {R"({"clock_hz":-1,"tiles":[]})", "clock_hz", "got -1"},
      {R"({"clock_hz":-0,"tiles":[]})", "clock_hz", "got -0"},
      {R"({"clock_hz":1.0,"tiles":[]})", "clock_hz", "got 1.0"},
      {R"({"clock_hz":1e3,"tiles":[]})", "clock_hz", "got 1e3"},
      {R"({"clock_hz":1E3,"tiles":[]})", "clock_hz", "got 1E3"},
      {R"({"clock_hz":01,"tiles":[]})", "clock_hz", "got 01"},
      {R"({"clock_hz":18446744073709551616,"tiles":[]})", "clock_hz",
       "out of range: expected an unsigned 64-bit integer (at most 18446744073709551615), got 18446744073709551616"},
      {R"({"clock_hz":123456789012345678901234567890,"tiles":[]})", "clock_hz", "out of range"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":4294967296,"samples":[]}]})", "tiles[0].physical_tile",
       "out of range: expected an unsigned 32-bit integer (at most 4294967295), got 4294967296"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"start_cycle":4294967296,"end_cycle":0,"step":{"kind":"idle"}}]}]})",
       sample_path + ".start_cycle", "out of range"},
      {R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[{"start_cycle":0,"end_cycle":4294967296,"step":{"kind":"idle"}}]}]})",
       sample_path + ".end_cycle", "out of range"},
      {doc_with_step(R"("kind":"idle","local_index":4294967296)"), step_path + ".local_index", "out of range"},
      {doc_with_step(R"("kind":"idle","phase":4294967296)"), step_path + ".phase", "out of range"},
      {doc_with_step(R"("kind":"idle","epoch":4294967296)"), step_path + ".epoch", "out of range"},
      {doc_with_step(R"("kind":"idle","exchange_event_cycles":4294967296)"), step_path + ".exchange_event_cycles",
       "out of range"},
      {doc_with_step(R"("kind":"idle","exchange_activities":[{"kind":"send","start_cycle":4294967296,"end_cycle":0}])"),
       step_path + ".exchange_activities[0].start_cycle", "out of range"},
      {doc_with_step(R"("kind":"idle","exchange_activities":[{"kind":"send","start_cycle":0,"end_cycle":4294967296}])"),
       step_path + ".exchange_activities[0].end_cycle", "out of range"},
      // Version and enumeration words.
      {R"({"version":2,"clock_hz":1,"tiles":[]})", "version", "unsupported version 2, expected 1"},
      {R"({"version":"1","clock_hz":1,"tiles":[]})", "version", R"(expected the integer 1, got "1")"},
      {R"({"version":1.0,"clock_hz":1,"tiles":[]})", "version", "expected the integer 1, got 1.0"},
      {doc_with_step(R"("kind":"comptue")"), step_path + ".kind",
       R"(expected one of "exchange", "compute", "synchronization", "idle", got "comptue")"},
      {doc_with_step(R"("kind":"Compute")"), step_path + ".kind", R"(got "Compute")"},
      {doc_with_step(R"("kind":"idle","exchange_activities":[{"kind":"sent","start_cycle":0,"end_cycle":0}])"),
       step_path + ".exchange_activities[0].kind", R"(expected "send" or "receive", got "sent")"},
      // Bytes that are not valid text.
      {doc_with_step("\"kind\":\"idle\",\"operation\":\"a\xFF\""), step_path + ".operation",
       "invalid UTF-8 in string (byte 0xFF"},
      {doc_with_step("\"kind\":\"idle\",\"kernel\":\"\xED\xA0\x80\""), step_path + ".kernel", "invalid UTF-8"},
      {doc_with_step("\"kind\":\"idle\",\"kernel\":\"\xC0\xAF\""), step_path + ".kernel", "invalid UTF-8"},
      {doc_with_step("\"kind\":\"idle\",\"metadata\":[{\"name\":\"\xF4\x90\x80\x80\",\"value\":\"\"}]"),
       step_path + ".metadata[0].name", "invalid UTF-8"},
      {doc_with_step("\"kind\":\"idle\",\"k\xFF\":1"), step_path, "invalid UTF-8"},
      {doc_with_step("\"kind\":\"idle\",\"phase\":1\xFF"), step_path + ".phase", "invalid UTF-8"},
      {doc_with_step("\"kind\":\"idle\",\"operation\":\"a\x01z\""), step_path + ".operation",
       "unescaped control character U+0001 in string"},
      {doc_with_step(R"("kind":"idle","kernel":"\q")"), step_path + ".kernel", "invalid escape sequence"},
      {doc_with_step(R"("kind":"idle","kernel":"\ud800")"), step_path + ".kernel", "invalid escape sequence"},
      // The first fault in document order wins.
      {doc_with_step("\"kind\":\"idle\",\"phase\":-1,\"operation\":\"\xFF\""), step_path + ".phase", "got -1"},
  };
  // Each case is parsed from memory under "run.json", then written to bad.json and read from disk;
  // both must fail with the same message but for the source name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string expected_start = c.path + ": ";
    auto parsed = korvel_package::parse_profile(c.json, "run.json");
    EXPECT_FALSE(parsed.ok());
    // rfind at position 0 is a prefix test: the message must start with the source, then the path.
    EXPECT_EQ(parsed.error.rfind("run.json: " + expected_start, 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.what), std::string::npos) << parsed.error;

    const std::string path = write_file("bad.json", c.json);
    auto loaded = korvel_package::read_profile_file(path);
    EXPECT_FALSE(loaded.value.has_value());
    // The tail after "run.json" must follow the file's own path unchanged, so the file read adds
    // nothing but the name.
    EXPECT_EQ(loaded.error, path + parsed.error.substr(std::string("run.json").size()));
  }
}

// Cutting a valid document anywhere, or breaking any one byte of it, never
// crashes the reader: it fails with a message naming the source, or (for a
// harmless change) loads.
TEST(ProfileFileParse, DamagedDocumentsFailCleanly) {
  // Quotes, a two-byte character, a newline in metadata and one activity give the written text
  // escapes, multi-byte text and nested arrays.
  CycleSample sample;
  sample.step.operation = "op \"1\" \xC3\xA9";
  sample.step.metadata = {{"a", "b\n"}};
  sample.step.exchange_activities = {{ProfileExchangeActivityKind::Receive, 1, 2}};
  // Tile 0 holds the sample twice; tile 1 is empty.
  const std::string json = korvel_package::profile_to_json({9, {{0, {sample, sample}}, {1, {}}}});
  // Each prefix stops before the final "}\n", so none is a complete document and each must fail
  // with a message beginning "cut.json: ".
  for (std::size_t cut = 0; cut + 1 < json.size(); ++cut) {  // the last byte is a newline
    SCOPED_TRACE(json.substr(0, cut));
    // The view keeps the bytes past the cut in memory behind the prefix; only the given length may
    // be read.
    auto parsed = korvel_package::parse_profile(std::string_view(json).substr(0, cut), "cut.json");
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error.rfind("cut.json: ", 0), 0u) << parsed.error;
  }
  // Structural characters, number characters, a space, a letter, NUL, and 0x80 and 0xFF, which no
  // valid UTF-8 sequence starts with.
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':',
                               '-',  '.', 'e',  '0', '9', ' ', 'x', '\x80', '\xFF'};
  // Either a load or a message naming the source passes, so this checks clean failure rather than
  // the verdict; replacements equal to the byte already there simply load.
  for (std::size_t at = 0; at < json.size(); ++at) {
    for (char replacement : replacements) {
      std::string damaged = json;
      damaged[at] = replacement;
      auto parsed = korvel_package::parse_profile(damaged, "damaged.json");
      EXPECT_TRUE(parsed.ok() || parsed.error.rfind("damaged.json: ", 0) == 0) << parsed.error;
    }
  }
}

TEST(ProfileFileParse, DeepNestingFailsWithoutOverflowingTheStack) {
  // 200,000 nested arrays, far more levels than one stack frame each could hold.
  const std::string deep(200'000, '[');
  struct Case {
    std::string json;
    // Only the start of each message is fixed: depth must not change which path or reason is
    // reported.
    std::string prefix;
  } cases[] = {
      {deep, "run.json: $: "},
      {R"({"clock_hz":1,"tiles":)" + deep, "run.json: $: "},
      {R"({"clock_hz":1,"tiles":)" + deep + std::string(200'000, ']') + "}", "run.json: tiles[0]: expected an object"},
      {R"({"clock_hz":1,"tiles":[],"x":)" + deep + std::string(200'000, ']') + "}", "run.json: x: unknown member"},
      {doc_with_step(R"("kind":"idle","metadata":[)" + deep + std::string(200'001, ']')),
       "run.json: tiles[0].samples[0].step.metadata[0]: expected an object, got an array"},
  };
  // Compared as a prefix, leaving the rest of the message free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto parsed = korvel_package::parse_profile(c.json, "run.json");
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error.rfind(c.prefix, 0), 0u) << parsed.error;
  }
}

// File-level failures come before any JSON is read, so their messages carry no JSON path, only the
// file and the reason.
TEST_F(ProfileFileTest, FileLevelFailuresNameTheFile) {
  // A zero-byte file is refused as a file, unlike parse_profile(""), which reaches the parser and
  // reports at $.
  const std::string empty = write_file("empty.json", "");
  const std::string missing = dir_ + "/missing.json";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {empty, empty + ": the file is empty, expected a JSON profile"},
      {missing, missing + ": cannot open: No such file or directory"},
      {dir_, dir_ + ": is a directory, expected a profile file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto loaded = korvel_package::read_profile_file(c.path);
    // Each of the three must fail with exactly the given text, including the system's reason for
    // the missing file.
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error, c.error);
  }
  // Memory has no file to be empty, so the empty case gets the document message with the $ path.
  EXPECT_EQ(korvel_package::parse_profile("", "memory").error, "memory: $: empty document, expected a JSON object");
}

// Redirects standard input (or output) to `path` for the lifetime of the guard.
class Redirect {
 public:
  // saved_ holds a duplicate of the original descriptor so the destructor can put it back.
  Redirect(int fd, const std::string& path, int flags) : fd_(fd), saved_(::dup(fd)) {
    // The 0600 mode only matters with O_CREAT. After dup2, `fd` refers to the file, so the
    // descriptor from open is closed at once.
    const int file = ::open(path.c_str(), flags, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  // Restores the original stream on `fd` and closes the saved duplicate, so nothing stays
  // redirected past the guard's scope.
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  // The standard descriptor being redirected, STDIN_FILENO or STDOUT_FILENO here.
  int fd_;
  // Duplicate of what fd_ referred to before the redirect.
  int saved_;
};

// "-" means standard output to write_profile_file and standard input to read_profile_file;
// messages from standard input name it "<stdin>".
TEST_F(ProfileFileTest, DashReadsStandardInputAndWritesStandardOutput) {
  const ProfileReport report = korvel_package::generate_profile({.tile_count = 2, .superstep_count = 3});
  const std::string out_path = dir_ + "/stdout.json";
  {
    // Flush first, so output stdio buffered earlier is not written into the file.
    std::fflush(stdout);
    Redirect to_file(STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(korvel_package::write_profile_file(report, "-").ok());
    // Flush again before the guard ends, so whatever the writer left in stdio's buffer lands in
    // the file rather than on the restored stream.
    std::fflush(stdout);
  }
  // Standard output must receive exactly profile_to_json's text.
  EXPECT_EQ(read_back(out_path), korvel_package::profile_to_json(report));
  {
    Redirect from_file(STDIN_FILENO, out_path, O_RDONLY);
    auto loaded = korvel_package::read_profile_file("-");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(*loaded.value, report);
  }
  // from_bad stays in place to the end of the test; its destructor restores standard input.
  const std::string bad = write_file("bad.json", R"({"clock_hz":1})");
  Redirect from_bad(STDIN_FILENO, bad, O_RDONLY);
  EXPECT_EQ(korvel_package::read_profile_file("-").error, "<stdin>: tiles: required member is missing");
}

// The expected text fixes the writer's layout, member order and which defaults are left out.
TEST(ProfileFileWrite, WritesMembersInRecordOrderLeavingOutDefaults) {
  CycleSample sample;
  sample.start_cycle = 100;
  sample.end_cycle = 130;
  sample.step.kind = ProfileStepKind::Compute;
  sample.step.metadata = {{"block", "3"}};
  sample.step.exchange_activities = {{ProfileExchangeActivityKind::Receive, 1, 2}};
  CycleSample full;
  // Aggregate order is local_index, phase, epoch, operation, kind, kernel, metadata,
  // exchange_activities, exchange_event_cycles, the same order the expected text writes them in.
  full.step = {1, 2, 3, "op", ProfileStepKind::Synchronization, "k", {}, {}, 4};
  // Tile 0 holds the short sample, a default sample and the full one; tile 7 has no samples.
  const ProfileReport report{1'850'000'000, {{0, {sample, CycleSample{}, full}}, {7, {}}}};
  // A line break follows the opening bracket of tiles and of samples and each element. step comes
  // before start_cycle and end_cycle. Defaults are left out except kind, start_cycle, end_cycle,
  // physical_tile and samples, so a default sample still writes "kind":"exchange" and cycles 0.
  EXPECT_EQ(korvel_package::profile_to_json(report),
            "{\"version\":1,\"clock_hz\":1850000000,\"tiles\":[\n"
            "{\"physical_tile\":0,\"samples\":[\n"
            "{\"step\":{\"kind\":\"compute\",\"metadata\":[{\"name\":\"block\",\"value\":\"3\"}],"
            "\"exchange_activities\":[{\"kind\":\"receive\",\"start_cycle\":1,\"end_cycle\":2}]},"
            "\"start_cycle\":100,\"end_cycle\":130},\n"
            "{\"step\":{\"kind\":\"exchange\"},\"start_cycle\":0,\"end_cycle\":0},\n"
            "{\"step\":{\"local_index\":1,\"phase\":2,\"epoch\":3,\"operation\":\"op\",\"kind\":\"synchronization\","
            "\"kernel\":\"k\",\"exchange_event_cycles\":4},\"start_cycle\":0,\"end_cycle\":0}\n"
            "]},\n"
            "{\"physical_tile\":7,\"samples\":[]}\n"
            "]}\n");
  // A default report keeps version, clock_hz 0 and an empty tiles array on one line.
  EXPECT_EQ(korvel_package::profile_to_json(ProfileReport{}), "{\"version\":1,\"clock_hz\":0,\"tiles\":[]}\n");
}

TEST(ProfileFileWrite, EscapesTextsAndReplacesInvalidUtf8) {
  struct Case {
    std::string text;
    std::string written;  // between the quotes
  } cases[] = {
      {"plain", "plain"},
      {"q\"b\\s/", "q\\\"b\\\\s/"},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {std::string("\0\x01\x1f\x7f", 4), "\\u0000\\u0001\\u001f\x7f"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"a\xFFz\xC3", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    CycleSample sample;
    sample.step.operation = c.text;
    // One tile 0 with one sample whose only set member is the operation.
    const std::string json = korvel_package::profile_to_json({0, {{0, {sample}}}});
    // operation is followed by kind in record order, so the trailing `","` pins where the written
    // string ends.
    EXPECT_NE(json.find("\"operation\":\"" + c.written + "\","), std::string::npos) << json;
    // The strict reader must accept every form the writer produces.
    auto loaded = korvel_package::parse_profile(json, "written");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
  }
}

// Texts and numbers at their edges: five texts rotated through operation, kernel and metadata, and
// cycles at both ends of the 32-bit range.
ProfileReport odd_strings_report() {
  std::string every_control;
  // Every byte below 0x20, NUL first, in one string.
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "",
      every_control,
      "\"quoted\" \\back\\slash\\ \\u0041 /",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \x7F",
      std::string(1'200'000, 'x') + "\n" + "end",  // longer than the writer's buffer
  };
  // clock_hz at the 64-bit maximum, physical_tile at the 32-bit maximum.
  ProfileReport report{UINT64_MAX, {}};
  TileProfile tile{UINT32_MAX, {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    CycleSample sample;
    sample.step.operation = texts[i];
    // Offset indices give each sample a different mix: sample 0 has operation "", kernel
    // every_control, and metadata value the quoted text (index 2).
    sample.step.kernel = texts[(i + 1) % texts.size()];
    // i % 4 runs through the enumerator values 0 to 3 in turn.
    sample.step.kind = static_cast<ProfileStepKind>(i % 4);
    // Two entries share a name, the second with an empty value, so repeated metadata names must
    // survive a round trip.
    sample.step.metadata = {{texts[i], texts[(i + 2) % texts.size()]}, {texts[i], ""}};
    // start_cycle counts down from UINT32_MAX while end_cycle counts up from 0.
    sample.start_cycle = UINT32_MAX - static_cast<std::uint32_t>(i);
    sample.end_cycle = static_cast<std::uint32_t>(i);
    tile.samples.push_back(sample);
  }
  // The same tile twice with a default tile between, so physical_tile repeats and an empty tile
  // sits in the middle.
  report.tiles = {tile, TileProfile{}, tile};
  return report;
}

// Each report is written to disk, its bytes compared, then read back with a progress callback.
TEST_F(ProfileFileTest, WrittenFilesReadBackEqual) {
  struct Case {
    const char* label;
    ProfileReport report;
  } cases[] = {
      {"empty", ProfileReport{}},
      {"one tile, one superstep", korvel_package::generate_profile({.tile_count = 1, .superstep_count = 1, .seed = 7})},
      {"small", korvel_package::generate_profile({.tile_count = 5, .superstep_count = 12, .seed = 3})},
      {"wider, epochs advance",
       korvel_package::generate_profile(
           {.tile_count = 40, .superstep_count = 60, .seed = 11, .supersteps_per_epoch = 7})},
      {"odd strings", odd_strings_report()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ + "/round_trip.json";
    // write_profile_file over the same path each time; each pass checks the file it just wrote.
    ASSERT_TRUE(korvel_package::write_profile_file(c.report, path).ok());
    const std::string text = korvel_package::profile_to_json(c.report);
    // The file must hold exactly the in-memory serialization.
    EXPECT_EQ(read_back(path), text);

    std::vector<std::pair<std::size_t, std::size_t>> progress;
    auto loaded = korvel_package::read_profile_file(
        path, [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(*loaded.value, c.report);
    ASSERT_FALSE(progress.empty());
    // The last call has done equal to total, both the file's full size.
    EXPECT_EQ(progress.back(), std::make_pair(text.size(), text.size()));
  }
}

// Each write failure names the path followed by the system's reason.
TEST_F(ProfileFileTest, WriteFailuresNameTheFile) {
  const ProfileReport report = korvel_package::generate_profile({.tile_count = 2, .superstep_count = 2});
  const std::string no_dir = dir_ + "/no/such/dir.json";
  EXPECT_EQ(korvel_package::write_profile_file(report, no_dir).error,
            no_dir + ": cannot open for writing: No such file or directory");
  // Writing to a directory fails at open.
  EXPECT_EQ(korvel_package::write_profile_file(report, dir_).error, dir_ + ": cannot open for writing: Is a directory");
  // /dev/full opens but fails every write for lack of space, so the failure comes from writing,
  // not opening; skipped where it cannot be opened for writing.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(korvel_package::write_profile_file(report, "/dev/full").error,
              "/dev/full: cannot write: No space left on device");
  }
}

// ---------------------------------------------------------------------------
// Large documents are read tile by tile; the results and messages must be
// those of reading the whole document at once.

using korvel_package::internal::ArrayMemberExtents;

// Runs the split on a copy that carries the padding the scan reads into.
bool split_tiles(const std::string& json, ArrayMemberExtents& out) {
  // copy_to_buffer can refuse; then the split is reported as not taken.
  korvel_package::internal::PaddedBuffer buffer;
  if (!korvel_package::internal::copy_to_buffer(json, buffer)) return false;
  // The view covers buffer.size bytes of the copy; the padding past them is for the scan to read
  // into.
  return korvel_package::internal::find_array_member({buffer.data(), buffer.size}, "tiles", out);
}

// Each split must place open and close on the tiles array's brackets and give every element as
// [begin, end) offsets with no surrounding whitespace.
TEST(ProfileFileSplit, FindsTheTilesOfPlainDocuments) {
  struct Case {
    std::string json;
    std::vector<std::string> tiles;
  } cases[] = {
      {R"({"clock_hz":1,"tiles":[]})", {}},
      {"{ \"tiles\" :\t[ {\"a\":1} ,\r\n{\"b\":[2,{}]} ] , \"clock_hz\":1 }\n", {R"({"a":1})", R"({"b":[2,{}]})"}},
      {R"({"tiles":[{"s":"}]\"{[\\"},{"t":"\\\\","u":"\\\"]"}]})",
       {R"({"s":"}]\"{[\\"})", R"({"t":"\\\\","u":"\\\"]"})"}},
      // Other members, whatever they hold, are stepped over.
      {R"({"x":{"tiles":[{"no":1}]},"tiles":[{}],"y":[1,{"z":"]"}],"v":-1.5e3,"w":null,"s":"\"tiles\""})", {"{}"}},
  };
  // Only the top-level member named tiles counts: a tiles inside another member's object, or the
  // word inside a string, is skipped with the rest of that value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ArrayMemberExtents found;
    ASSERT_TRUE(split_tiles(c.json, found));
    // Offsets index the original text, which holds the same bytes at the same places as the padded
    // copy.
    EXPECT_EQ(c.json[found.open], '[');
    EXPECT_EQ(c.json[found.close], ']');
    std::vector<std::string> tiles;
    // end is one past the element's closing brace, so end - begin is its length.
    for (const auto& [begin, end] : found.elements) tiles.push_back(c.json.substr(begin, end - begin));
    EXPECT_EQ(tiles, c.tiles);
  }
}

// Runs of quotes and backslashes that straddle the scan's 64-byte blocks.
TEST(ProfileFileSplit, EscapesAcrossBlockBoundaries) {
  // shift slides the run across the 64-byte block edge, through every offset up to 69.
  for (std::size_t shift = 0; shift < 70; ++shift) {
    for (std::size_t backslashes = 0; backslashes < 5; ++backslashes) {
      // An odd run escapes the quote after it, which then does not end the string.
      const std::string run(backslashes, '\\');
      // One backslash plus `"` gives \" and keeps the string open through ]} until the tile's own
      // quote; two backslashes are one literal backslash and the ]} again stays inside the string.
      // Either way the brackets must not end the tile.
      const std::string text = std::string(shift, 'x') + run + (backslashes % 2 == 1 ? "\"]}" : "]}");
      const std::string tile = R"({"s":")" + text + R"(","t":"{"})";
      const std::string json = R"({"tiles":[)" + tile + "," + tile + "]}";
      SCOPED_TRACE(json);
      ArrayMemberExtents found;
      ASSERT_TRUE(split_tiles(json, found));
      ASSERT_EQ(found.elements.size(), 2u);
      // Finding the second tile exactly shows the string state carried over the first tile was
      // right.
      EXPECT_EQ(json.substr(found.elements[1].first, found.elements[1].second - found.elements[1].first), tile);
      // largest is the byte size of the biggest element; both tiles are the same, so it is the
      // tile's size.
      EXPECT_EQ(found.largest, tile.size());
    }
  }
}

// Shapes the split does not take on itself: not an object, no tiles, escaped names, repeated
// tiles, non-object elements, a trailing comma, unclosed brackets, a broken tile, content after
// the object, a BOM, and empty input. Each must return false.
TEST(ProfileFileSplit, LeavesOddShapesToTheWholeDocumentRead) {
  const char* cases[] = {
      R"([{"tiles":[]}])",
      R"({"clock_hz":1})",
      R"({"ti\qles":[{}]})",  // an escape JSON does not have
      R"({"tiles":[{}],"tile\u0073":[]})",
      R"({"tiles":[{}],"tiles":[]})",
      R"({"tiles":null})",
      R"({"tiles":[1]})",
      R"({"tiles":[{},]})",
      R"({"tiles":[{}})",
      R"({"tiles":[{}])",
      R"({"tiles":[{]}]})",
      R"({"tiles":[{"a":[}]})",
      R"({"tiles":[{"s":"}]}"]})",
      R"({"tiles":[{"a":1,\"b":2}]})",
      R"({"tiles" [{}]})",
      R"({"tiles":[{}]} x)",
      R"({"tiles":[{}]}})",
      "\xEF\xBB\xBF{\"tiles\":[{}]}",
      "",
  };
  // Each char* becomes a std::string ending at its first NUL; the last case is zero-length.
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    ArrayMemberExtents found;
    EXPECT_FALSE(split_tiles(json, found));
  }
}

// A file read through a window far smaller than a tile, so that tiles
// straddle refills; whether it was read as it arrived or whole.
struct StreamedRead {
  // The read's report, or its message.
  korvel_package::Result<ProfileReport> result;
  // Set by the reader: whether it read the file as it arrived rather than whole.
  bool streamed = false;
};

// A window of 64 bytes by default, far smaller than most tiles.
StreamedRead read_through_window(const std::string& json, std::size_t window_bytes = 64, unsigned threads = 0) {
  // Static, so the folder is made once and shared by every call.
  static const std::string folder = korvel_test::make_temp_folder("profile_stream");
  const std::string path = folder + "/stream.json";
  // The ofstream is a temporary closed at the end of the statement, so the file is complete before
  // the read opens it.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << json;
  StreamedRead read;
  korvel_package::ReadOptions options;
  options.threads = threads;
  read.result = korvel_package::internal::read_profile_file_windowed(path, window_bytes, &read.streamed, options);
  // The report and message are already in memory, so the file can go.
  std::remove(path.c_str());
  // Messages name the file: give them the name the other reads use.
  if (read.result.error.rfind(path, 0) == 0) read.result.error = "doc.json" + read.result.error.substr(path.size());
  return read;
}

// Every read of `json` gives the same report or the same message.
void expect_same_as_whole_document_read(const std::string& json) {
  // parse_profile splits into tiles where it can; parse_profile_whole_document is the reference
  // every read is held to.
  const auto by_tile = korvel_package::parse_profile(json, "doc.json");
  const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
  EXPECT_EQ(by_tile.error, whole.error);
  // The optional values compare equal when both are empty or both hold equal reports.
  EXPECT_TRUE(by_tile.value == whole.value);
  korvel_package::ReadOptions three_threads;
  three_threads.threads = 3;
  // Three threads must change neither the report nor which fault is named first.
  const auto concurrent = korvel_package::parse_profile(json, "doc.json", three_threads);
  EXPECT_EQ(concurrent.error, whole.error);
  EXPECT_TRUE(concurrent.value == whole.value);
  // The file read would say "<path>: the file is empty, ..." while the parsers say "$: empty
  // document", so the windowed reads are left out.
  if (json.empty()) return;  // an empty file fails before any parse
  // The windowed read at 64 bytes, on one thread and on three.
  for (unsigned threads : {1u, 3u}) {
    const StreamedRead streamed = read_through_window(json, 64, threads);
    EXPECT_EQ(streamed.result.error, whole.error) << threads << " threads";
    EXPECT_TRUE(streamed.result.value == whole.value) << threads << " threads";
  }
}

// Three tiles, the last one given, then `after` inside the top-level object.
std::string three_tiles(const std::string& last_tile, const std::string& after = "") {
  // clock_hz 5, tile 0 empty, tile 1 with one idle sample, `last_tile` as tiles[2] on its own
  // line, then `after` between ']' and the closing brace, and a final newline.
  return "{\"version\":1,\"clock_hz\":5,\"tiles\":[\n"
         R"({"physical_tile":0,"samples":[]},)"
         "\n"
         R"({"physical_tile":1,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle"}}]},)"
         "\n" +
         last_tile + "\n]" + after + "}\n";
}

// tiles[2] with physical_tile 2 and one sample whose step has kind idle followed by
// `step_members`, which must begin with a comma when not empty.
std::string tile_with_step(const std::string& step_members) {
  return R"({"physical_tile":2,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle")" + step_members +
         "}}]}";
}

// For each faulty document: whether the split takes it, the path and fragment of the message, and
// that all reads agree.
TEST(ProfileFileSplit, ErrorsInATileReadAsInTheWholeDocument) {
  const std::string step = "tiles[2].samples[0].step";
  struct Case {
    std::string json;
    std::string path;
    std::string what;  // a fragment of the message after the path
    bool split;        // whether the document is read tile by tile
  } cases[] = {
      {three_tiles(tile_with_step(R"(,"kernel":7)")), step + ".kernel", "expected a string, got 7", true},
      {three_tiles(tile_with_step(R"(,"phase":01)")), step + ".phase", "got 01", true},
      {three_tiles(tile_with_step(R"(,"colour":"red")")), step + ".colour", "unknown member", true},
      {three_tiles(tile_with_step(R"(,"x":)" + std::string(70, '[') + std::string(70, ']'))), step + ".x", "unknown member", true},
      {three_tiles("{}"), "tiles[2].physical_tile", "required member is missing", true},
      {three_tiles(R"({"physical_tile":2 "samples":[]})"), "tiles[2]", "invalid JSON", true},
      {three_tiles(R"({"physical_tile":2,"samples":[{"start_cycle":1]}})"), "tiles[2].samples[0]", "invalid JSON",
       true},
      {three_tiles(R"({"physical_tile":2,"samples":[{"start_cycle":1,}]})"), "tiles[2].samples[0]", "invalid JSON",
       true},
      {three_tiles(R"({"physical_tile":2,"samples":[1 2]})"), "tiles[2].samples[0]", "expected an object", true},
      {three_tiles(R"({"physical_tile":-2,"samples":[]})"), "tiles[2].physical_tile", "got -2", true},
      {three_tiles(R"({"physical_tile":2,"samples":[]]})"), "tiles[2]", "invalid JSON", false},
      {three_tiles(tile_with_step(R"(,"kernel":"\q")")), step + ".kernel", "invalid escape sequence", true},
      {three_tiles(tile_with_step(",\"operation\":\"a\xFF\"")), step + ".operation",
       "invalid UTF-8 in string (byte 0xFF at byte", true},
      {three_tiles(tile_with_step(",\"operation\":\"a\x01\"")), step + ".operation",
       "unescaped control character U+0001 in string (at byte", true},
      {three_tiles(tile_with_step(",\"phase\":1\xFF")), step + ".phase", "invalid UTF-8", true},
      {three_tiles(tile_with_step(",\"operation\":\"\xFF\",\"phase\":-1")), step + ".operation", "invalid UTF-8",
       true},
      // Members after the tiles array keep their place and their byte offsets.
      {three_tiles(tile_with_step(""), R"(,"clock_hz":6)"), "clock_hz", "repeated member", true},
      {three_tiles(tile_with_step(""), R"(,"x":1)"), "x", "unknown member", true},
      {three_tiles(tile_with_step(""), R"( "x":1)"), "$", "invalid JSON", false},
      {three_tiles(tile_with_step(""), R"(,)"), "$", "invalid JSON", false},
      {three_tiles(R"({"physical_tile":2,"samples":[]})", R"(,"k\u00e9":1)"), "[\"k\u00e9\"]", "unknown member", true},
      // The first fault in document order wins, wherever the others are.
      {three_tiles(tile_with_step(R"(,"phase":-1)"), ",\"k\xFF\":1"), step + ".phase", "got -1", true},
      {three_tiles(tile_with_step(R"(,"phase":-1)"), R"(,"x":[)"), step + ".phase", "got -1", false},
      {three_tiles(R"({"physical_tile":2,"samples":[]},)"), "tiles[3]", "expected an object, got ]", false},
      {three_tiles(tile_with_step(""), "") + "x", "$", "unexpected content after the top-level object", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ArrayMemberExtents found;
    // false where the fault breaks the array or object around the tiles (an extra ']', a missing
    // or trailing comma, content after the object), so the split cannot find clean extents.
    EXPECT_EQ(split_tiles(c.json, found), c.split);
    const auto parsed = korvel_package::parse_profile(c.json, "doc.json");
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error.rfind("doc.json: " + c.path + ": ", 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.what), std::string::npos) << parsed.error;
    // Whether split or not, every read must give the whole read's message.
    expect_same_as_whole_document_read(c.json);
  }
}

// Threads decode neighbouring tiles of one buffer, each reading past its
// tile's end. The strict read replaces a bad byte to go on to its path; it
// must do so in a copy, or a neighbour would read a byte being changed.
TEST(ProfileFileSplit, DecodingATileLeavesItsBytesAsTheyWere) {
  // A tile at physical_tile 4 whose only free part is the operation text.
  const auto tile_with_operation = [](const std::string& text) {
    return R"({"physical_tile":4,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"idle","operation":")" +
           text + "\"}}]}";
  };
  const struct {
    std::string tile;
    std::string error;  // empty when the tile reads
  } cases[] = {
      {tile_with_operation(R"(a\"b\u00e9)"), ""},  // escapes: read strictly
      {tile_with_operation("a\xFF" "b"), "doc.json: tiles[0].samples[0].step.operation: invalid UTF-8 in string "
                                         "(byte 0xFF at byte 1097)"},
      {tile_with_operation("a\x01" "b"), "doc.json: tiles[0].samples[0].step.operation: unescaped control "
                                         "character U+0001 in string (at byte 1097)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    // The tile stands at input offset 1000, followed by its neighbour's bytes.
    const std::string bytes = c.tile + R"(,{"physical_tile":5,"samples":[]})" + std::string(64, '\0');
    // A copy to compare with after decoding.
    const std::string before = bytes;
    // Named with the source so its messages start "doc.json: ".
    korvel_package::internal::TileDecoder decoder("doc.json");
    // The tile's bytes, its size and its offset of 1000 in the input. The operation text begins at
    // byte 96 of the tile, so the bad byte after "a" is at 97, reported as 1097.
    const korvel_package::internal::InputPlace place{bytes.data(), c.tile.size(), 1000};
    // Only the tile's size bounds the tile; the neighbour and NUL padding remain readable past it.
    // The path says tiles[0] although physical_tile is 4: paths count array positions.
    const auto decoded =
        korvel_package::internal::decode_tile_document(decoder, bytes.data(), c.tile.size(), place, 0);
    EXPECT_EQ(decoded.error, c.error);
    // The buffer must be unchanged even when the strict read met a bad byte.
    EXPECT_EQ(bytes, before);
    const korvel_package::internal::ColumnBuilder& columns = decoder.columns;
    if (c.error.empty()) {
      ASSERT_EQ(columns.tiles(), 1u);
      ASSERT_EQ(columns.samples(), 1u);
      // texts holds the strings and operation indexes into it; the escapes come back unescaped.
      EXPECT_EQ(columns.texts.at(columns.operation[0]), "a\"b\xC3\xA9");
    } else {
      EXPECT_EQ(columns.tiles(), 0u);  // a failed tile leaves nothing behind
      EXPECT_EQ(columns.samples(), 0u);
    }
  }
}

// Tiles are read by a fast decoder first and strictly when it gives up. It
// must read what it accepts exactly as the strict decoder does, and give up on
// everything the strict decoder rejects or has to unescape.
TEST(ProfileFileSplit, PlainTilesReadFastAndAsStrictly) {
  // A tile with kind compute followed by `step_members`.
  const auto tile_of = [](const std::string& step_members) {
    return R"({"physical_tile":2,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"compute")" +
           step_members + "}}]}";
  };
  // A tile from the writer's own output, the shape the fast decoder meets most.
  const std::string generated =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 1, .superstep_count = 3}));
  ArrayMemberExtents found;
  ASSERT_TRUE(split_tiles(generated, found));
  const std::string generated_tile =
      generated.substr(found.elements[0].first, found.elements[0].second - found.elements[0].first);
  struct Case {
    std::string tile;
    bool plain;  // read by the fast decoder
  } cases[] = {
      {generated_tile, true},
      {tile_of(""), true},
      {tile_of(R"(,"operation":"caf\u00e9")"), false},
      {tile_of(",\"operation\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\""), true},
      {tile_of(R"(,"phase":4294967295,"epoch":0,"local_index":10)"), true},
      {tile_of(R"(,"phase":4294967296)"), false},
      {tile_of(R"(,"phase":01)"), false},
      {tile_of(R"(,"phase":1.0)"), false},
      {tile_of(R"(,"phase":1e3)"), false},
      {tile_of(R"(,"phase":-0)"), false},
      {tile_of(R"(,"phase":1x)"), false},
      {tile_of(R"(,"phase":99999999999)"), false},
      {tile_of(R"(,"kernel":null)"), false},
      {tile_of(R"(,"kernel":"a","kernel":"b")"), false},
      {tile_of(R"(,"colour":"red")"), false},
      {tile_of(",\"kernel\":\"a\tb\""), false},
      {tile_of(",\"kernel\":\"a\xC0\xAF\""), false},
      {tile_of(",\"kernel\":\"a\xED\xA0\x80\""), false},
      {tile_of(R"(,"metadata":[],"exchange_activities":[])"), true},
      {tile_of(R"(,"metadata":[{"value":"1","name":"b"},{"name":"b","value":""}])"), true},
      {tile_of(R"(,"metadata":[{"name":"b"}])"), false},
      {tile_of(R"(,"metadata":[{"name":"b","value":"1"},])"), false},
      {tile_of(R"(,"exchange_activities":[{"kind":"receive","start_cycle":3,"end_cycle":0}])"), true},
      {tile_of(R"(,"exchange_activities":[{"kind":"recv","start_cycle":3,"end_cycle":0}])"), false},
      {" \n{ \"samples\" : [ ] ,\t\"physical_tile\" : 0 }\r\n", true},
      {R"({"physical_tile":0,"samples":[]} x)", false},
      {R"({"physical_tile":0,"samples":[],})", false},
      {R"({"physical_tile":0})", false},
      {R"({"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":{"kind":"comp)", false},
      {R"({"physical_tile":0,"samples":[{"start_cycle":1,"end_cycle":2,"step":{}}]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    korvel_package::internal::ColumnBuilder columns;
    // The size passed stays the tile's own, so padding is never read as content.
    const std::string padded = c.tile + std::string(16, '"');  // the decoder may look past the end
    EXPECT_EQ(korvel_package::internal::decode_plain_tile(padded.data(), c.tile.size(), columns), c.plain);
    // Whichever decoder takes the tile, the whole document must read as the whole-document reader
    // reads it.
    expect_same_as_whole_document_read(R"({"clock_hz":1,"tiles":[)" + c.tile + "]}");
  }
}

// Any cut and any one broken byte of a document of several tiles reads the
// same tile by tile as whole: the same report, or the same message.
TEST(ProfileFileSplit, DamagedDocumentsReadAsInTheWholeDocument) {
  // Brackets, braces, quotes and a backslash inside the operation, so cuts and broken bytes land
  // inside strings that look like structure.
  CycleSample sample;
  sample.step.operation = "op \"1\" [\\] {\xC3\xA9}";
  sample.step.kernel = "k";
  sample.step.metadata = {{"a", "b\n"}};
  sample.step.exchange_activities = {{ProfileExchangeActivityKind::Receive, 1, 2}};
  // Tile 2 holds the sample twice; tile 1 is empty.
  const std::string json = korvel_package::profile_to_json({9, {{0, {sample}}, {1, {}}, {2, {sample, sample}}}});
  ArrayMemberExtents found;
  // The intact document must split into three tiles, so the damage is applied to a document the
  // split path takes.
  ASSERT_TRUE(split_tiles(json, found));
  ASSERT_EQ(found.elements.size(), 3u);
  // Every prefix, from empty to one byte short, the empty one ending early in the helper.
  for (std::size_t cut = 0; cut < json.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    expect_same_as_whole_document_read(json.substr(0, cut));
  }
  // The replacements of the strict test plus 0x01, an unescaped control byte.
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':',
                               '-',  '.', 'e',  '0', '9', ' ', 'x', '\x01', '\x80', '\xFF'};
  // Whatever the split decides for each damaged copy, every read must agree with the whole read.
  for (std::size_t at = 0; at < json.size(); ++at) {
    for (char replacement : replacements) {
      std::string damaged = json;
      damaged[at] = replacement;
      SCOPED_TRACE(damaged);
      expect_same_as_whole_document_read(damaged);
    }
  }
}

// Valid files of every shape the split accepts are read as they arrive, at
// any window size, to the report the whole read gives.
TEST(ProfileFileStream, ReadsTileByTileAsTheFileArrives) {
  // 500 tiles of a few dozen bytes, several to each window.
  const std::string many_tiny = [] {
    std::string json = R"({"clock_hz":3,"tiles":[)";
    for (int i = 0; i < 500; ++i) {
      if (i != 0) json += ',';
      json += R"({"physical_tile":)";
      json += std::to_string(i);
      json += R"(,"samples":[]})";
    }
    return json + "]}";
  }();
  CycleSample long_sample;
  // Quotes and brackets inside a 5000-byte string, which the stream must not take for structure.
  long_sample.step.operation = std::string(5000, 'o') + "\"]}";  // brackets and quotes inside strings
  long_sample.step.kind = ProfileStepKind::Compute;
  // Forty such samples make one tile of about 200,000 bytes, larger than every window below but
  // the 1 MiB one.
  const std::string huge_tile = korvel_package::profile_to_json({1, {{0, std::vector<CycleSample>(40, long_sample)}}});
  struct Case {
    const char* label;
    std::string json;
  } cases[] = {
      {"generated", korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 6, .superstep_count = 9, .seed = 5}))},
      {"no tiles", R"({"version":1,"clock_hz":2,"tiles":[]})"},
      {"many tiny tiles", many_tiny},
      {"one tile far larger than the window", huge_tile},
      {"odd strings", korvel_package::profile_to_json(odd_strings_report())},
      {"members after the tiles",
       R"({"version":1,"tiles":[)" + tile_with_step(R"(,"phase":3)") + "," + tile_with_step("") + R"(] , "clock_hz" : 12 })"},
      {"every member after the tiles", R"({"tiles":[{"physical_tile":4,"samples":[]}],"version":1,"clock_hz":8}   )"},
      {"whitespace everywhere", " \n{ \"clock_hz\" : 1 ,\t\"tiles\" :\r\n[ {\"physical_tile\":1,\"samples\":[]} ,\n"
                                "{\"samples\":[],\"physical_tile\":2}\n] }\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The reference report; each case must first be valid.
    const auto whole = korvel_package::internal::parse_profile_whole_document(c.json, "doc.json");
    ASSERT_TRUE(whole.ok()) << whole.error;
    // Windows of 64, 100, 4096 and 1 MiB bytes; none may change the report.
    for (std::size_t window : {std::size_t{64}, std::size_t{100}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE("window " + std::to_string(window));
      const StreamedRead read = read_through_window(c.json, window);
      ASSERT_TRUE(read.result.ok()) << read.result.error;
      // Every case is a shape the stream takes, so none may fall back to a whole read.
      EXPECT_TRUE(read.streamed);
      EXPECT_EQ(*read.result.value, *whole.value);
    }
  }
}

// Shapes the split leaves alone are read whole, to the same result; those
// that fail after the tiles may be refused from the bytes around them.
TEST(ProfileFileStream, ReadsOddShapesWhole) {
  // Each case breaks something the split relies on: an unknown escape, an escaped name, repeated
  // tiles, content after the object, a trailing comma, a stray backslash, or a byte past the end.
  const char* cases[] = {
      R"({"ti\qles":[],"clock_hz":1})",
      R"({"clock_hz":1,"tiles":[],"\ud800":1})",
      R"({"clock_hz":1,"tiles":[],"tiles":[]})",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}]} x)",
      R"({"clock_hz":1,"tiles":[]})" "\n}",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]},]})",
      R"({"clock_hz":1,"x":[\],"tiles":[]})",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}\]})",
      R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}]})" "\xFF",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    const StreamedRead read = read_through_window(json);
    // Either the file was read whole, or it was streamed and refused.
    EXPECT_TRUE(!read.streamed || !read.result.ok());
    const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
    EXPECT_EQ(read.result.error, whole.error);
    EXPECT_TRUE(read.result.value == whole.value);
  }
}

// Cuts at chosen places in and around tiles[1].
TEST(ProfileFileStream, ACutFileFailsAsTheWholeReadDoes) {
  const std::string json =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 3, .superstep_count = 4, .seed = 2}));
  ArrayMemberExtents found;
  ASSERT_TRUE(split_tiles(json, found));
  // Extents of tiles[1]: begin at its opening brace, end one past its closing one.
  const auto [begin, end] = found.elements[1];
  // Just inside tiles[1], its middle, before its last byte, just after it, before the array's ']',
  // and before the final "}\n".
  for (std::size_t cut : {begin + 1, (begin + end) / 2, end - 1, end, found.close, json.size() - 2}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string cut_json = json.substr(0, cut);
    const StreamedRead read = read_through_window(cut_json);
    EXPECT_FALSE(read.result.ok());
    EXPECT_TRUE(read.streamed);  // refused from the tiles read, not read again whole
    EXPECT_EQ(read.result.error, korvel_package::internal::parse_profile_whole_document(cut_json, "doc.json").error);
  }
}

// Every window size from 64 bytes to past two tiles: each tile boundary of
// the file falls on a window edge for some size, and tiles straddle refills
// at every offset. One thread and several read the same.
TEST(ProfileFileStream, ATileBoundaryAtEveryWindowEdge) {
  // Five small tiles of one superstep each.
  const std::string json =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 5, .superstep_count = 1, .seed = 3}));
  const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
  ASSERT_TRUE(whole.ok()) << whole.error;
  ArrayMemberExtents found;
  ASSERT_TRUE(split_tiles(json, found));
  // If the largest tile were 300 bytes, windows would run from 64 to 664, so every tile boundary
  // meets a window edge at some size.
  const std::size_t widest = 2 * found.largest + 64;
  for (std::size_t window = 64; window <= widest; ++window) {
    for (unsigned threads : {1u, 2u}) {
      const StreamedRead read = read_through_window(json, window, threads);
      ASSERT_TRUE(read.result.ok()) << "window " << window << ": " << read.result.error;
      ASSERT_TRUE(read.streamed);
      ASSERT_EQ(*read.result.value, *whole.value) << "window " << window << ", " << threads << " threads";
    }
  }
}

// A fault in the last tile, or in the members after the tiles, is reported
// from the streamed read itself, with the whole read's message and offset.
TEST(ProfileFileStream, AFaultInTheLastTileIsReportedWithoutAWholeRead) {
  // Faults in the last tile or after the array, where the stream has read everything else already.
  const std::string step = "tiles[2].samples[0].step";
  const std::string cases[] = {
      three_tiles(tile_with_step(R"(,"phase":-1)")),
      three_tiles(R"({"physical_tile":2,"samples":[{"start_cycle":1,}]})"),
      three_tiles(tile_with_step(",\"operation\":\"a\xFF\"")),
      three_tiles(tile_with_step(""), R"(,"x":1)"),
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    const auto whole = korvel_package::internal::parse_profile_whole_document(json, "doc.json");
    ASSERT_FALSE(whole.ok());
    for (unsigned threads : {1u, 2u}) {
      const StreamedRead read = read_through_window(json, 64, threads);
      // The stream, not a second whole read, must produce the message.
      EXPECT_TRUE(read.streamed);
      EXPECT_EQ(read.result.error, whole.error);
    }
  }
}

// Samples go straight into the tile's list, reserved from the count of the
// scan: no spare capacity, and no second list of them alive while reading.
TEST(ProfileFileParse, ATilesSamplesAreReservedFromTheirCount) {
  // Two tiles of 50 supersteps each; each tile ends with more than 50 samples.
  const std::string json =
      korvel_package::profile_to_json(korvel_package::generate_profile({.tile_count = 2, .superstep_count = 50, .seed = 8}));
  const StreamedRead read = read_through_window(json, 4096);
  ASSERT_TRUE(read.result.ok()) << read.result.error;
  for (const TileProfile& tile : read.result.value->tiles) {
    EXPECT_GT(tile.samples.size(), 50u);
    // Capacity equal to size shows the list was sized once from the count.
    EXPECT_EQ(tile.samples.capacity(), tile.samples.size());
  }
  // Objects that are not samples cannot make it reserve more than the bytes carry.
  std::string crafted = R"({"clock_hz":1,"tiles":[{"physical_tile":[)";
  // 2000 empty objects inside physical_tile; counting objects in the tile would reserve 2000
  // samples for a tile with none.
  for (int i = 0; i < 2000; ++i) crafted += i == 0 ? "{}" : ",{}";
  crafted += R"(],"samples":[]}]})";
  const auto parsed = korvel_package::parse_profile(crafted, "doc.json");
  // The read still fails on physical_tile's type.
  EXPECT_EQ(parsed.error, "doc.json: tiles[0].physical_tile: expected an unsigned 32-bit integer, got an array");
}

// Input that does not start with an object fails at its first byte, read no
// further; a regular file is not read through.
TEST_F(ProfileFileTest, NotJsonFailsAtOnceWithItsOffset) {
  // Expected messages after the source name: a token at its offset, or binary input named by its
  // first byte without a JSON path.
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"abc", "$: expected an object, got abc (at byte 0)"},
      {"\n  xyz{}", "$: expected an object, got xyz (at byte 3)"},
      // Binary data is named as such, not as an unexpected token.
      {std::string(1 << 20, '\0'), "is not a JSON text: it starts with byte 0x00 (at byte 0)"},
      {"\xFF\xFE{", "is not a JSON text: it starts with byte 0xFF (at byte 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The file read puts its path before the message, the memory read "doc.json".
    const std::string path = write_file("garbage.json", c.bytes);
    EXPECT_EQ(korvel_package::read_profile_file(path).error, path + ": " + c.message);
    EXPECT_EQ(korvel_package::internal::parse_profile_whole_document(c.bytes, "doc.json").error,
              "doc.json: " + c.message);
  }
}

// A pipe is read whole into memory, up to a cap; garbage from a pipe stops
// the read at once, however much more the writer has.
TEST_F(ProfileFileTest, PipesHaveASizeCapAndStopAtGarbage) {
  ::signal(SIGPIPE, SIG_IGN);  // the reader may close the pipe before the writer ends
  // A named pipe in the test folder.
  const std::string fifo = dir_ + "/input.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto read_from_pipe = [&](const std::string& bytes, std::size_t cap) {
    // Opening for writing blocks until the reader opens the pipe.
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
        // With SIGPIPE ignored, a write after the reader closes fails instead of ending the
        // process, and the loop stops.
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
      }
      ::close(fd);
    });
    korvel_package::ReadOptions options;
    // Cap in bytes on what a pipe may deliver.
    options.max_stream_bytes = cap;
    auto read = korvel_package::read_profile_file(fifo, options);
    // Joined after the read, when the writer has finished or given up.
    writer.join();
    return read;
  };
  const std::string profile = R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}]})";
  // Valid JSON of about 100,000 bytes, mostly spaces after '{', so only the cap can refuse it.
  const std::string padded = "{" + std::string(100000, ' ') + profile.substr(1);
  // The plain profile is well under 1000 bytes.
  EXPECT_TRUE(read_from_pipe(profile, 1000).ok());
  EXPECT_EQ(read_from_pipe(padded, 1000).error,
            fifo + ": more than 1000 bytes from a pipe or device, which is read whole into memory; give the path of "
                   "a regular file instead");
  // More than 4 MiB follow "nonsense", yet the message is the token at byte 0, not the cap: the
  // read stopped at the start.
  EXPECT_EQ(read_from_pipe("nonsense " + std::string(1 << 22, 'x'), 1000).error,
            fifo + ": $: expected an object, got nonsense (at byte 0)");
}

TEST_F(ProfileFileTest, StreamedReadReportsProgressToTheEnd) {
  const std::string text = korvel_package::profile_to_json(
      korvel_package::generate_profile({.tile_count = 8, .superstep_count = 20, .seed = 4}));
  const std::string path = write_file("progress.json", text);
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  bool streamed = false;
  korvel_package::ReadOptions options;
  options.progress = [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); };
  // A 256-byte window over a file of several tiles.
  auto loaded = korvel_package::internal::read_profile_file_windowed(path, 256, &streamed, options);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_TRUE(streamed);
  ASSERT_EQ(progress.size(), 1u);  // the 64 MiB steps are past this file's end
  EXPECT_EQ(progress.back(), std::make_pair(text.size(), text.size()));
}

}  // namespace
