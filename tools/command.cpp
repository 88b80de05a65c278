#include "command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvel/package/profile_file.h"
#include "options.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

// Shows progress of a long load on stderr, only when a person watches it: after
// the first second and only when stderr is a terminal.
class LoadProgress {
 public:
  explicit LoadProgress(std::string name) : name_(std::move(name)), enabled_(isatty(STDERR_FILENO) == 1) {}
  ~LoadProgress() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
  }

  korvel_package::ReadProgress callback() {
    if (!enabled_) return {};
    return [this](std::size_t done, std::size_t total) {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      if (elapsed < std::chrono::seconds(1)) return;
      shown_ = true;
      const double percent = total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
      std::fputs(fmt::format("\r\x1b[Kloading {}: {:.0f}% of {} MB", printable(name_), percent, total / 1'000'000)
                     .c_str(),
                 stderr);
    };
  }

 private:
  std::string name_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

std::optional<Failure> load_profile(const std::string& path, korvel_package::ProfileReport& report) {
  LoadProgress progress(path == "-" ? "<stdin>" : path);  // as the reader's messages name it
  auto loaded = korvel_package::read_profile_file(path, progress.callback());
  if (!loaded.ok()) return Failure{kUsageOrInputError, input_error_message(path, std::move(loaded.error))};
  report = std::move(*loaded.value);
  return std::nullopt;
}

void finish_with(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs(fmt::format("korvel-profile: cannot write the output: {}\n", std::strerror(errno)).c_str(), stderr);
    std::_Exit(kUsageOrInputError);
  }
  std::_Exit(0);
}

}  // namespace korvel_tool
