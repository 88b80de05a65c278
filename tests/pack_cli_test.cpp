// korvel-profile pack and unpack: every subcommand answers the same from a
// packed file as from its JSON, and JSON -> packed -> JSON -> packed is
// byte-identical from the first packed file on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_runner.h"

namespace {

using korvel_test::CommandRun;

// The static means scratch_dir runs on the first call only, and every later run shares that
// folder.
CommandRun run(const std::vector<std::string>& args) {
  static const auto scratch = korvel_test::scratch_dir("pack_cli_test");
  return korvel_test::run_command(scratch, args);
}

// Packs the example JSON, then runs each subcommand once on the JSON and once on the packed file,
// and expects the same outcome from both.
TEST(PackCommand, EverySubcommandAnswersTheSameFromAPackedFile) {
  const auto scratch = korvel_test::scratch_dir("pack_cli_test");
  const std::string packed = (scratch / "profile.korvel").string();
  const std::string json = std::string(KORVEL_SOURCE_DIR) + "/examples/profile.json";
  const CommandRun pack = run({"pack", json, "-o", packed});
  ASSERT_EQ(pack.status, 0) << pack.err;
  // Packing with -o writes nothing to standard output.
  EXPECT_EQ(pack.out, "");

  // Each entry is a subcommand and its options, without an input; the input path is inserted at
  // index 1. For example, {"query", "--group-by", "tile", ...} becomes {"query", json,
  // "--group-by", "tile", ...}.
  const std::vector<std::vector<std::string>> looks = {
      {"query"},
      {"query", "--group-by", "tile", "--format", "json"},
      {"query", "--query", "examples/compute-by-tile.json", "--format", "csv"},
      {"calibrate", "--target", "t", "--build-id", "b", "--format", "json"},
      {"timeline", "--format", "json"},
  };
  for (const auto& look : looks) {
    // The trace label is the subcommand and its first option, such as "query --group-by", or just
    // "query" when there are no options.
    SCOPED_TRACE(look[0] + (look.size() > 1 ? " " + look[1] : ""));
    std::vector<std::string> on_json = look, on_packed = look;
    on_json.insert(on_json.begin() + 1, json);
    on_packed.insert(on_packed.begin() + 1, packed);
    const CommandRun from_json = run(on_json);
    const CommandRun from_packed = run(on_packed);
    // Only the status and standard output are compared; standard error is shown solely when the
    // check fails.
    EXPECT_EQ(from_packed.status, from_json.status) << from_packed.err;
    EXPECT_EQ(from_packed.out, from_json.out);
  }
  // diff takes the JSON and its packed file as its two inputs and must exit with 0.
  const CommandRun diff = run({"diff", json, packed, "--format", "json"});
  EXPECT_EQ(diff.status, 0) << diff.err;
}

// The source JSON is never compared byte for byte, because its formatting need not match unpack's.
// Only the first and second packed files must be equal.
TEST(PackCommand, RoundTripIsByteIdenticalFromTheFirstPackedFile) {
  const auto scratch = korvel_test::scratch_dir("pack_cli_test");
  const std::string first = (scratch / "first.korvel").string(), json = (scratch / "back.json").string(),
                    second = (scratch / "second.korvel").string();
  ASSERT_EQ(run({"pack", "examples/profile.json", "-o", first}).status, 0);
  ASSERT_EQ(run({"unpack", first, "-o", json}).status, 0);
  ASSERT_EQ(run({"pack", json, "-o", second}).status, 0);
  EXPECT_EQ(korvel_test::read_file(second), korvel_test::read_file(first));
  // unpack of the JSON itself writes the same text as unpack of its packed file.
  const CommandRun unpacked = run({"unpack", first, "-o", "-"});
  EXPECT_EQ(unpacked.out, korvel_test::read_file(json));
}

TEST(PackCommand, RefusesWhatItCannotRead) {
  const auto scratch = korvel_test::scratch_dir("pack_cli_test");
  const std::string damaged = (scratch / "damaged.korvel").string();
  ASSERT_EQ(run({"pack", "examples/profile.json", "-o", damaged}).status, 0);
  std::string bytes = korvel_test::read_file(damaged);
  // Flips bit 0x10 of the middle byte. The expected message names a section checksum, so this byte
  // is expected to fall inside a section and not in the header, the table or the trailer.
  bytes[bytes.size() / 2] ^= 0x10;
  korvel_test::write_file(damaged, bytes);
  // query reads only its input. unpack and pack also write, so they are given -o, and all three
  // must refuse the damaged file before writing anything.
  for (const std::string subcommand : {"query", "unpack", "pack"}) {
    SCOPED_TRACE(subcommand);
    std::vector<std::string> args = {subcommand, damaged};
    if (subcommand != "query") args.insert(args.end(), {"-o", (scratch / "out").string()});
    const CommandRun result = run(args);
    // Exit status 2 marks input that cannot be read, as distinct from other failures.
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(damaged + ": section \""), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("is damaged (its checksum does not match)"), std::string::npos) << result.err;
  }
  // Without -o the packed bytes go to standard output (here not a terminal), as -o would write them.
  const std::string packed = (scratch / "good.korvel").string();
  ASSERT_EQ(run({"pack", "examples/profile.json", "-o", packed}).status, 0);
  // The captured standard output is not a terminal, so pack writes its bytes there, and they must
  // equal the file written with -o.
  const CommandRun to_stdout = run({"pack", "examples/profile.json"});
  EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
  EXPECT_EQ(to_stdout.out, korvel_test::read_file(packed));
}

}  // namespace
