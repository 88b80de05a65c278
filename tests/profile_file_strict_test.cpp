// The format as the strict reader reads a whole document: what it accepts,
// every value exactly, and a message naming the file and JSON path for all it
// rejects, whatever the damage.
#include "korvel/package/profile_file.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "support/profile_documents.h"

namespace {

// The documents, reads and records of support/profile_documents.h.
using namespace korvel_test;

// Whitespace and line breaks as a person would write them. The step gives only kind, kernel, phase
// and metadata, so local_index, epoch, operation, exchange_activities and exchange_event_cycles
// must come back as a default CycleSample has them.
constexpr const char* kHeaderExample = R"({"version": 1, "clock_hz": 1850000000, "tiles": [
  {"physical_tile": 0, "samples": [
    {"start_cycle": 100, "end_cycle": 130,
     "step": {"kind": "compute", "kernel": "gemm", "phase": 3,
              "metadata": [{"name": "block", "value": "3"}]}}]}]})";

// Goes through read_profile_file rather than parse_profile, so the file read and the defaults are
// checked together; on success the error text must stay empty.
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
  // Whole-record equality: a member set away from its default, or one sample or tile too many,
  // fails here.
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
    // The second argument only names the source in messages; nothing is read from disk.
    auto loaded = korvel_package::parse_profile(c.json, "run.json");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(*loaded.value, c.expected);
  }
}

// Every step member, in an order unlike the record's, with each kind of string escape.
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
  EXPECT_EQ(step.kernel, std::string("k\0z", 3));
  ASSERT_EQ(step.metadata.size(), 2u);
  EXPECT_EQ(step.metadata[0].name, "n1");
  EXPECT_EQ(step.metadata[0].value, "");
  EXPECT_EQ(step.metadata[1].name, "n2");
  EXPECT_EQ(step.metadata[1].value, "v2");
  ASSERT_EQ(step.exchange_activities.size(), 2u);
  // Activities keep document order, and their members may come in any order, as the second one
  // shows.
  EXPECT_EQ(step.exchange_activities[0],
            (korvel_package::ProfileExchangeActivity{ProfileExchangeActivityKind::Send, 7, 8}));
  EXPECT_EQ(step.exchange_activities[1],
            (korvel_package::ProfileExchangeActivity{ProfileExchangeActivityKind::Receive, 9, 10}));
  EXPECT_EQ(step.exchange_event_cycles, 11u);
}

// Each number at the top of its field's width: clock_hz is 64-bit, the rest 32-bit. An end_cycle
// of 0 below start_cycle is accepted, so the reader does not order the two.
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
  // Paths are member names joined by dots with array positions in brackets, so doc_with_step's
  // members report under tiles[0].samples[0].step.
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
  // Each bad document is read twice: from memory, where the message must begin "run.json: <path>:
  // " and contain the fragment, then from a file holding the same bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string expected_start = c.path + ": ";
    auto parsed = korvel_package::parse_profile(c.json, "run.json");
    EXPECT_FALSE(parsed.ok());
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(parsed.error.rfind("run.json: " + expected_start, 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.what), std::string::npos) << parsed.error;

    const std::string path = write_file("bad.json", c.json);
    auto loaded = korvel_package::read_profile_file(path);
    EXPECT_FALSE(loaded.value.has_value());
    // Dropping the leading "run.json" leaves ": <path>: <what>", and the file read must give that
    // same tail after its own path: "run.json: $: empty document..." must come back as
    // "<dir>/bad.json: $: empty document...".
    EXPECT_EQ(loaded.error, path + parsed.error.substr(std::string("run.json").size()));
  }
}

// Cutting a valid document anywhere, or breaking any one byte of it, never
// crashes the reader: it fails with a message naming the source, or (for a
// harmless change) loads.
TEST(ProfileFileParse, DamagedDocumentsFailCleanly) {
  // An operation with quotes and a two-byte character, metadata holding a newline and one exchange
  // activity, so the written text has escapes, multi-byte text and nested arrays to cut or break.
  CycleSample sample;
  sample.step.operation = "op \"1\" \xC3\xA9";
  sample.step.metadata = {{"a", "b\n"}};
  sample.step.exchange_activities = {{ProfileExchangeActivityKind::Receive, 1, 2}};
  // Clock 9, tile 0 holding the sample twice, then an empty tile 1.
  const std::string json = korvel_package::profile_to_json({9, {{0, {sample, sample}}, {1, {}}}});
  // Stopping one byte short of the last means every prefix lacks at least the closing brace, so
  // every cut must fail, with a message that begins with the source name.
  for (std::size_t cut = 0; cut + 1 < json.size(); ++cut) {  // the last byte is a newline
    SCOPED_TRACE(json.substr(0, cut));
    // A view over the full text: the bytes after the cut stay right behind it in memory, and only
    // the given length may count.
    auto parsed = korvel_package::parse_profile(std::string_view(json).substr(0, cut), "cut.json");
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error.rfind("cut.json: ", 0), 0u) << parsed.error;
  }
  // JSON punctuation, number characters, a space, a letter, NUL, and 0x80 and 0xFF, neither of
  // which can start valid UTF-8.
  const char replacements[] = {'\0', '"', '\\', '{', '}', '[', ']', ',', ':',
                               '-',  '.', 'e',  '0', '9', ' ', 'x', '\x80', '\xFF'};
  // Every byte with every replacement, including ones equal to the byte already there. A load and
  // a message with the source prefix both pass, so this checks that the reader ends cleanly, not
  // what it decides.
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
  // 200,000 levels of '[': a reader taking one stack frame per level would need that many frames.
  const std::string deep(200'000, '[');
  struct Case {
    std::string json;
    // The expected start of the message. Depth changes neither path nor wording: an unclosed
    // document fails at $, a closed deep array is refused at its first element or by its member
    // name, and in the last case the one extra ']' closes the metadata array.
    std::string prefix;
  } cases[] = {
      {deep, "run.json: $: "},
      {R"({"clock_hz":1,"tiles":)" + deep, "run.json: $: "},
      {R"({"clock_hz":1,"tiles":)" + deep + std::string(200'000, ']') + "}", "run.json: tiles[0]: expected an object"},
      {R"({"clock_hz":1,"tiles":[],"x":)" + deep + std::string(200'000, ']') + "}", "run.json: x: unknown member"},
      {doc_with_step(R"("kind":"idle","metadata":[)" + deep + std::string(200'001, ']')),
       "run.json: tiles[0].samples[0].step.metadata[0]: expected an object, got an array"},
  };
  // Only the prefix is compared, so the rest of each message is free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto parsed = korvel_package::parse_profile(c.json, "run.json");
    EXPECT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error.rfind(c.prefix, 0), 0u) << parsed.error;
  }
}

}  // namespace
