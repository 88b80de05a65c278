// Faults and odd input: memory running out, writes that fail part way,
// output to a full disk, and reports that are valid but suspicious.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "korvel/profile.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korvel_profile::ProfileWarningKind;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

struct Limits {
  std::optional<rlim_t> address_space_bytes;
  std::optional<rlim_t> file_size_bytes;
};

struct CommandRun {
  int status = -1;
  std::string err;
};

// Runs korvel-profile with `args` under `limits`, its standard output going
// to `out_path`, SIGXFSZ ignored as a shell with `ulimit -f` would leave it.
CommandRun run_command(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
                Limits limits = {}) {
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    std::signal(SIGXFSZ, SIG_IGN);
    if (limits.address_space_bytes) {
      const rlimit limit{*limits.address_space_bytes, *limits.address_space_bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (limits.file_size_bytes) {
      const rlimit limit{*limits.file_size_bytes, *limits.file_size_bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    std::vector<char*> argv;
    std::string command = KORVEL_PROFILE_COMMAND;
    argv.push_back(command.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  CommandRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.err = korvel_test::read_back(err_path);
  return run;
}

class HostileInputTest : public korvel_test::TempFolderTest {
 protected:
  CommandRun run(const std::vector<std::string>& args, Limits limits = {}, const std::string& out = "/dev/null") {
    return run_command(args, out, path("stderr.txt"), limits);
  }
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Files in the folder other than the command's stderr.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename() != "stderr.txt") names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

constexpr rlim_t kMiB = 1 << 20;
const std::string kAllSamples = "18446744073709551615";

TEST_F(HostileInputTest, GenerateRefusesSizesThatCannotFitBeforeBuildingAnything) {
  const struct {
    std::vector<std::string> args;
    Limits limits;
  } cases[] = {
      // One tile of 4294967295 supersteps is billions of samples, on any machine.
      {{"--tile-count", "1", "--supersteps", "4294967295"}, {}},
      {{"--tile-count", "4294967295", "--supersteps", "4294967295"}, {}},
      // A number per tile is 34 GB, and a tile of 10^8 supersteps hundreds of
      // GB; 256 MiB of address space holds neither.
      {{"--tile-count", "4294967295", "--supersteps", "1"}, {256 * kMiB, std::nullopt}},
      {{"--tile-count", "1", "--supersteps", "100000000"}, {256 * kMiB, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " x " + c.args[3]);
    if (c.limits.address_space_bytes && kSanitizerBuild) continue;  // see OutOfMemoryEndsEveryCommandWithItsMessage
    std::vector<std::string> args{"generate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", path("out.json")});
    const CommandRun r = run(args, c.limits);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("korvel-profile: generate: --tile-count " + c.args[1] + " and --supersteps " + c.args[3] +
                              " need more than ",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("MB are available"), std::string::npos) << r.err;
    EXPECT_EQ(files(), std::vector<std::string>{});
  }
}

TEST_F(HostileInputTest, OutOfMemoryEndsEveryCommandWithItsMessage) {
  if (kSanitizerBuild) GTEST_SKIP() << "sanitizer builds reserve more address space than an RLIMIT_AS test allows";
  // A profile of about 40,000 samples (12 MB) loads and answers a plain query
  // within the limit. The limit is on address space, of which the command's
  // allocator reserves 32 MiB per thread ahead of use.
  ASSERT_EQ(run({"generate", "--tile-count", "100", "--supersteps", "100", "-o", path("small.json")}).status, 0);
  const rlim_t limit = 256 * kMiB;
  ASSERT_EQ(run({"query", path("small.json")}, {limit, std::nullopt}).status, 0) << "the limit leaves room to load";

  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      // Generating holds one tile: the floor estimate (3 samples a superstep)
      // fits, the tile itself (about 4 samples with their texts) does not.
      {{"generate", "--tile-count", "1", "--supersteps", "200000", "-o", path("big.json")},
       "korvel-profile: out of memory while generating the profile\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CommandRun r = run(c.args, {limit, std::nullopt});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.message);
  }
  EXPECT_FALSE(fs::exists(path("big.json")));
  // Generating holds a tile at a time: 72 MB of profile within 128 MiB.
  ASSERT_EQ(run({"generate", "--tile-count", "600", "--supersteps", "100", "-o", path("big.json")},
                {128 * kMiB, std::nullopt})
                .status,
            0);
  // Too little to load: whichever reading thread runs out reports it.
  const CommandRun starved = run({"query", path("big.json")}, {64 * kMiB, std::nullopt});
  EXPECT_EQ(starved.status, 2);
  EXPECT_NE(starved.err.find(": out of memory"), std::string::npos) << starved.err;
  // Listing every sample: the JSON is written as it is made, so this mostly
  // fits; when it does not, it ends with the message, never an abort.
  const CommandRun all = run({"query", path("small.json"), "--samples", kAllSamples, "--format", "json"}, {limit, std::nullopt});
  EXPECT_TRUE(all.status == 0 || (all.status == 2 && all.err.find("out of memory while") != std::string::npos))
      << all.status << ": " << all.err;
}

TEST_F(HostileInputTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string target = path("good.json");
  ASSERT_EQ(run({"generate", "--tile-count", "2", "--supersteps", "2", "-o", target}).status, 0);
  const std::string old_text = korvel_test::read_back(target);
  ASSERT_FALSE(old_text.empty());
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);

  // Larger than the 64 KiB file size limit.
  const CommandRun too_large =
      run({"generate", "--tile-count", "40", "--supersteps", "40", "-o", target}, {std::nullopt, 64 * 1024});
  EXPECT_EQ(too_large.status, 2);
  EXPECT_EQ(too_large.err, "korvel-profile: " + target + ": cannot write: File too large\n");
  EXPECT_EQ(korvel_test::read_back(target), old_text);
  EXPECT_EQ(files(), std::vector<std::string>{"good.json"});

  const CommandRun full = run({"generate", "--tile-count", "2", "--supersteps", "2", "-o", "/dev/full"});
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "korvel-profile: /dev/full: cannot write: No space left on device\n");

  const CommandRun no_folder = run({"generate", "-o", path("missing/out.json")});
  EXPECT_EQ(no_folder.status, 2);
  EXPECT_EQ(no_folder.err.rfind("korvel-profile: " + path("missing/out.json") +
                                    ": cannot create a temporary file beside it: No such file or directory",
                                0),
            0u)
      << no_folder.err;

  // A successful write replaces the file whole and keeps its permissions.
  ASSERT_EQ(run({"generate", "--tile-count", "3", "--supersteps", "2", "-o", target}).status, 0);
  ASSERT_EQ(run({"generate", "--tile-count", "3", "--supersteps", "2"}, {}, path("stdout.json")).status, 0);
  EXPECT_EQ(korvel_test::read_back(target), korvel_test::read_back(path("stdout.json")));
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(files(), (std::vector<std::string>{"good.json", "stdout.json"}));
}

TEST_F(HostileInputTest, WriteOutputHelpersReplaceOnlyOnSuccess) {
  const std::string target = write_file("out.txt", "old");
  const auto failing = korvel_tool::write_output_stream(target, [](std::ostream& out) -> std::optional<korvel_tool::Failure> {
    out << "partial";
    return korvel_tool::Failure{2, "the writer gave up"};
  });
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(failing->message, "the writer gave up");
  EXPECT_EQ(korvel_test::read_back(target), "old");
  EXPECT_EQ(files(), std::vector<std::string>{"out.txt"});

  const auto streamed = korvel_tool::write_output_stream(target, [](std::ostream& out) -> std::optional<korvel_tool::Failure> {
    out << "new " << 42 << '\n';
    return std::nullopt;
  });
  EXPECT_FALSE(streamed.has_value());
  EXPECT_EQ(korvel_test::read_back(target), "new 42\n");

  const std::string fresh = path("fresh.txt");
  const auto written = korvel_tool::write_output_file(fresh, [](std::FILE* file) -> std::optional<korvel_tool::Failure> {
    std::fputs("text", file);
    return std::nullopt;
  });
  EXPECT_FALSE(written.has_value());
  EXPECT_EQ(korvel_test::read_back(fresh), "text");
  EXPECT_EQ(files(), (std::vector<std::string>{"fresh.txt", "out.txt"}));
}

TEST_F(HostileInputTest, HelpAndVersionFailOnAFullDisk) {
  for (const std::string option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    const CommandRun full = run({option}, {}, "/dev/full");
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err.rfind("korvel-profile: cannot write the output", 0), 0u) << full.err;
    EXPECT_EQ(run({option}, {}, path("out.txt")).status, 0);
    EXPECT_FALSE(korvel_test::read_back(path("out.txt")).empty());
  }
}

TEST_F(HostileInputTest, ResultsDoNotDependOnTheHashSeed) {
  // Many groups of each kind; every run of the command draws its own seed.
  ASSERT_EQ(run({"generate", "--tile-count", "30", "--supersteps", "40", "-o", path("p.json")}).status, 0);
  for (const std::string group_by : {"kernel", "phase", "tile", "metadata"}) {
    SCOPED_TRACE(group_by);
    const std::vector<std::string> args{"query", path("p.json"), "--group-by", group_by, "--metadata-key", "block",
                                        "--format", "json", "--samples", "20"};
    ASSERT_EQ(run(args, {}, path("a.json")).status, 0);
    ASSERT_EQ(run(args, {}, path("b.json")).status, 0);
    EXPECT_EQ(korvel_test::read_back(path("a.json")), korvel_test::read_back(path("b.json")));
  }
}

// --- Odd but valid reports ---

korvel_package::CycleSample sample(std::uint32_t start, std::uint32_t end) {
  korvel_package::CycleSample s;
  s.step.kind = korvel_package::ProfileStepKind::Compute;
  s.step.kernel = "k";
  s.start_cycle = start;
  s.end_cycle = end;
  return s;
}

struct Expected {
  ProfileWarningKind kind;
  std::uint32_t physical_tile;
  std::size_t tile_index;
  std::size_t other_tile_index;
  std::size_t sample_index;
};

TEST(ProfileWarnings, FindRepeatedTilesSamplesOutOfOrderAndRunsBeyondTheCounter) {
  using korvel_package::TileProfile;
  const struct {
    const char* name;
    std::vector<TileProfile> tiles;
    std::vector<Expected> expected;
  } cases[] = {
      {"ordinary tiles, wrapping once", {{7, {sample(4294967200u, 4294967290u), sample(4294967290u, 50), sample(50, 90)}}, {8, {}}}, {}},
      {"repeated physical tiles",
       {{7, {}}, {8, {}}, {7, {}}, {7, {}}},
       {{ProfileWarningKind::RepeatedPhysicalTile, 7, 2, 0, 0}, {ProfileWarningKind::RepeatedPhysicalTile, 7, 3, 0, 0}}},
      // Numbers far above the count of tiles are looked up by hash, not in an array.
      {"repeated physical tiles numbered sparsely",
       {{4294967295u, {}}, {0, {}}, {3'000'000'000u, {}}, {4294967295u, {}}, {3'000'000'000u, {}}},
       {{ProfileWarningKind::RepeatedPhysicalTile, 4294967295u, 3, 0, 0},
        {ProfileWarningKind::RepeatedPhysicalTile, 3'000'000'000u, 4, 2, 0}}},
      {"a sample before the one listed before it",
       {{3, {sample(100, 200), sample(200, 300), sample(150, 160), sample(90, 95)}}},
       {{ProfileWarningKind::SamplesOutOfOrder, 3, 0, 0, 2}}},
      {"a run longer than half the counter",
       {{4, {sample(0, 1'000'000'000), sample(1'000'000'000, 2'000'000'000), sample(2'000'000'000, 2'100'000'000),
             sample(2'100'000'000, 2'200'000'000)}}},
       {{ProfileWarningKind::RunBeyondCounter, 4, 0, 0, 3}}},
      {"one sample longer than half the counter",
       {{5, {sample(10, 3'000'000'000u)}}},
       {{ProfileWarningKind::RunBeyondCounter, 5, 0, 0, 0}}},
      // A forward step of 2^31 or more reads as a step back.
      {"a jump of more than half the counter",
       {{6, {sample(0, 10), sample(3'000'000'000u, 3'000'000'010u)}}},
       {{ProfileWarningKind::SamplesOutOfOrder, 6, 0, 0, 1}}},
      // Most tiles are cleared by a quicker pass: its edges.
      {"a run of exactly half the counter, wrapping",
       {{9, {sample(4294967000u, 1000), sample(1000, 2147483352u)}}},
       {}},
      {"a run one cycle longer than half the counter, wrapping",
       {{9, {sample(4294967000u, 1000), sample(1000, 2147483353u)}}},
       {{ProfileWarningKind::RunBeyondCounter, 9, 0, 0, 1}}},
      {"equal starts, and a step of just under half the counter",
       {{10, {sample(5, 5), sample(5, 6), sample(2147483652u, 2147483652u)}}},
       {}},
      {"a sample out of order that stays within the first one's span",
       {{11, {sample(100, 400), sample(300, 310), sample(200, 210)}}},
       {{ProfileWarningKind::SamplesOutOfOrder, 11, 0, 0, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const korvel_package::ProfileReport report{.clock_hz = 1'850'000'000, .tiles = c.tiles};
    // The records and the columns, which the command reads, find the same.
    for (const auto& warnings : {korvel_profile::profile_warnings(report),
                                 korvel_profile::profile_warnings(korvel_package::to_columns(report))}) {
      ASSERT_EQ(warnings.size(), c.expected.size());
      for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].kind, c.expected[i].kind);
        EXPECT_EQ(warnings[i].physical_tile, c.expected[i].physical_tile);
        EXPECT_EQ(warnings[i].tile_index, c.expected[i].tile_index);
        EXPECT_EQ(warnings[i].other_tile_index, c.expected[i].other_tile_index);
        EXPECT_EQ(warnings[i].sample_index, c.expected[i].sample_index);
      }
    }
  }
}

TEST_F(HostileInputTest, QueryWarnsAboutOddReportsAndKeepsItsFigures) {
  // Physical tile 7 twice; tile 7's second entry goes back in time.
  const std::string odd = write_file("odd.json", R"({"clock_hz": 1000000000, "tiles": [
    {"physical_tile": 7, "samples": [{"start_cycle": 100, "end_cycle": 120, "step": {"kind": "compute", "kernel": "a"}}]},
    {"physical_tile": 7, "samples": [{"start_cycle": 200, "end_cycle": 220, "step": {"kind": "compute", "kernel": "a"}},
                                     {"start_cycle": 150, "end_cycle": 160, "step": {"kind": "compute", "kernel": "a"}}]}]})");
  const CommandRun r = run({"query", odd, "--format", "json"}, {}, path("odd-out.json"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "korvel-profile: warning: tiles[0] and tiles[1] have the same physical_tile 7; groups count it as one tile\n"
            "korvel-profile: warning: tile 7 (tiles[1]): samples[1] starts 50 cycles before samples[0] by the counter; "
            "the run is longer than the 32-bit cycle counter can place, so later samples may get earlier offsets\n");
  // The figures are the engine's, warnings or not.
  const auto loaded = korvel_package::read_profile_file(odd);
  ASSERT_TRUE(loaded.ok());
  const auto result = korvel_profile::query(*loaded.value, {});
  ASSERT_EQ(result.groups.size(), 1u);
  EXPECT_EQ(result.groups[0].tile_count, 1u);
  EXPECT_EQ(result.groups[0].sample_count, 3u);
}

}  // namespace
