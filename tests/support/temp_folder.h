// The tests' one temp-folder fixture: a folder of its own per test (and per
// process, since ctest runs the cases of a file side by side), removed after.
#ifndef KORVEL_TESTS_SUPPORT_TEMP_FOLDER_H_
#define KORVEL_TESTS_SUPPORT_TEMP_FOLDER_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel_test {

// A new folder under gtest's temp folder named `name` and this process's id.
inline std::string make_temp_folder(std::string_view name) {
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / ("korvel_" + std::string(name) + "_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline std::string read_back(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempFolderTest : public testing::Test {
 protected:
  void SetUp() override { dir_ = make_temp_folder(testing::UnitTest::GetInstance()->current_test_info()->name()); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Writes `bytes` to the file `name` in the folder; returns its path.
  std::string write_file(const std::string& name, const std::string& bytes) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  std::string dir_;
};

}  // namespace korvel_test

#endif  // KORVEL_TESTS_SUPPORT_TEMP_FOLDER_H_
