// serve runs in a program of its own, korvel-profile-serve, so that only it
// loads the HTTP library and what that pulls in (TLS, compression). These
// check what each program loads, that korvel-profile hands serve's command
// line over unchanged and without a shell, and what it says when the server
// program is missing. The server itself, reached through korvel-profile
// serve, is tested in viewer_cli_test.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/command_runner.h"

namespace {

namespace fs = std::filesystem;

// The DT_NEEDED entries of the 64-bit ELF file at `path`, read from its
// dynamic section; `error` says why there are none.
std::vector<std::string> needed_libraries(const fs::path& path, std::string& error) {
  const std::string file = korvel_test::read_file(path);
  Elf64_Ehdr header;
  if (file.size() < sizeof header || file.compare(0, SELFMAG, ELFMAG) != 0 || file[EI_CLASS] != ELFCLASS64) {
    error = "not a 64-bit ELF file";
    return {};
  }
  std::memcpy(&header, file.data(), sizeof header);
  const auto section = [&](std::size_t index) {
    Elf64_Shdr entry{};
    const std::size_t at = header.e_shoff + index * header.e_shentsize;
    if (index < header.e_shnum && at + sizeof entry <= file.size()) std::memcpy(&entry, file.data() + at, sizeof entry);
    return entry;
  };
  std::vector<std::string> needed;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr dynamic = section(i);
    if (dynamic.sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr names = section(dynamic.sh_link);
    for (std::size_t at = dynamic.sh_offset; at + sizeof(Elf64_Dyn) <= dynamic.sh_offset + dynamic.sh_size;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, file.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      if (entry.d_tag != DT_NEEDED || entry.d_un.d_val >= names.sh_size) continue;
      needed.emplace_back(file.c_str() + names.sh_offset + entry.d_un.d_val);
    }
  }
  if (needed.empty()) error = "no DT_NEEDED entry";
  return needed;
}

// Parts of the names of the HTTP library and of the libraries it brings.
const std::vector<std::string> kServerOnlyLibraries = {"httplib", "libssl", "libcrypto", "brotli"};

std::vector<std::string> server_only_among(const std::vector<std::string>& libraries) {
  std::vector<std::string> found;
  for (const std::string& library : libraries) {
    for (const std::string& part : kServerOnlyLibraries) {
      if (korvel_test::contains(library, part)) found.push_back(library);
    }
  }
  return found;
}

TEST(ServeProgram, OnlyTheServerLinksTheHttpLibrary) {
  std::string error;
  const auto command = needed_libraries(KORVEL_PROFILE_COMMAND, error);
  ASSERT_FALSE(command.empty()) << KORVEL_PROFILE_COMMAND << ": " << error;
  EXPECT_NE(std::find(command.begin(), command.end(), "libc.so.6"), command.end());
  EXPECT_EQ(server_only_among(command), std::vector<std::string>{});

  const auto server = needed_libraries(KORVEL_SERVER_COMMAND, error);
  EXPECT_TRUE(std::any_of(server.begin(), server.end(),
                          [](const std::string& library) { return korvel_test::contains(library, "httplib"); }))
      << KORVEL_SERVER_COMMAND << ": " << error;

  // The Python module is built only in some configurations.
  const fs::path module_dir = fs::path(KORVEL_BINARY_DIR) / "python" / "korvel";
  if (!fs::is_directory(module_dir)) return;
  for (const auto& entry : fs::directory_iterator(module_dir)) {
    if (entry.path().extension() != ".so") continue;
    const auto module = needed_libraries(entry.path(), error);
    ASSERT_FALSE(module.empty()) << entry.path() << ": " << error;
    EXPECT_EQ(server_only_among(module), std::vector<std::string>{}) << entry.path();
  }
}

// What the dynamic loader would load for korvel-profile, dependencies of
// dependencies included, without running it.
TEST(ServeProgram, TheCommandLoadsNothingOfTheServer) {
  const auto scratch = korvel_test::scratch_dir("serve_program");
  const fs::path listed = scratch / "loaded";
  const std::string command = "LD_TRACE_LOADED_OBJECTS=1 " + korvel_test::shell_quote(KORVEL_PROFILE_COMMAND) + " >" +
                              korvel_test::shell_quote(listed.string()) + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << korvel_test::read_file(listed);
  const auto loaded = korvel_test::lines_of(korvel_test::read_file(listed));
  ASSERT_TRUE(std::any_of(loaded.begin(), loaded.end(),
                          [](const std::string& line) { return korvel_test::contains(line, "libc.so"); }))
      << korvel_test::read_file(listed);
  EXPECT_EQ(server_only_among(loaded), std::vector<std::string>{});
}

// A folder holding a copy of korvel-profile and, when given, a server program
// of `server_script`'s text.
fs::path command_alone(const std::string& name, const std::string& server_script = {}) {
  const fs::path folder = korvel_test::scratch_dir("serve_program") / name;
  fs::create_directories(folder);
  fs::copy_file(KORVEL_PROFILE_COMMAND, folder / "korvel-profile", fs::copy_options::overwrite_existing);
  if (!server_script.empty()) {
    korvel_test::write_file(folder / "korvel-profile-serve", server_script);
    fs::permissions(folder / "korvel-profile-serve", fs::perms::owner_all);
  }
  return folder;
}

// Runs the copy in `folder` with `args`; `environment` ("NAME=value ...",
// or "env -u NAME") goes before it on the shell's line.
korvel_test::CommandRun run_in(const fs::path& folder, const std::vector<std::string>& args,
                               const std::string& environment = {}) {
  const fs::path scratch = folder / "run";
  fs::create_directories(scratch);
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  std::string command = "cd " + korvel_test::shell_quote(KORVEL_SOURCE_DIR) + " && " + environment + " " +
                        korvel_test::shell_quote((folder / "korvel-profile").string());
  for (const std::string& arg : args) command += ' ' + korvel_test::shell_quote(arg);
  command += " </dev/null >" + korvel_test::shell_quote(out.string()) + " 2>" + korvel_test::shell_quote(err.string());
  const int raw = std::system(command.c_str());
  korvel_test::CommandRun run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = korvel_test::read_file(out);
  run.err = korvel_test::read_file(err);
  return run;
}

TEST(ServeProgram, HandsTheCommandLineOverAsParsed) {
  // A stand-in for the server that prints its arguments, one a line.
  const fs::path folder = command_alone("echoing", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\nexit 7\n");
  const std::vector<std::string> args = {"serve", "-q", "--port", "8080", "--host", "127.0.0.2", "--",
                                         "-a profile $(touch x) 'quoted' \"and\" ;|*.json"};
  const korvel_test::CommandRun run = run_in(folder, args);
  EXPECT_EQ(run.status, 7) << run.err;  // the stand-in's own status: nothing came back to korvel-profile
  EXPECT_EQ(run.err, "");
  std::string expected = (folder / "korvel-profile-serve").string() + "\n";
  for (const std::string& arg : args) expected += arg + "\n";
  EXPECT_EQ(run.out, expected);
  EXPECT_FALSE(fs::exists(fs::path(KORVEL_SOURCE_DIR) / "x"));
}

// Linked with mimalloc, the command starts itself once more with the
// allocator's large pages asked for in its environment (they can only be
// asked for before main), unless the user set the variable either way. The
// server program, started from the command, shows what the command had.
TEST(ServeProgram, TheCommandAsksItsAllocatorForLargePagesOnce) {
  std::string error;
  const auto command = needed_libraries(KORVEL_PROFILE_COMMAND, error);
  const bool with_mimalloc = std::any_of(command.begin(), command.end(), [](const std::string& library) {
    return korvel_test::contains(library, "mimalloc");
  });
  const fs::path folder = command_alone(
      "large_pages", "#!/bin/sh\nprintf '%s\\n' \"${MIMALLOC_LARGE_OS_PAGES-unset}\" \"$@\"\nexit 0\n");
  const struct {
    std::string environment;
    std::string seen;
  } cases[] = {
      {"env -u MIMALLOC_LARGE_OS_PAGES", with_mimalloc ? "1" : "unset"},
      {"MIMALLOC_LARGE_OS_PAGES=0", "0"},
      {"MIMALLOC_LARGE_OS_PAGES=1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    const korvel_test::CommandRun run = run_in(folder, {"serve", "--port", "0", "a b.json"}, c.environment);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The arguments survive the restart unchanged.
    EXPECT_EQ(run.out, c.seen + "\nserve\n--port\n0\na b.json\n");
  }
}

TEST(ServeProgram, WithoutTheServerProgramServeFailsNamingIt) {
  const fs::path folder = command_alone("alone");
  const std::string server = (folder / "korvel-profile-serve").string();
  const korvel_test::CommandRun missing = run_in(folder, {"serve", "examples/profile.json"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "korvel-profile: cannot start the server " + server +
                             ": No such file or directory\n"
                             "korvel-profile: serve needs korvel-profile-serve installed beside korvel-profile\n");

  // What korvel-profile answers itself needs no server program.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of it
    std::string err;  // a part of it
  };
  const std::vector<Case> cases = {
      {{"serve", "--help"}, 0, "korvel-profile serve [OPTIONS] PROFILE", ""},
      {{"help", "serve"}, 0, "korvel-profile serve [OPTIONS] PROFILE", ""},
      {{"--help"}, 0, "  serve ", ""},
      {{"serve", "examples/profile.json", "--port", "65536"}, 2, "", "--port: expected a port number"},
      {{"serve"}, 2, "", "PROFILE"},
      {{"query", "examples/profile.json", "--limit", "1"}, 0, "2690 samples on 16 tiles", ""},
  };
  for (const Case& c : cases) {
    const korvel_test::CommandRun run = run_in(folder, c.args);
    std::string words;
    for (const std::string& arg : c.args) words += arg + " ";
    SCOPED_TRACE(words);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(korvel_test::contains(run.out, c.out)) << run.out;
    EXPECT_TRUE(korvel_test::contains(run.err, c.err)) << run.err;
    EXPECT_FALSE(korvel_test::contains(run.err, "cannot start the server")) << run.err;
  }
}

}  // namespace
