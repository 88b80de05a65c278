#include "command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

#include "korvel/package/profile_file.h"
#include "korvel/profile/profile_warnings.h"
#include "package/internal/decimal.h"
#include "options.h"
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

std::string& activity_name() {
  static std::string name = "starting";
  return name;
}

// The temporary file being written, removed by a signal that ends the command
// before it is renamed. Plain storage: a signal handler may only read it.
char g_temporary_path[4096];
volatile std::sig_atomic_t g_has_temporary = 0;

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_temporary_and_die(int signal) {
  if (g_has_temporary != 0) unlink(g_temporary_path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

// A temporary file beside the target, removed again unless it was renamed
// into place; signals that end the command remove it too.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { discard(); }

  // Creates it; errno tells why when this fails.
  bool create(const std::filesystem::path& target) {
    std::filesystem::path pattern = target.parent_path();
    if (pattern.empty()) pattern = ".";
    std::string leaf(1, '.');
    leaf.append(target.filename().string());
    leaf.append(".tmp-XXXXXX");
    pattern /= leaf;
    std::string name = pattern.string();
    if (name.size() >= sizeof g_temporary_path) {
      errno = ENAMETOOLONG;
      return false;
    }
    struct sigaction on_signal {};
    on_signal.sa_handler = remove_temporary_and_die;
    sigemptyset(&on_signal.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &on_signal, &previous_[i]);
    installed_ = true;
    const int fd = mkstemp(name.data());
    if (fd < 0) return false;
    std::memcpy(g_temporary_path, name.c_str(), name.size() + 1);
    g_has_temporary = 1;
    path_ = std::move(name);
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      const int error = errno;
      close(fd);
      errno = error;
      return false;
    }
    return true;
  }

  std::FILE* file() const { return file_; }

  // Flushes, syncs and closes the file, then renames it to `target`; false
  // with errno set when any step fails.
  bool commit(const std::filesystem::path& target, mode_t mode) {
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) return fail_keeping_errno();
    if (fchmod(fileno(file_), mode) != 0 || fsync(fileno(file_)) != 0) return fail_keeping_errno();
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) return false;
    if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    g_has_temporary = 0;
    path_.clear();
    // The rename itself lasts once the folder is synced; a failure here
    // leaves a complete file, so it is not reported.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
      fsync(dir);
      close(dir);
    }
    return true;
  }

 private:
  bool fail_keeping_errno() {
    if (errno == 0) errno = EIO;
    return false;
  }

  void discard() {
    const int error = errno;
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
    if (!path_.empty()) unlink(path_.c_str());
    g_has_temporary = 0;
    path_.clear();
    if (installed_) {
      for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &previous_[i], nullptr);
      installed_ = false;
    }
    errno = error;
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  bool installed_ = false;
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
};

// A std::streambuf that hands everything to a stdio stream.
class FileStreamBuffer : public std::streambuf {
 public:
  explicit FileStreamBuffer(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

Failure write_failure(const std::string& path, int error) {
  return Failure{kUsageOrInputError, fmt::format("{}: cannot write: {}", printable(path), std::strerror(error))};
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  if (korvel_package::internal::parse_decimal(text, max, value) != korvel_package::internal::Decimal::ok) return std::nullopt;
  return value;
}

Activity::Activity(std::string what) : previous_(std::move(activity_name())), exceptions_(std::uncaught_exceptions()) {
  activity_name() = std::move(what);
}

Activity::~Activity() {
  if (std::uncaught_exceptions() > exceptions_) return;  // keep the name for the message
  activity_name() = std::move(previous_);
}

const std::string& current_activity() { return activity_name(); }

std::optional<Failure> flush_standard_output() {
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::cout.fail()) {
    // errno still names the failed write unless it came through std::cout,
    // which keeps only that it failed.
    if (errno == 0) return Failure{kUsageOrInputError, "cannot write the output"};
    return Failure{kUsageOrInputError, fmt::format("cannot write the output: {}", std::strerror(errno))};
  }
  return std::nullopt;
}

std::optional<Failure> write_output_file(const std::string& path, const FileWriter& writer) {
  Activity doing(path == "-" ? std::string("writing the output") : "writing " + printable(path));
  if (path == "-") {
    if (auto failure = writer(stdout)) return failure;
    return flush_standard_output();
  }
  std::filesystem::path target = path;
  struct stat existing {};
  const bool exists = stat(path.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device, pipe or socket is written in place: there is nothing to
    // replace, and renaming over it would remove it.
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
      return Failure{kUsageOrInputError,
                     fmt::format("{}: cannot open for writing: {}", printable(path), std::strerror(errno))};
    }
    errno = 0;
    auto failure = writer(file);
    const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
    const int error = errno == 0 ? EIO : errno;
    const bool closed = std::fclose(file) == 0;
    if (failure) return failure;
    if (!flushed || !closed) return write_failure(path, error);
    return std::nullopt;
  }
  if (exists) {
    // Through a symbolic link, the file it names is the one replaced.
    std::error_code ignored;
    const std::filesystem::path resolved = std::filesystem::canonical(target, ignored);
    if (!resolved.empty()) target = resolved;
  }
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  TemporaryFile temporary;
  if (!temporary.create(target)) {
    return Failure{kUsageOrInputError, fmt::format("{}: cannot create a temporary file beside it: {}",
                                                   printable(path), std::strerror(errno))};
  }
  errno = 0;
  if (auto failure = writer(temporary.file())) return failure;
  if (!temporary.commit(target, mode)) return write_failure(path, errno == 0 ? EIO : errno);
  return std::nullopt;
}

std::optional<Failure> write_output_stream(const std::string& path, const StreamWriter& writer) {
  return write_output_file(path, [&](std::FILE* file) -> std::optional<Failure> {
    FileStreamBuffer buffer(file);
    std::ostream out(&buffer);
    auto failure = writer(out);
    out.flush();
    return failure;
  });
}

void print_profile_warnings(const korvel_package::ProfileReport& report) {
  constexpr std::size_t kShownPerKind = 10;
  std::array<std::size_t, 3> seen{};
  for (const auto& warning : korvel_profile::profile_warnings(report)) {
    const auto kind = static_cast<std::size_t>(warning.kind);
    if (kind >= seen.size() || ++seen[kind] > kShownPerKind) continue;
    std::fputs(fmt::format("korvel-profile: warning: {}\n", warning.message).c_str(), stderr);
  }
  for (const std::size_t count : seen) {
    if (count > kShownPerKind) {
      std::fputs(fmt::format("korvel-profile: warning: {} more warnings like the above\n", count - kShownPerKind).c_str(),
                 stderr);
    }
  }
}

std::optional<Failure> load_profile(const std::string& path, korvel_package::ProfileReport& report) {
  Activity doing("reading " + (path == "-" ? std::string("standard input") : printable(path)));
  LoadProgress progress(path == "-" ? "<stdin>" : path, 1);  // as the reader's messages name it
  auto loaded = korvel_package::read_profile_file(path, progress.callback(0));
  if (!loaded.ok()) return Failure{kUsageOrInputError, input_error_message(path, std::move(loaded.error))};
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
  Activity doing("writing the output");
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (auto failure = flush_standard_output()) {
    std::fputs(fmt::format("korvel-profile: {}\n", failure->message).c_str(), stderr);
    std::_Exit(failure->status);
  }
  std::_Exit(status);
}

}  // namespace korvel_tool
