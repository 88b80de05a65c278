#include "command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "korvel/package/profile_file.h"
#include "package/internal/decimal.h"
#include "report_output.h"

namespace korvel_tool {
namespace {

// Shows progress of a long load on stderr, only when a person watches it: after
// the first second and only when stderr is a terminal. Files loading at the
// same time share one line.
class LoadProgress {
 public:
  LoadProgress(std::string name, std::size_t file_count)
      : name_(std::move(name)), enabled_(isatty(STDERR_FILENO) == 1), done_(file_count), total_(file_count) {}
  ~LoadProgress() {
    if (shown_) std::fputs("\r\x1b[K", stderr);
  }

  // The callback of file `file`; it may be called from the thread loading it.
  korvel_package::ReadProgress callback(std::size_t file) {
    if (!enabled_) return {};
    return [this, file](std::size_t done, std::size_t total) {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      if (elapsed < std::chrono::seconds(1)) return;
      const std::lock_guard<std::mutex> lock(mutex_);
      done_[file] = done;
      total_[file] = total;
      std::size_t all_done = 0, all_total = 0;
      for (std::size_t f = 0; f < done_.size(); ++f) {
        all_done += done_[f];
        all_total += total_[f];
      }
      shown_ = true;
      const double percent =
          all_total == 0 ? 100.0 : 100.0 * static_cast<double>(all_done) / static_cast<double>(all_total);
      std::fputs(fmt::format("\r\x1b[Kloading {}: {:.0f}% of {} MB", printable(name_), percent, all_total / 1'000'000)
                     .c_str(),
                 stderr);
    };
  }

 private:
  std::string name_;
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::vector<std::size_t> done_;   // bytes parsed, per file
  std::vector<std::size_t> total_;  // bytes in all, per file, once known
};

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  if (korvel_package::internal::parse_decimal(text, max, value) != korvel_package::internal::Decimal::ok) return std::nullopt;
  return value;
}

std::optional<Failure> load_profile(const std::string& path, korvel_package::ProfileReport& report) {
  LoadProgress progress(path, 1);
  auto loaded = korvel_package::read_profile_file(path, progress.callback(0));
  if (!loaded.ok()) return Failure{kUsageOrInputError, std::move(loaded.error)};
  report = std::move(*loaded.value);
  return std::nullopt;
}

std::optional<Failure> load_profiles(const std::vector<std::string>& paths,
                                     std::vector<korvel_package::ProfileReport>& reports) {
  std::string names;
  for (const auto& path : paths) names += (names.empty() ? "" : ", ") + path;
  LoadProgress progress(names, paths.size());
  std::vector<korvel_package::Result<korvel_package::ProfileReport>> loaded(paths.size());
  {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < paths.size(); ++i) {
      threads.emplace_back([&, i] { loaded[i] = korvel_package::read_profile_file(paths[i], progress.callback(i)); });
    }
    if (!paths.empty()) loaded[0] = korvel_package::read_profile_file(paths[0], progress.callback(0));
    for (auto& thread : threads) thread.join();
  }
  reports.clear();
  reports.reserve(paths.size());
  for (auto& result : loaded) {
    if (!result.ok()) return Failure{kUsageOrInputError, std::move(result.error)};
    reports.push_back(std::move(*result.value));
  }
  return std::nullopt;
}

void finish_with(const std::string& text, int status) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fputs(fmt::format("korvel-profile: cannot write the output: {}\n", std::strerror(errno)).c_str(), stderr);
    std::_Exit(kUsageOrInputError);
  }
  std::_Exit(status);
}

}  // namespace korvel_tool
