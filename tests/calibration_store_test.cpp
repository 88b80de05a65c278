// Calibration stores: the file's round trip and strict reader, and the rules
// of merge, lookup and diff, on small hand-made stores.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "korvel/profile.h"
#include "korvel/profile/calibration_store.h"
#include "support/builders.h"
#include "support/counting_allocator.h"
#include "support/temp_folder.h"


namespace {

using korvel_profile::CalibrationKey;
using korvel_profile::PartialCalibration;
using korvel_test::compute;
using korvel_test::Metadata;
using korvel_test::report_of;
using korvel_profile::CalibrationSource;
using korvel_profile::CalibrationStore;
using korvel_profile::DiffPresence;
using korvel_profile::NamedStore;
using Dimensions = std::map<std::string, std::string>;

// Pads n with zeros to 32 digits after the "xxh3-128:" prefix, so each source number gives its own
// well-formed fingerprint; fingerprint(1) is the prefix, 31 zeros and "1". Passing the same number
// to two stores makes them share a source.
std::string fingerprint(int n) {
  return fmt::format("xxh3-128:{:032}", n);
}

// One compute sample per entry: kernel, its metadata and its cycles.
struct Sample {
  std::string kernel;
  Metadata metadata;
  // The sample runs from cycle 0 to this value, so with no invocations entry it is also the
  // recorded duration.
  std::uint32_t cycles;
};

// Puts every sample on tile 0 in one report. The default clock of 1000 Hz matches store_of's
// default, so stores built from these reports merge unless a test passes another clock.
korvel_package::ProfileReport report_with(const std::vector<Sample>& samples, std::uint64_t clock = 1000) {
  korvel_package::TileProfile tile{0, {}};
  for (const auto& s : samples) tile.samples.push_back(compute(0, s.cycles, s.kernel, s.metadata));
  return report_of(clock, {tile});
}

// Builds a store with one source named "p<source>.json" and fingerprint(source), whose partial
// holds just these samples. It uses EXPECT rather than ASSERT because gtest's ASSERT macros can
// only return from functions that return void.
CalibrationStore store_of(const std::vector<Sample>& samples, int source, std::string target = "t",
                          std::string build = "b", std::uint64_t clock = 1000) {
  const std::string file = fmt::format("p{}.json", source);
  // The trailing empty braces are the partial, which add_profile fills next.
  CalibrationStore store{std::move(target), std::move(build), {{file, 10, fingerprint(source)}}, {}};
  EXPECT_TRUE(korvel_profile::add_profile(store.partial, report_with(samples, clock)).ok());
  return store;
}

TEST(CalibrationStore, RoundTripsExactlyIncludingOddTexts) {
  // The texts cover quotes, a backslash, a newline, a control byte, a multi-byte value, an empty
  // name and value, and a kernel that differs from "gemm" only in case. The cycles include the
  // largest 32-bit count and a repeated 40, so the store holds a pair with a count above 1.
  CalibrationStore store = store_of(
      {{"gemm", {{"block", "0"}}, 40}, {"gemm", {{"block", "0"}}, 40}, {"gemm", {{"block", "0"}}, 7},
       {"k\"\\\n\x01", {{"na\"me", "v\xc3\xa9"}, {"", ""}}, 3}, {"Gemm", {}, 4294967295u}},
      1, "target \"x\"", "build\t1");
  CalibrationStore second = store_of({{"gemm", {{"block", "0"}}, 41}}, 2);
  // The source is appended and the partial merged together, so the store lists one source per
  // profile it counts.
  store.sources.push_back(second.sources[0]);
  ASSERT_TRUE(korvel_profile::merge_partials(store.partial, second.partial).ok());

  const std::string json = korvel_profile::calibration_store_json(store);
  auto parsed = korvel_profile::parse_calibration_store(json, "s.json");
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ(*parsed.value, store);
  // Writing the parsed store again must give the same bytes. This shows the writer's output
  // depends only on the store, and that the reader keeps everything the writer emits.
  EXPECT_EQ(korvel_profile::calibration_store_json(*parsed.value), json);
}

TEST(CalibrationStore, ReaderRefusesMalformedStoresNamingPathAndOffset) {
  const std::string good = korvel_profile::calibration_store_json(
      store_of({{"gemm", {{"block", "0"}}, 40}, {"gemm", {{"block", "0"}}, 50}, {"relu", {}, 5}}, 1));
  ASSERT_TRUE(korvel_profile::parse_calibration_store(good, "s.json").ok());
  // Replaces the first occurrence of `from` in a copy of the good text. If `from` is absent, the
  // EXPECT_NE fails and the text is returned unchanged, so that case fails its own ASSERT_FALSE
  // rather than indexing past the string.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // Each message is the expected start of the error. Offsets that the cases do not pin down end at
  // "(at byte". The "no sources" case cuts from the first source object to the brace closing the
  // sources array, which leaves an empty array.
  const struct {
    std::string name;
    std::string json;
    std::string message;
  } cases[] = {
      {"other format", with("\"korvel-calibration\"", "\"korvel-profile\""),
       "s.json: format: expected \"korvel-calibration\", got \"korvel-profile\" (at byte " +
           std::to_string(good.find("\"korvel-calibration\"")) + ")"},
      {"other version", with("\"format_version\": 1", "\"format_version\": 2"),
       "s.json: format_version: unsupported format version 2, expected 1 (at byte " +
           std::to_string(good.find("1,\n  \"target\"")) + ")"},
      {"missing member", with("\"build_id\": \"b\",", ""), "s.json: build_id: required member is missing"},
      {"unknown member", with("\"target\"", "\"targets\""), "s.json: targets: unknown member"},
      {"no sources", with(good.substr(good.find("{\"file\""), good.find("}\n  ],") + 1 - good.find("{\"file\"")), ""),
       "s.json: sources: a store holds at least one source"},
      {"bad fingerprint", with(fingerprint(1), "xxh3-128:XYZ"), "s.json: sources[0].fingerprint: expected \"xxh3-128:\""},
      {"summary off", with("\"median_cycles\": 40", "\"median_cycles\": 45"),
       "s.json: measurements[0]: the summary does not match cycle_counts, which give samples 2, minimum_cycles 40, "
       "median_cycles 40, p95_cycles 40, maximum_cycles 50 (at byte"},
      {"pairs not ascending", with("[[40, 1], [50, 1]]", "[[50, 1], [40, 1]]"),
       "s.json: measurements[0].cycle_counts[1]: cycles not above the previous pair's"},
      {"count of zero", with("[[40, 1], [50, 1]]", "[[40, 0], [50, 1]]"),
       "s.json: measurements[0].cycle_counts[0][1]: expected a count of at least 1, got 0"},
      {"pair of three", with("[[40, 1], [50, 1]]", "[[40, 1, 2], [50, 1]]"),
       "s.json: measurements[0].cycle_counts[0][2]: expected [cycles, count], got a third element"},
      {"no pairs", with("[[5, 1]]", "[]"), "s.json: measurements[1].cycle_counts: expected at least one [cycles, count] pair"},
      {"keys out of order", with("\"relu\"", "\"add\""),
       "s.json: measurements[1]: key not after the previous measurement's key"},
      {"empty kernel", with("\"relu\"", "\"\""), "s.json: measurements[1].key.kernel: expected a kernel name"},
      {"dimension not a string", with("\"block\": \"0\"", "\"block\": 0"),
       "s.json: measurements[0].key.dimensions.block: expected a string, got 0"},
      {"cycles out of range", with("[[5, 1]]", "[[4294967296, 1]]"),
       "s.json: measurements[1].cycle_counts[0][0]: out of range: expected an unsigned 32-bit integer"},
      {"syntax error", with("\"clock_hz\": 1000,", "\"clock_hz\": 1000,,"), "s.json: "},
      {"trailing content", good + "{}", "s.json: $: unexpected content after the top-level object (at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = korvel_profile::parse_calibration_store(c.json, "s.json");
    ASSERT_FALSE(parsed.ok());
    // Compares only a prefix of the error, so the syntax-error case only checks that the error
    // begins with the path.
    EXPECT_EQ(parsed.error.substr(0, c.message.size()), c.message) << parsed.error;
  }

  // A fingerprint repeated inside one store would count a profile twice.
  CalibrationStore twice = store_of({{"relu", {}, 5}}, 1);
  twice.sources.push_back(twice.sources[0]);
  // Raises the count to match the two listed sources. The store then stays consistent except for
  // the repeated fingerprint, which is the error the check below expects.
  twice.partial.profile_count = 2;
  auto repeated = korvel_profile::parse_calibration_store(korvel_profile::calibration_store_json(twice), "s.json");
  ASSERT_FALSE(repeated.ok());
  EXPECT_NE(repeated.error.find("sources[1].fingerprint: the same fingerprint as sources[0]"), std::string::npos)
      << repeated.error;
}

TEST(CalibrationStore, MergeIsExactAndRefusesWhatCannotBeCombined) {
  const std::vector<Sample> a_samples = {{"gemm", {{"block", "0"}}, 40}, {"relu", {}, 5}, {"gemm", {{"block", "0"}}, 10}};
  const std::vector<Sample> b_samples = {{"gemm", {{"block", "0"}}, 40}, {"gemm", {{"block", "1"}}, 70}, {"relu", {}, 6}};
  const CalibrationStore a = store_of(a_samples, 1);
  const CalibrationStore b = store_of(b_samples, 2);

  const std::vector<NamedStore> inputs = {{"a.json", a}, {"b.json", b}};
  auto merged = korvel_profile::merge_stores(inputs);
  ASSERT_TRUE(merged.ok()) << merged.error;
  // Finishing the merged partial must give the database that calibrating all six samples' reports
  // at once gives, so merging two stores loses nothing against calibrating their profiles
  // directly.
  const std::vector<korvel_package::ProfileReport> reports = {report_with(a_samples), report_with(b_samples)};
  EXPECT_EQ(korvel_profile::finish_calibration(merged.value->partial, "t", "b").value,
            korvel_profile::calibrate_profiles(reports, "t", "b").value);
  // The merged sources keep the input order, a's source before b's.
  EXPECT_EQ(merged.value->sources, (std::vector<CalibrationSource>{a.sources[0], b.sources[0]}));
  EXPECT_EQ(merged.value->partial.profile_count, 2u);

  const struct {
    std::string name;
    CalibrationStore other;
    std::string message;
  } refused[] = {
      {"target", store_of(b_samples, 2, "u"), "a.json and c.json have different targets (\"t\" and \"u\")"},
      {"build id", store_of(b_samples, 2, "t", "b2"), "a.json and c.json have different build ids (\"b\" and \"b2\")"},
      {"clock", store_of(b_samples, 2, "t", "b", 999), "a.json and c.json have different clocks (1000 Hz and 999 Hz)"},
      {"shared source", store_of(b_samples, 1),
       "a.json and c.json both hold the profile with fingerprint " + fingerprint(1) +
           " (as \"p1.json\" and \"p1.json\"); merging would count it twice"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const std::vector<NamedStore> pair = {{"a.json", a}, {"c.json", c.other}};
    auto result = korvel_profile::merge_stores(pair);
    ASSERT_FALSE(result.ok());
    // The whole message must match, naming both input names in input order.
    EXPECT_EQ(result.error, c.message);
  }
  // A shared source is found between any two inputs, not only against the first.
  const std::vector<NamedStore> three = {{"a.json", a}, {"b.json", b}, {"c.json", store_of(b_samples, 2)}};
  EXPECT_NE(korvel_profile::merge_stores(three).error.find("b.json and c.json both hold"), std::string::npos);
}

TEST(CalibrationStore, LookupTakesTheExactKeyElsePoolsKeysThatIncludeTheDimensions) {
  // The keys of "k" are: none, {a:1}, {a:1,b:2} twice (20 and 22 cycles) and {a:2,b:2}, plus "j"
  // with {a:1}. Pooling selects keys whose dimensions contain every requested pair.
  const CalibrationStore store = store_of({{"k", {}, 1},
                                           {"k", {{"a", "1"}}, 10},
                                           {"k", {{"a", "1"}, {"b", "2"}}, 20},
                                           {"k", {{"a", "1"}, {"b", "2"}}, 22},
                                           {"k", {{"a", "2"}, {"b", "2"}}, 30},
                                           {"j", {{"a", "1"}}, 5}},
                                          1);
  const struct {
    std::string name;
    std::string kernel;
    Dimensions dimensions;
    // Holds whether the answer is the exact key; nothing means the lookup must find no
    // measurement.
    std::optional<bool> exact;  // nothing: no measurement
    std::vector<Dimensions> pooled;
    std::uint64_t samples;
    std::uint32_t minimum, median, maximum;
  } cases[] = {
      {"exact without dimensions", "k", {}, true, {{}}, 1, 1, 1, 1},
      {"exact, not widened to keys that include it", "k", {{"a", "1"}}, true, {{{"a", "1"}}}, 1, 10, 10, 10},
      {"fallback pools every key with the given pair", "k", {{"b", "2"}}, false,
       {{{"a", "1"}, {"b", "2"}}, {{"a", "2"}, {"b", "2"}}}, 3, 20, 22, 30},
      {"fallback needs every given pair", "k", {{"a", "2"}, {"b", "2"}}, true, {{{"a", "2"}, {"b", "2"}}}, 1, 30, 30, 30},
      {"fallback when no key is exact", "j", {}, false, {{{"a", "1"}}}, 1, 5, 5, 5},
      {"value must match", "k", {{"a", "3"}}, std::nullopt, {}, 0, 0, 0, 0},
      {"a pair no key has", "k", {{"a", "1"}, {"c", "1"}}, std::nullopt, {}, 0, 0, 0, 0},
      {"unknown kernel", "x", {}, std::nullopt, {}, 0, 0, 0, 0},
      {"kernel is matched whole", "", {}, std::nullopt, {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = korvel_profile::lookup_calibration(store, c.kernel, c.dimensions);
    ASSERT_EQ(found.has_value(), c.exact.has_value());
    // A lookup that finds nothing has no fields to check, and the presence check above has already
    // matched it.
    if (!found) continue;
    EXPECT_EQ(found->exact, *c.exact);
    std::vector<Dimensions> pooled;
    for (const CalibrationKey& key : found->pooled_keys) {
      EXPECT_EQ(key.kernel, c.kernel);
      pooled.push_back(key.dimensions);
    }
    EXPECT_EQ(pooled, c.pooled);
    // The answer is labelled with the key that was asked for, not with any pooled key, even when
    // it was pooled.
    EXPECT_EQ(found->measurement.key, (CalibrationKey{c.kernel, c.dimensions}));
    EXPECT_EQ(found->measurement.samples, c.samples);
    EXPECT_EQ(found->measurement.minimum_cycles, c.minimum);
    EXPECT_EQ(found->measurement.median_cycles, c.median);
    EXPECT_EQ(found->measurement.maximum_cycles, c.maximum);
  }
}

TEST(CalibrationStore, DiffOrdersByRelativeMedianChangeAndGates) {
  // Every key has one sample in base. "from-zero" starts at 0 cycles, so its relative change has
  // no finite value.
  const CalibrationStore base = store_of({{"grow", {}, 100},
                                          {"shrink", {}, 100},
                                          {"same", {}, 50},
                                          {"from-zero", {}, 0},
                                          {"gone", {}, 5},
                                          {"thin", {}, 10},
                                          {"slight", {}, 1000}},
                                         1);
  // "thin" has one sample on each side; the others gain samples on the new side.
  const CalibrationStore next = store_of({{"grow", {}, 150}, {"grow", {}, 150},
                                          {"shrink", {}, 20}, {"shrink", {}, 20},
                                          {"same", {}, 50}, {"same", {}, 50},
                                          {"from-zero", {}, 3}, {"from-zero", {}, 3},
                                          {"added", {}, 7}, {"added", {}, 7},
                                          {"thin", {}, 30},
                                          {"slight", {}, 1010}, {"slight", {}, 1010}},
                                         2, "t", "b2", 2000);
  // A minimum of 0 samples keeps every key. The clocks are 1000 and 2000 Hz, so they differ.
  const auto diff = korvel_profile::diff_calibrations(base, next, 0);
  EXPECT_TRUE(diff.clocks_differ);
  const struct {
    std::string kernel;
    DiffPresence presence;
    bool grew_above_10;
  } expected[] = {
      {"from-zero", DiffPresence::Both, true},  // unbounded
      {"thin", DiffPresence::Both, true},       // +200 %
      {"shrink", DiffPresence::Both, false},    // -80 %
      {"grow", DiffPresence::Both, true},       // +50 %
      {"slight", DiffPresence::Both, false},    // +1 %
      {"same", DiffPresence::Both, false},
      {"added", DiffPresence::OnlyNew, false},
      {"gone", DiffPresence::OnlyBase, false},
  };
  ASSERT_EQ(diff.rows.size(), std::size(expected));
  for (std::size_t i = 0; i < diff.rows.size(); ++i) {
    SCOPED_TRACE(expected[i].kernel);
    EXPECT_EQ(diff.rows[i].key.kernel, expected[i].kernel);
    EXPECT_EQ(diff.rows[i].presence, expected[i].presence);
    EXPECT_EQ(diff.rows[i].base.has_value(), expected[i].presence != DiffPresence::OnlyNew);
    EXPECT_EQ(diff.rows[i].next.has_value(), expected[i].presence != DiffPresence::OnlyBase);
    // Unbounded growth from zero counts as growth above 10 %. A shrink, and a row with no base, do
    // not.
    EXPECT_EQ(korvel_profile::median_grew_above(diff.rows[i], 10.0), expected[i].grew_above_10);
  }
  EXPECT_FALSE(korvel_profile::median_grew_above(diff.rows[3], 50.0));  // exactly +50 % is not above 50

  // --min-samples 2 drops keys thin on either side they are on: every key
  // of `base` has one sample, "added" two on its one side.
  std::vector<std::string> kept;
  // With a minimum of 2, every row that touches base has one sample on that side and is dropped.
  // Only "added", with two samples on its single side, stays.
  for (const auto& row : korvel_profile::diff_calibrations(base, next, 2).rows) kept.push_back(row.key.kernel);
  EXPECT_EQ(kept, std::vector<std::string>{"added"});
  const CalibrationStore same_twice = store_of({{"a", {}, 1}, {"a", {}, 1}, {"b", {}, 2}}, 3);
  kept.clear();
  // In this store "a" has two samples and "b" one, so only "a" passes a minimum of 2 even when
  // both sides are the same store.
  for (const auto& row : korvel_profile::diff_calibrations(same_twice, same_twice, 2).rows) kept.push_back(row.key.kernel);
  EXPECT_EQ(kept, std::vector<std::string>{"a"});
  EXPECT_FALSE(korvel_profile::diff_calibrations(same_twice, same_twice, 0).clocks_differ);

  const struct {
    std::uint32_t base, next;
    std::optional<double> percent;
  } changes[] = {{100, 150, 50.0}, {100, 20, -80.0}, {0, 0, 0.0}, {0, 5, std::nullopt}, {3, 3, 0.0}};
  for (const auto& c : changes) EXPECT_EQ(korvel_profile::percent_change(c.base, c.next), c.percent) << c.base << " " << c.next;
}

// Merging K stores copies each key and pair a bounded number of times,
// however many stores there are: 300 stores of 300 keys each allocate, per
// input byte, no more than one store of the same keys merged with an empty one
// (a merge that re-copies what it has merged so far allocates about K/2 times
// more).
TEST(CalibrationStore, MergingManyStoresDoesWorkLinearInTheirKeys) {
  constexpr int kStores = 300;
  constexpr int kKeys = 300;
  std::vector<NamedStore> many;
  // Built by merging the partials one at a time. It is the expected merge result, and as a single
  // input it gives the baseline allocation.
  CalibrationStore all_in_one{"t", "b", {}, {}};
  for (int s = 0; s < kStores; ++s) {
    std::vector<Sample> samples;
    for (int k = 0; k < kKeys; ++k) {
      // Every store has the same 300 keys (the block is k % 7) with cycles s + k, so the stores
      // overlap in keys but differ in cycle counts.
      samples.push_back({fmt::format("kernel-{:04}", k), {{"block", std::to_string(k % 7)}}, static_cast<std::uint32_t>(s + k)});
    }
    // Source number s + 1 gives every store its own fingerprint, so merge_stores finds no shared
    // source to refuse.
    many.push_back({fmt::format("s{}.json", s), store_of(samples, s + 1)});
    all_in_one.sources.push_back(many.back().store.sources[0]);
    ASSERT_TRUE(korvel_profile::merge_partials(all_in_one.partial, many.back().store.partial).ok());
  }
  const std::vector<NamedStore> one = {{"all.json", all_in_one}};

  // The allocation counter is read before and after each call, and the difference is the bytes
  // that call allocated.
  std::uint64_t before = korvel_test::g_allocated_bytes.load();
  auto merged = korvel_profile::merge_stores(many);
  const std::uint64_t many_bytes = korvel_test::g_allocated_bytes.load() - before;
  before = korvel_test::g_allocated_bytes.load();
  // Merging a single store that already holds all the keys and pairs sets the scale the many-store
  // merge is held to.
  auto single = korvel_profile::merge_stores(one);
  const std::uint64_t one_bytes = korvel_test::g_allocated_bytes.load() - before;

  ASSERT_TRUE(merged.ok()) << merged.error;
  ASSERT_TRUE(single.ok()) << single.error;
  EXPECT_EQ(merged.value->partial, all_in_one.partial);
  EXPECT_EQ(merged.value->sources, all_in_one.sources);
  // A bound of four times the single-store bytes leaves room for per-input overhead. It still
  // fails if the merge re-copies what it has merged so far, as the comment above this test
  // estimates.
  EXPECT_LT(many_bytes, 4 * one_bytes) << "merging " << kStores << " stores allocated " << many_bytes
                                       << " bytes against " << one_bytes << " for one store of the same keys";
}

// Pooling P keys of one kernel merges their pairs once: 3000 keys that each
// hold one pair allocate about what one key holding all those pairs does.
TEST(CalibrationStore, PooledLookupDoesWorkLinearInThePooledKeys) {
  constexpr int kKeys = 3000;
  std::vector<Sample> spread;
  std::vector<Sample> together;
  for (int k = 0; k < kKeys; ++k) {
    // Each spread key has its own block and shares kind "a". The request for {kind:a} therefore
    // matches no key exactly and pools all 3000 keys, each with one pair.
    spread.push_back({"gemm", {{"block", std::to_string(k)}, {"kind", "a"}}, static_cast<std::uint32_t>(k)});
    // All 3000 cycles fall under the single key {kind:a}, which the lookup finds exactly; the
    // multiset of cycles, 0 to 2999, matches the spread case.
    together.push_back({"gemm", {{"kind", "a"}}, static_cast<std::uint32_t>(k)});
  }
  const CalibrationStore crafted = store_of(spread, 1);
  const CalibrationStore ordinary = store_of(together, 2);
  const Dimensions wanted = {{"kind", "a"}};

  std::uint64_t before = korvel_test::g_allocated_bytes.load();
  const auto pooled = korvel_profile::lookup_calibration(crafted, "gemm", wanted);
  const std::uint64_t crafted_bytes = korvel_test::g_allocated_bytes.load() - before;
  before = korvel_test::g_allocated_bytes.load();
  const auto exact = korvel_profile::lookup_calibration(ordinary, "gemm", wanted);
  const std::uint64_t ordinary_bytes = korvel_test::g_allocated_bytes.load() - before;

  ASSERT_TRUE(pooled && exact);
  EXPECT_FALSE(pooled->exact);
  // Both stores hold the same cycles 0 to 2999, so pooled and exact answers must agree on count,
  // median and p95.
  EXPECT_EQ(pooled->pooled_keys.size(), std::size_t{kKeys});
  EXPECT_EQ(pooled->measurement.samples, exact->measurement.samples);
  EXPECT_EQ(pooled->measurement.median_cycles, exact->measurement.median_cycles);
  EXPECT_EQ(pooled->measurement.p95_cycles, exact->measurement.p95_cycles);
  // The pooled keys themselves are part of the answer; beyond them, the pairs are merged once.
  std::uint64_t key_bytes = 0;
  // Allows sizeof a key plus 64 bytes per dimension entry for each pooled key returned, so the
  // bound only limits the work of merging the pairs.
  for (const CalibrationKey& key : pooled->pooled_keys) key_bytes += sizeof key + 64 * key.dimensions.size();
  EXPECT_LT(crafted_bytes, 4 * (ordinary_bytes + key_bytes))
      << crafted_bytes << " bytes pooling " << kKeys << " keys against " << ordinary_bytes << " for one key";
}

TEST(CalibrationStore, LookupSaysWhetherTheKernelOrTheDimensionsWereMissing) {
  const CalibrationStore store = store_of({{"gemm", {{"block", "1"}}, 10}}, 1);
  // Starts at NoKernel, so the first check shows the lookup overwrites it with NoDimensions. The
  // second check shows it is set back to NoKernel.
  korvel_profile::LookupMiss miss = korvel_profile::LookupMiss::NoKernel;
  // The kernel exists but no key has block 99, so the miss is in the dimensions.
  EXPECT_FALSE(korvel_profile::lookup_calibration(store, "gemm", {{"block", "99"}}, &miss));
  EXPECT_EQ(miss, korvel_profile::LookupMiss::NoDimensions);
  EXPECT_FALSE(korvel_profile::lookup_calibration(store, "relu", {}, &miss));
  EXPECT_EQ(miss, korvel_profile::LookupMiss::NoKernel);
}

// Writes profile files into the per-test folder from TempFolderTest. dir_ is that folder's path,
// and write_file returns the written file's path.
class CalibrateFiles : public korvel_test::TempFolderTest {
 protected:
  std::string profile(const std::string& name, const std::vector<Sample>& samples, std::uint64_t clock = 1000) {
    return write_file(name, korvel_package::profile_to_json(report_with(samples, clock)));
  }
};

// Any number of jobs gives the partial that adding the profiles one by one
// gives, and the sources in the order given.
TEST_F(CalibrateFiles, AnyJobCountGivesTheOneByOnePartial) {
  std::vector<std::string> paths;
  korvel_profile::PartialCalibration expected;
  // Seven profiles alternate between block 0 and block 1 with cycles 10 * i, and each is also
  // added to `expected` one by one in the same order.
  for (int i = 0; i < 7; ++i) {
    const std::vector<Sample> samples = {{"gemm", {{"block", std::to_string(i % 2)}}, static_cast<std::uint32_t>(10 * i)},
                                         {"relu", {}, static_cast<std::uint32_t>(i)}};
    paths.push_back(profile(fmt::format("p{}.json", i), samples));
    ASSERT_TRUE(korvel_profile::add_profile(expected, report_with(samples)).ok());
  }
  // The job counts include 0 and 16, which is more jobs than the seven files.
  for (const unsigned jobs : {1u, 3u, 16u, 0u}) {
    SCOPED_TRACE(jobs);
    korvel_profile::FileCalibrationOptions options;
    options.jobs = jobs;
    options.fingerprint = true;
    std::uint64_t last_done = 0, last_total = 0;
    // Keeps only the latest progress report, so the checks below see the final one.
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      last_done = done;
      last_total = total;
    };
    auto calibrated = korvel_profile::calibrate_files(paths, options);
    ASSERT_TRUE(calibrated.ok()) << calibrated.error;
    EXPECT_EQ(calibrated.value->partial, expected);
    ASSERT_EQ(calibrated.value->sources.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
      // Sources follow the order of `paths`, and each equals a separate fingerprint of that file,
      // whatever the job count.
      EXPECT_EQ(calibrated.value->sources[i], *korvel_profile::fingerprint_file(paths[i]).value);
      EXPECT_EQ(calibrated.value->clock_hz[i], 1000u);
    }
    EXPECT_EQ(last_done, last_total);
    std::uint64_t bytes = 0;
    for (const auto& path : paths) bytes += std::filesystem::file_size(path);
    // The final total is the sum of the files' sizes in bytes, and the final report says all of it
    // is done.
    EXPECT_EQ(last_total, bytes);
  }
}

TEST_F(CalibrateFiles, RefusesWithTheFirstProblemInTheOrderGiven) {
  const std::string a = profile("a.json", {{"gemm", {}, 10}});
  const std::string b = profile("b.json", {{"gemm", {}, 20}});
  const std::string same_as_a = profile("copy-of-a.json", {{"gemm", {}, 10}});
  const std::string slow = profile("slow.json", {{"gemm", {}, 20}}, 999);
  const std::string broken = write_file("broken.json", "{");
  // The link gives a second path to a's file, which the check must catch as the same file.
  std::filesystem::create_symlink(a, dir_ + "/link-to-a.json");
  const struct {
    std::string name;
    std::vector<std::string> paths;
    bool fingerprint;
    std::string message;  // the start of it
  } cases[] = {
      {"a path twice", {a, b, a}, false, a + " is given more than once; a profile may be counted only once"},
      {"one file by two paths", {a, dir_ + "/link-to-a.json"}, false,
       dir_ + "/link-to-a.json is given more than once; a profile may be counted only once"},
      {"standard input twice", {"-", "-"}, false, "<stdin> is given more than once; a profile may be counted only once"},
      {"standard input for a store", {"-"}, true, "standard input cannot be a source of a store"},
      {"the same contents in a store", {a, b, same_as_a}, true,
       a + " and " + same_as_a + " have the same contents (fingerprint xxh3-128:"},
      {"the same contents without a store count twice", {a, same_as_a}, false, ""},
      {"unreadable before a clock mismatch", {a, slow, broken}, false, broken + ": "},
      {"the first unreadable file", {dir_ + "/missing.json", broken}, false, dir_ + "/missing.json: "},
      {"clocks", {a, slow}, false,
       std::string(korvel_profile::kClockMismatchMessage) + "\nclocks: " + a + " 1000 Hz, " + slow + " 999 Hz"},
  };
  for (const auto& c : cases) {
    // One job and four jobs must report the same first problem, so the error does not depend on
    // which file finishes reading first.
    for (const unsigned jobs : {1u, 4u}) {
      SCOPED_TRACE(c.name + ", jobs " + std::to_string(jobs));
      korvel_profile::FileCalibrationOptions options;
      options.jobs = jobs;
      options.fingerprint = c.fingerprint;
      auto calibrated = korvel_profile::calibrate_files(c.paths, options);
      if (c.message.empty()) {
        EXPECT_TRUE(calibrated.ok()) << calibrated.error;
        continue;
      }
      ASSERT_FALSE(calibrated.ok());
      EXPECT_EQ(calibrated.error.substr(0, c.message.size()), c.message) << calibrated.error;
    }
  }
}

}  // namespace
