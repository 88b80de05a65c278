// g++ 12 with sanitizers takes the optional<string> members of a Query built
// in an array initialiser for uninitialised reads: a false warning.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "korvel/profile/query_file.h"
#include "korvel/profile/query_members.h"

#include "support/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace {

using korvel_profile::GroupBy;
using korvel_profile::MetadataFilter;
using korvel_profile::Query;
using korvel_profile::SortBy;
using korvel_profile::StepKind;

// The default query with `change` applied.
template <typename Change>
Query query_with(Change change) {
  // Starting from a default-constructed Query means every member the lambda leaves alone keeps its
  // default, so a case states only what the file changes.
  Query q;
  change(q);
  return q;
}

TEST(QueryFileParse, ReadsEveryFieldAndKeepsDefaultsForAbsentOrNull) {
  // A JSON text and the Query it must parse to; the string literal outlives the loop, so a raw
  // pointer is enough.
  struct Case {
    const char* json;
    Query expected;
  } cases[] = {
      {"{}", Query{}},
      {" \n{ }\n", Query{}},
      {R"({"group_by":null,"sort_by":null,"kind":null,"kernel":null,"operation_contains":null,"metadata_key":null,
           "tiles":null,"phases":null,"metadata":null,"at_offset":null,"from_offset":null,"to_offset":null,
           "limit":null,"sample_limit":null})",
       Query{}},
      {R"({"group_by":"kind"})", query_with([](Query& q) { q.group_by = GroupBy::Kind; })},
      {R"({"group_by":"operation"})", query_with([](Query& q) { q.group_by = GroupBy::Operation; })},
      {R"({"group_by":"phase"})", query_with([](Query& q) { q.group_by = GroupBy::Phase; })},
      {R"({"group_by":"tile"})", query_with([](Query& q) { q.group_by = GroupBy::Tile; })},
      {R"({"group_by":"metadata","metadata_key":"block"})", query_with([](Query& q) {
         q.group_by = GroupBy::Metadata;
         q.metadata_key = "block";
       })},
      {R"({"group_by":"\u006bernel"})", Query{}},  // words may be escaped
      {R"({"sort_by":"work_cycles"})", query_with([](Query& q) { q.sort_by = SortBy::WorkCycles; })},
      {R"({"sort_by":"maximum_cycles"})", query_with([](Query& q) { q.sort_by = SortBy::MaximumCycles; })},
      {R"({"sort_by":"samples"})", query_with([](Query& q) { q.sort_by = SortBy::Samples; })},
      {R"({"sort_by":"name"})", query_with([](Query& q) { q.sort_by = SortBy::Name; })},
      {R"({"sort_by":"phase_cycles"})", Query{}},
      {R"({"sort_by":"mean_cycles"})", query_with([](Query& q) { q.sort_by = SortBy::MeanCycles; })},
      {R"({"sort_by":"p50_cycles"})", query_with([](Query& q) { q.sort_by = SortBy::P50Cycles; })},
      {R"({"sort_by":"p95_cycles"})", query_with([](Query& q) { q.sort_by = SortBy::P95Cycles; })},
      {R"({"kind":"exchange"})", query_with([](Query& q) { q.kind = StepKind::Exchange; })},
      {R"({"kind":"compute"})", query_with([](Query& q) { q.kind = StepKind::Compute; })},
      {R"({"kind":"synchronization"})", query_with([](Query& q) { q.kind = StepKind::Synchronization; })},
      {R"({"kind":"idle"})", query_with([](Query& q) { q.kind = StepKind::Idle; })},
      // Several kinds as an array; one distinct word is that kind alone, none is no condition.
      {R"({"kind":["idle","compute"]})",
       query_with([](Query& q) { q.kinds = {StepKind::Compute, StepKind::Idle}; })},
      {R"({"kind":["exchange","compute","synchronization","idle","idle"]})", query_with([](Query& q) {
         // Five words with "idle" twice collapse to the four distinct kinds, in enumerator order
         // rather than document order.
         q.kinds = {StepKind::Exchange, StepKind::Compute, StepKind::Synchronization, StepKind::Idle};
       })},
      {R"({"kind":["idle"]})", query_with([](Query& q) { q.kind = StepKind::Idle; })},
      {R"({"kind":["idle","idle"]})", query_with([](Query& q) { q.kind = StepKind::Idle; })},
      {R"({"kind":[]})", Query{}},
      // An empty kernel selects steps without one; null leaves the filter off.
      {R"({"kernel":""})", query_with([](Query& q) { q.kernel = ""; })},
      {R"({"kernel":"gemm \"v2\"\n"})", query_with([](Query& q) { q.kernel = "gemm \"v2\"\n"; })},
      {R"({"operation_contains":"layer1/","metadata_key":""})", query_with([](Query& q) {
         // An empty metadata_key is kept as a set but empty string, distinct from the null that
         // leaves it unset.
         q.operation_contains = "layer1/";
         q.metadata_key = "";
       })},
      {R"({"tiles":[3,1,3,4294967295],"phases":[]})", query_with([](Query& q) { q.tiles = {1, 3, 4294967295u}; })},
      {R"({"phases":[0,7,7]})", query_with([](Query& q) { q.phases = {0, 7}; })},
      {R"({"metadata":[{"name":"block","value":"3"},{"name":"reason"},{"name":"","value":null},{"value":"","name":"x"}]})",
       query_with([](Query& q) {
         // A missing "value" and an explicit null both become nullopt, meaning any value matches,
         // while "" stays an empty-string filter; member order inside an entry does not matter.
         q.metadata = {MetadataFilter{"block", "3"}, MetadataFilter{"reason", std::nullopt},
                       MetadataFilter{"", std::nullopt}, MetadataFilter{"x", ""}};
       })},
      {R"({"at_offset":0,"limit":0,"sample_limit":0})", query_with([](Query& q) {
         // sample_limit is not set here because 0 is already its default, as the written default
         // query further down shows.
         q.at_offset = 0;
         q.limit = 0;
       })},
      // A time range: either end alone, both, or an empty one (equal ends).
      {R"({"from_offset":100})", query_with([](Query& q) { q.from_offset = 100; })},
      {R"({"to_offset":0})", query_with([](Query& q) { q.to_offset = 0; })},
      {R"({"from_offset":7,"to_offset":7})", query_with([](Query& q) { q.from_offset = 7; q.to_offset = 7; })},
      {R"({"to_offset":18446744073709551615,"from_offset":4294967296})", query_with([](Query& q) {
         // 4294967296 is one past the 32-bit range, so offsets must be read as 64-bit; to_offset
         // listed first shows the order check does not depend on member order.
         q.from_offset = 4294967296u;
         q.to_offset = UINT64_MAX;
       })},
      {R"({"at_offset":18446744073709551615,"limit":10,"sample_limit":5})", query_with([](Query& q) {
         // The largest 64-bit value is accepted for at_offset, the top of its range.
         q.at_offset = UINT64_MAX;
         q.limit = 10;
         q.sample_limit = 5;
       })},
      // The example of the header.
      {R"({"group_by": "tile", "kind": "compute", "tiles": [0, 1, 2],
           "metadata": [{"name": "block", "value": "3"}, {"name": "reason"}],
           "limit": 10, "sample_limit": 5})",
       query_with([](Query& q) {
         // Whitespace inside the object and between tokens is ignored; these are the members the
         // header's example sets.
         q.group_by = GroupBy::Tile;
         q.kind = StepKind::Compute;
         q.tiles = {0, 1, 2};
         q.metadata = {MetadataFilter{"block", "3"}, MetadataFilter{"reason", std::nullopt}};
         q.limit = 10;
         q.sample_limit = 5;
       })},
  };
  // ASSERT_TRUE ends the whole test on the first failed parse, before *parsed.value is
  // dereferenced; SCOPED_TRACE names the JSON text in any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The second argument is the name put in front of error messages; nothing is opened by this
    // call.
    const auto parsed = korvel_profile::parse_query(c.json, "q.json");
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(*parsed.value, c.expected);
  }
}

// Each bad text must fail with a message that starts with "q.json: ", then the path of the
// offending value ("$" for the document itself, members and indexes as in metadata[1].value), then
// ": ", and that contains the expected fragment. Numbers must be plain unsigned integer literals,
// so -0, 1.0, 1e2 and 007 fail. A from_offset after to_offset is reported at to_offset whichever
// comes first, and the first fault in document order is the one reported.
TEST(QueryFileParse, RejectsBadFilesNamingPathAndExpectation) {
  struct Case {
    const char* json;
    const char* path;
    // The fragment is a substring match, so a case may check only the end of a long message.
    const char* what;  // a fragment of the message after the path
  } cases[] = {
      // Not one JSON object.
      {"", "$", "empty document, expected a JSON object"},
      {"[]", "$", "expected an object, got an array"},
      {"null", "$", "expected an object, got null"},
      {R"({"limit":1)", "$", "the top-level object is not closed"},
      {R"({"limit":1} {})", "$", "unexpected content after the top-level object (at byte 12)"},
      {R"({"limit":1 "kind":"idle"})", "$", "invalid JSON"},
      {"{\"kernel\":\"a\xFF\"}", "kernel", "invalid UTF-8 in string (byte 0xFF at byte 12)"},
      {"{\"kernel\":\"a\tb\"}", "kernel", "unescaped control character U+0009"},
      {R"({"kernel":"\x"})", "kernel", "invalid escape sequence"},
      // Unknown and repeated members.
      {R"({"groupby":"kind"})", "groupby", R"(unknown member, expected one of "group_by", "sort_by", "kind")"},
      {R"({"limit":1,"limit":2})", "limit", "repeated member"},
      {R"({"limit":null,"limit":2})", "limit", "repeated member"},
      {R"({"metadata":[{"name":"a","val":"b"}]})", "metadata[0].val", R"(unknown member, expected one of "name", "value")"},
      {R"({"metadata":[{"name":"a"},{"name":"b","value":"c","value":"d"}]})", "metadata[1].value", "repeated member"},
      {R"({"metadata":[{"value":"b"}]})", "metadata[0].name", "required member is missing"},
      // Words.
      {R"({"group_by":"kernels"})", "group_by",
       R"(expected one of "kind", "kernel", "operation", "phase", "tile", "metadata", got "kernels")"},
      {R"({"sort_by":"Name"})", "sort_by",
       R"(expected one of "phase_cycles", "work_cycles", "maximum_cycles", "samples", "name", "mean_cycles", )"
       R"("p50_cycles", "p95_cycles", got "Name")"},
      {R"({"sort_by":"p99_cycles"})", "sort_by", R"(got "p99_cycles")"},
      {R"({"kind":"comptue"})", "kind",
       R"(expected one of "exchange", "compute", "synchronization", "idle", got "comptue")"},
      {R"({"group_by":""})", "group_by", R"(got "")"},
      // Wrong types.
      {R"({"group_by":4})", "group_by", "expected a string, got 4"},
      {R"({"kind":["idle","comptue"]})", "kind[1]", R"(expected one of "exchange", "compute", )"},
      {R"({"kind":["idle",3]})", "kind[1]", "expected a string, got 3"},
      {R"({"kind":{"idle":1}})", "kind", "expected a string, got an object"},
      {R"({"kernel":false})", "kernel", "expected a string, got false"},
      {R"({"operation_contains":1})", "operation_contains", "expected a string, got 1"},
      {R"({"metadata_key":{}})", "metadata_key", "expected a string, got an object"},
      {R"({"tiles":1})", "tiles", "expected an array, got 1"},
      {R"({"tiles":[1,null]})", "tiles[1]", "expected an unsigned 32-bit integer, got null"},
      {R"({"phases":["1"]})", "phases[0]", R"(expected an unsigned 32-bit integer, got "1")"},
      {R"({"metadata":{"name":"a"}})", "metadata", "expected an array, got an object"},
      {R"({"metadata":[null]})", "metadata[0]", "expected an object, got null"},
      {R"({"metadata":[{"name":null}]})", "metadata[0].name", "expected a string, got null"},
      {R"({"metadata":[{"name":"a"},{"name":"b","value":7}]})", "metadata[1].value", "expected a string, got 7"},
      {R"({"limit":"10"})", "limit", R"(expected an unsigned 64-bit integer, got "10")"},
      // Numbers that are not unsigned integers in range.
      {R"({"tiles":[4294967296]})", "tiles[0]",
       "out of range: expected an unsigned 32-bit integer (at most 4294967295), got 4294967296"},
      {R"({"phases":[0,-1]})", "phases[1]", "got -1"},
      {R"({"at_offset":18446744073709551616})", "at_offset",
       "out of range: expected an unsigned 64-bit integer (at most 18446744073709551615)"},
      {R"({"from_offset":-5})", "from_offset", "got -5"},
      {R"({"to_offset":"10"})", "to_offset", R"(expected an unsigned 64-bit integer, got "10")"},
      // A range that ends before it starts, in either member order.
      {R"({"from_offset":11,"to_offset":10})", "to_offset", "from_offset 11 is after to_offset 10"},
      {R"({"to_offset":0,"from_offset":18446744073709551615})", "to_offset",
       "from_offset 18446744073709551615 is after to_offset 0"},
      {R"({"limit":-0})", "limit", "got -0"},
      {R"({"limit":1.0})", "limit", "got 1.0"},
      {R"({"sample_limit":1e2})", "sample_limit", "got 1e2"},
      {R"({"sample_limit":007})", "sample_limit", "got 007"},
      // The first fault in document order wins.
      {R"({"limit":-1,"group_by":"x"})", "limit", "got -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto parsed = korvel_profile::parse_query(c.json, "q.json");
    EXPECT_FALSE(parsed.ok());
    // rfind with start position 0 can only match at position 0, so this checks the message begins
    // with the file name and path.
    EXPECT_EQ(parsed.error.rfind("q.json: " + std::string(c.path) + ": ", 0), 0u) << parsed.error;
    // The fragment may sit anywhere after the prefix.
    EXPECT_NE(parsed.error.find(c.what), std::string::npos) << parsed.error;
  }
}

using QueryFileTest = korvel_test::TempFolderTest;

// Standard input comes from `path` for the lifetime of the guard.
class StdinFrom {
 public:
  // saved_ keeps a duplicate of the original standard input so the destructor can put it back
  // after dup2 replaces descriptor 0.
  explicit StdinFrom(const std::string& path) : saved_(::dup(STDIN_FILENO)) {
    // After dup2 the file is reachable through descriptor 0, so the descriptor from open is closed
    // at once.
    const int file = ::open(path.c_str(), O_RDONLY);
    ::dup2(file, STDIN_FILENO);
    ::close(file);
  }
  // Restores the saved descriptor onto 0, then closes the duplicate so no descriptor leaks between
  // tests.
  ~StdinFrom() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  // A duplicate of the descriptor standard input had when the guard was made.
  int saved_;
};

// The path "-" reads the query from standard input, and its errors are prefixed "<stdin>" rather
// than a path.
TEST_F(QueryFileTest, ReadsFilesAndStandardInput) {
  const std::string path = write_file("query.json", R"({"group_by": "tile", "tiles": [2]})");
  const Query expected = query_with([](Query& q) {
    q.group_by = GroupBy::Tile;
    q.tiles = {2};
  });
  const auto loaded = korvel_profile::read_query_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(*loaded.value, expected);
  {
    // The block ends this guard before the next one redirects again, so the redirections never
    // nest out of order.
    StdinFrom input(path);
    const auto from_stdin = korvel_profile::read_query_file("-");
    ASSERT_TRUE(from_stdin.ok()) << from_stdin.error;
    EXPECT_EQ(*from_stdin.value, expected);
  }
  // This guard lives to the end of the test; 2.5 fails because tile numbers must be integers.
  StdinFrom bad(write_file("bad.json", R"({"tiles": [1, 2.5]})"));
  EXPECT_EQ(korvel_profile::read_query_file("-").error,
            "<stdin>: tiles[1]: expected an unsigned 32-bit integer, got 2.5");
}

// Failures before any JSON is read are named by the file's path: an empty file gets its own
// message rather than the parser's "empty document", a missing file carries the system error text,
// and a directory is refused. Parse errors carry the real path in place of "q.json".
TEST_F(QueryFileTest, FileLevelFailuresNameTheFile) {
  const std::string empty = write_file("empty.json", "");
  const std::string bad = write_file("bad.json", R"({"group_by": "kernels"})");
  // dir_ is the fixture's temporary folder; nothing is written at this name, so opening it fails.
  const std::string missing = dir_ + "/missing.json";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {empty, empty + ": the file is empty, expected a JSON query"},
      {missing, missing + ": cannot open: No such file or directory"},
      {dir_, dir_ + ": is a directory, expected a query file"},
      {bad, bad + R"(: group_by: expected one of "kind", "kernel", "operation", "phase", "tile", "metadata", got "kernels")"},
  };
  // Unlike the parse tests, the whole message is compared, so each file-level text is fixed
  // exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto loaded = korvel_profile::read_query_file(c.path);
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error, c.error);
  }
}

// Every query written as a query file reads back equal, whatever its members
// hold; and the member table names what the reader reads.
TEST(QueryMembers, QueryJsonReadsBackEqual) {
  // The second query sets every member to an edge value: an empty kernel, text that needs
  // escaping, non-ASCII bytes, the largest tile and offset values, a limit of 0 and repeated
  // metadata names.
  const Query queries[] = {
      Query{},
      query_with([](Query& q) {
        q.group_by = GroupBy::Metadata;
        q.sort_by = SortBy::Name;
        q.kind = StepKind::Idle;
        q.kernel = "";
        // A quote, a backslash, a newline and control character 0x01 all have to be escaped by the
        // writer for the text to parse back.
        q.operation_contains = "a\"b\\c\n\x01";
        q.metadata_key = "blöck";
        q.tiles = {0, 7, 4294967295u};
        q.phases = {3};
        q.metadata = {{"reason", std::nullopt}, {"block", "3"}, {"block", ""}};
        q.at_offset = 18446744073709551615ull;
        q.from_offset = 0;
        q.to_offset = 18446744073709551615ull;
        q.limit = 0;
        q.sample_limit = 12;
      }),
      query_with([](Query& q) { q.kind = StepKind::Exchange; q.limit = 5; }),
      query_with([](Query& q) { q.to_offset = 30; }),
      query_with([](Query& q) {
        // Two kinds in kinds with kind unset are written as an array under "kind".
        q.kinds = {StepKind::Exchange, StepKind::Idle};
        q.sort_by = SortBy::P95Cycles;
      }),
      query_with([](Query& q) { q.sort_by = SortBy::MeanCycles; }),
  };
  // Each query is written by query_json and read back by parse_query, and must come out equal.
  for (const Query& query : queries) {
    const std::string json = korvel_profile::query_json(query);
    SCOPED_TRACE(json);
    const auto parsed = korvel_profile::parse_query(json, "q.json");
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(*parsed.value, query);
  }
  // The default query is written with every member present: unset optionals as null, empty lists
  // as [], group_by "kernel", sort_by "phase_cycles" and sample_limit 0, which are the defaults.
  EXPECT_EQ(korvel_profile::query_json(Query{}),
            R"({"group_by": "kernel", "sort_by": "phase_cycles", "kind": null, "kernel": null, )"
            R"("operation_contains": null, "metadata_key": null, "tiles": [], "phases": [], "metadata": [], )"
            R"("at_offset": null, "from_offset": null, "to_offset": null, "limit": null, "sample_limit": 0})");
  // For each table entry, the name maps back to its member, and query_member returns that same
  // table entry, compared by address rather than by value.
  for (const auto& info : korvel_profile::kQueryMembers) {
    EXPECT_EQ(korvel_profile::parse_query_member(info.name), info.member) << info.name;
    EXPECT_EQ(&korvel_profile::query_member(info.member), &info);
    // The reader knows the name: null is its default, an unknown name fails.
    EXPECT_TRUE(korvel_profile::parse_query("{\"" + std::string(info.name) + "\": null}", "q.json").ok()) << info.name;
  }
  // A near miss of a real name is not a member, so the lookup comes back empty.
  EXPECT_FALSE(korvel_profile::parse_query_member("sample_limits"));
}

// kind and kinds are one member in a file: a Query that sets both, or kinds
// of one kind, comes back as the query that selects the same samples.
TEST(QueryMembers, KindAndKindsAreWrittenAsTheKindsTheySelect) {
  // A Query, a fragment its written JSON must contain, and the Query that reading that JSON
  // yields.
  struct Case {
    Query query;
    const char* member;
    Query read_back;
  } cases[] = {
      {query_with([](Query& q) { q.kinds = {StepKind::Idle}; }), R"("kind": "idle")",
       query_with([](Query& q) { q.kind = StepKind::Idle; })},
      {query_with([](Query& q) {
         q.kind = StepKind::Compute;
         q.kinds = {StepKind::Idle};
       }),
       R"("kind": ["compute", "idle"])", query_with([](Query& q) { q.kinds = {StepKind::Compute, StepKind::Idle}; })},
      {query_with([](Query& q) {
         q.kind = StepKind::Idle;
         q.kinds = {StepKind::Idle};
       }),
       R"("kind": "idle")", query_with([](Query& q) { q.kind = StepKind::Idle; })},
  };
  // The first case shows kinds holding one kind written as a single word; the second merges kind
  // and kinds into one array; the third shows a kind that is also in kinds written once.
  for (const Case& c : cases) {
    const std::string json = korvel_profile::query_json(c.query);
    SCOPED_TRACE(json);
    // The fragment checks how kind and kinds were merged in the text, not just that the result
    // reads back.
    EXPECT_NE(json.find(c.member), std::string::npos);
    const auto parsed = korvel_profile::parse_query(json, "q.json");
    ASSERT_TRUE(parsed.ok()) << parsed.error;
    EXPECT_EQ(*parsed.value, c.read_back);
  }
}

}  // namespace
