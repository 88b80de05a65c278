// The one output writer: what it does with each kind of target, that a
// replaced file keeps its mode, and that a signal during a write leaves no
// temporary file and the old contents in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include "korvel/profile/calibration_store.h"
#include "profile/internal/output_file.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korvel_package::Status;
using korvel_profile::internal::write_output_file;

class OutputFile : public korvel_test::TempFolderTest {
 protected:
  // Files in the folder other than the ones named: a temporary left behind.
  std::vector<std::string> leftovers(const std::set<std::string>& expected) const {
    std::vector<std::string> extra;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (!expected.contains(entry.path().filename().string())) extra.push_back(entry.path().filename().string());
    }
    return extra;
  }
};

Status write_text(const std::string& path, const std::string& text) {
  return write_output_file(path, [&](std::FILE* file) {
    std::fwrite(text.data(), 1, text.size(), file);
    return Status::success();
  });
}

mode_t mode_of(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST_F(OutputFile, EachKindOfTargetIsWrittenWhereItIs) {
  // A regular file of mode 600 stays private; a new file gets the umask's mode.
  const std::string store = write_file("private.json", "old");
  ASSERT_EQ(chmod(store.c_str(), 0600), 0);
  ASSERT_TRUE(write_text(store, "new").ok());
  EXPECT_EQ(korvel_test::read_back(store), "new");
  EXPECT_EQ(mode_of(store), 0600u);
  const mode_t mask = umask(022);
  const std::string fresh = dir_ + "/fresh.json";
  ASSERT_TRUE(write_text(fresh, "x").ok());
  EXPECT_EQ(mode_of(fresh), 0644u);
  umask(mask);

  // A symbolic link, a relative one to a dangling target and a chain: the
  // file at the end is written and the links stay links.
  const std::string target = write_file("target.json", "old");
  fs::create_symlink("target.json", dir_ + "/link.json");
  fs::create_symlink(dir_ + "/link.json", dir_ + "/chain.json");
  fs::create_symlink("not-yet.json", dir_ + "/dangling.json");
  ASSERT_TRUE(write_text(dir_ + "/chain.json", "through a chain").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ + "/link.json"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/chain.json"));
  EXPECT_EQ(korvel_test::read_back(target), "through a chain");
  ASSERT_TRUE(write_text(dir_ + "/dangling.json", "made").ok());
  EXPECT_TRUE(fs::is_symlink(dir_ + "/dangling.json"));
  EXPECT_EQ(korvel_test::read_back(dir_ + "/not-yet.json"), "made");

  // A character device is written in place and stays a device.
  ASSERT_TRUE(write_text("/dev/null", "into the void").ok());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  // A FIFO is written in place: a reader on the other end gets the bytes.
  const std::string fifo = dir_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = korvel_test::read_back(fifo); });
  const Status through_fifo = write_text(fifo, "through the pipe");
  reader.join();
  ASSERT_TRUE(through_fifo.ok()) << through_fifo.error;
  EXPECT_EQ(got, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));

  EXPECT_EQ(leftovers({"private.json", "fresh.json", "target.json", "link.json", "chain.json", "dangling.json",
                       "not-yet.json", "pipe"}),
            std::vector<std::string>{});
}

TEST_F(OutputFile, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  const std::string path = write_file("kept.json", "old");
  const Status failed = write_output_file(path, [](std::FILE* file) {
    std::fputs("half", file);
    return Status::failure("stopped halfway");
  });
  EXPECT_EQ(failed.error, "stopped halfway");
  EXPECT_EQ(korvel_test::read_back(path), "old");
  EXPECT_EQ(leftovers({"kept.json"}), std::vector<std::string>{});

  const Status no_folder = write_text(dir_ + "/missing/x.json", "x");
  EXPECT_EQ(no_folder.error.rfind(dir_ + "/missing/x.json: cannot create a temporary file beside it: ", 0), 0u)
      << no_folder.error;
}

TEST_F(OutputFile, ASignalDuringTheWriteRemovesTheTemporary) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string path = write_file("store.json", "old");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::signal(signal, SIG_DFL);
      const Status ignored = write_output_file(path, [&](std::FILE* file) {
        std::fputs("half a store", file);
        std::fflush(file);
        raise(signal);  // as if sent from outside while writing
        return Status::success();
      });
      _exit(ignored.ok() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "signal " << signal << ", status " << status;
    EXPECT_EQ(korvel_test::read_back(path), "old");
    EXPECT_EQ(leftovers({"store.json"}), std::vector<std::string>{}) << "signal " << signal;
  }
}

TEST_F(OutputFile, TheStoreWriterGoesThroughIt) {
  korvel_profile::CalibrationStore store{"t", "b", {{"p.json", 1, "xxh3-128:" + std::string(32, '0')}}, {}};
  store.partial.profile_count = 1;
  const std::string path = write_file("s.json", "old");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(korvel_profile::write_calibration_store(store, path).ok());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(korvel_test::read_back(path), korvel_profile::calibration_store_json(store));
  ASSERT_TRUE(korvel_profile::write_calibration_store(store, "/dev/null").ok());
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
