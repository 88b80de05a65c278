// Profile files as files: missing, empty or a directory, standard input and
// output, pipes, input that is not JSON at all, and failed writes.
#include "korvel/package/profile_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "korvel/package/synthetic_profile.h"
#include "support/profile_documents.h"

namespace {

// The documents, reads and records of support/profile_documents.h.
using namespace korvel_test;

TEST_F(ProfileFileTest, FileLevelFailuresNameTheFile) {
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
    EXPECT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error, c.error);
  }
  EXPECT_EQ(korvel_package::parse_profile("", "memory").error, "memory: $: empty document, expected a JSON object");
}

// Redirects standard input (or output) to `path` for the lifetime of the guard.
class Redirect {
 public:
  Redirect(int fd, const std::string& path, int flags) : fd_(fd), saved_(::dup(fd)) {
    const int file = ::open(path.c_str(), flags, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

TEST_F(ProfileFileTest, DashReadsStandardInputAndWritesStandardOutput) {
  const ProfileReport report = korvel_package::generate_profile({.tile_count = 2, .superstep_count = 3});
  const std::string out_path = dir_ + "/stdout.json";
  {
    std::fflush(stdout);
    Redirect to_file(STDOUT_FILENO, out_path, O_WRONLY | O_CREAT | O_TRUNC);
    EXPECT_TRUE(korvel_package::write_profile_file(report, "-").ok());
    std::fflush(stdout);
  }
  EXPECT_EQ(read_back(out_path), korvel_package::profile_to_json(report));
  {
    Redirect from_file(STDIN_FILENO, out_path, O_RDONLY);
    auto loaded = korvel_package::read_profile_file("-");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    EXPECT_EQ(*loaded.value, report);
  }
  const std::string bad = write_file("bad.json", R"({"clock_hz":1})");
  Redirect from_bad(STDIN_FILENO, bad, O_RDONLY);
  EXPECT_EQ(korvel_package::read_profile_file("-").error, "<stdin>: tiles: required member is missing");
}

// Input that does not start with an object fails at its first byte, read no
// further; a regular file is not read through.
TEST_F(ProfileFileTest, NotJsonFailsAtOnceWithItsOffset) {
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
  const std::string fifo = dir_ + "/input.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto read_from_pipe = [&](const std::string& bytes, std::size_t cap) {
    std::thread writer([&] {
      const int fd = ::open(fifo.c_str(), O_WRONLY);
      if (fd < 0) return;
      for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (wrote <= 0) break;
        at += static_cast<std::size_t>(wrote);
      }
      ::close(fd);
    });
    korvel_package::ReadOptions options;
    options.max_stream_bytes = cap;
    auto read = korvel_package::read_profile_file(fifo, options);
    writer.join();
    return read;
  };
  const std::string profile = R"({"clock_hz":1,"tiles":[{"physical_tile":0,"samples":[]}]})";
  const std::string padded = "{" + std::string(100000, ' ') + profile.substr(1);
  EXPECT_TRUE(read_from_pipe(profile, 1000).ok());
  EXPECT_EQ(read_from_pipe(padded, 1000).error,
            fifo + ": more than 1000 bytes from a pipe or device, which is read whole into memory; give the path of "
                   "a regular file instead");
  EXPECT_EQ(read_from_pipe("nonsense " + std::string(1 << 22, 'x'), 1000).error,
            fifo + ": $: expected an object, got nonsense (at byte 0)");
}

TEST_F(ProfileFileTest, WriteFailuresNameTheFile) {
  const ProfileReport report = korvel_package::generate_profile({.tile_count = 2, .superstep_count = 2});
  const std::string no_dir = dir_ + "/no/such/dir.json";
  EXPECT_EQ(korvel_package::write_profile_file(report, no_dir).error,
            no_dir + ": cannot open for writing: No such file or directory");
  EXPECT_EQ(korvel_package::write_profile_file(report, dir_).error, dir_ + ": cannot open for writing: Is a directory");
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_EQ(korvel_package::write_profile_file(report, "/dev/full").error,
              "/dev/full: cannot write: No space left on device");
  }
}

}  // namespace
