/*
 * Runs the machinery every subcommand shares: progress lines on stderr for long loads and writes,
 * the quiet flag, the activity name used in out-of-memory messages, and writing results to a file
 * or standard output. Loads report through LoadProgress, whose callbacks may run on reader threads
 * and so update its counters under a mutex. Writes go through write_output_file, which wraps the
 * library's writer and keeps the writer's own failure apart from the library's. Activity saves and
 * restores one process-wide name held in a function-local static, so nested activities must end in
 * reverse order. finish_with writes and then exits without running destructors.
 */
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
#include "korvel/profile/calibration_store.h"
#include "korvel/profile/profile_warnings.h"
#include "package/internal/decimal.h"
#include "profile/internal/output_file.h"
#include "options.h"
#include "output/report_output.h"

namespace korvel_tool {
namespace {

// Shows progress of a long load on stderr, only when a person watches it: after
// the first second and only when stderr is a terminal. Files loading at the
// same time share one line.
class LoadProgress {
 public:
  // Both per-file vectors start as file_count zeros; a total of zero means that file's size is not
  // known yet.
  LoadProgress(std::string name, std::size_t file_count)
      : name_(std::move(name)), enabled_(!quiet() && isatty(STDERR_FILENO) == 1), done_(file_count), total_(file_count) {}
  ~LoadProgress() {
    // "\r\x1b[K" returns to the start of the line and erases it, so the prompt does not follow a
    // stale progress line; nothing is written if no line was ever drawn.
    if (shown_) std::fputs("\r\x1b[K", stderr);
  }

  // The callback of file `file`; it may be called from the thread loading it.
  korvel_package::ReadProgress callback(std::size_t file) {
    // When progress is off, the reader gets an empty callback.
    if (!enabled_) return {};
    // The callback captures `this`, so this object must outlive every load that uses it;
    // load_profiles joins its threads before `progress` goes out of scope.
    return [this, file](std::size_t done, std::size_t total) {
      const auto elapsed = std::chrono::steady_clock::now() - start_;
      // Calls before the delay return before taking the lock and store nothing; the next call
      // after the delay carries the current figures anyway.
      if (elapsed < progress_delay()) return;
      const std::lock_guard<std::mutex> lock(mutex_);
      done_[file] = done;
      total_[file] = total;
      std::size_t all_done = 0, all_total = 0;
      // Until every file's size is known, a total would grow under the reader's eyes.
      for (const std::size_t size : total_) {
        // With two files, where only one has reported its size, nothing is drawn until the other
        // reports too.
        if (size == 0) return;
      }
      for (std::size_t f = 0; f < done_.size(); ++f) {
        all_done += done_[f];
        all_total += total_[f];
      }
      shown_ = true;
      const double percent =
          all_total == 0 ? 100.0 : 100.0 * static_cast<double>(all_done) / static_cast<double>(all_total);
      // Totals are shown as whole MB by integer division: 3,000,000 of 12,000,000 bytes shows "25%
      // of 12 MB", and 1,900,000 bytes shows as 1 MB.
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

// A function-local static exists from its first use, whatever order the statics of other files are
// initialized in.
bool& quiet_flag() {
  static bool flag = false;
  return flag;
}

std::string& activity_name() {
  static std::string name = "starting";
  return name;
}

// A std::streambuf that hands everything to a stdio stream.
class FileStreamBuffer : public std::streambuf {
 public:
  explicit FileStreamBuffer(std::FILE* file) : file_(file) {}

 protected:
  int_type overflow(int_type c) override {
    // An eof argument asks only for a flush; returning not_eof reports success without writing
    // anything.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, file_) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    // Returns the count fwrite actually wrote, so a short write tells the ostream that the write
    // failed.
    return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), file_));
  }
  int sync() override { return std::fflush(file_) == 0 ? 0 : -1; }

 private:
  std::FILE* file_;
};

}  // namespace

// The same test that LoadProgress makes for its own line.
bool progress_wanted() { return !quiet() && isatty(STDERR_FILENO) == 1; }

std::chrono::milliseconds progress_delay() {
  // Computed once, on the first call, so later changes to the environment are ignored. "250" gives
  // 250 ms; text that does not parse, or a value above 3,600,000, falls back to 1000 ms.
  static const std::chrono::milliseconds delay = [] {
    const char* given = std::getenv("KORVEL_PROGRESS_AFTER_MS");
    std::uint64_t ms = 0;
    if (given != nullptr && korvel_package::internal::parse_decimal(given, 3'600'000, ms) == korvel_package::internal::Decimal::ok) {
      return std::chrono::milliseconds(ms);
    }
    return std::chrono::milliseconds(1000);
  }();
  return delay;
}

ProgressLine::ProgressLine()
    : enabled_(progress_wanted()), start_(std::chrono::steady_clock::now()), last_(start_) {}

ProgressLine::~ProgressLine() {
  if (shown_) std::fputs("\r\x1b[K", stderr);
}

void ProgressLine::show(std::string_view text) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < progress_delay()) return;
  // The first show after the delay always draws; after that, texts arriving within 100 ms of the
  // last drawn one are dropped, not queued.
  if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
  shown_ = true;
  last_ = now;
  std::fputs(fmt::format("\r\x1b[K{}", text).c_str(), stderr);
}

namespace {

// A stdio stream that passes every write on to another and counts the bytes.
struct CountingCookie {
  std::FILE* file;
  std::uint64_t written = 0;
  std::function<void(std::uint64_t)> report;
};

// The write function of a stream made by fopencookie: passes each chunk on to the wrapped FILE and
// reports the running total. Returning -1 on a short write marks the counting stream as failed.
ssize_t counting_write(void* cookie, const char* data, std::size_t size) {
  auto* counting = static_cast<CountingCookie*>(cookie);
  const std::size_t done = std::fwrite(data, 1, size, counting->file);
  counting->written += done;
  counting->report(counting->written);
  return done == size ? static_cast<ssize_t>(done) : -1;
}

}  // namespace

std::optional<Failure> write_with_progress(std::FILE* file, const std::string& what,
                                           const std::function<std::optional<Failure>(std::FILE*)>& writer) {
  ProgressLine line;
  if (!line.enabled()) return writer(file);
  // The report lambda captures `line` and `what` by reference, and the cookie lives on this stack
  // frame, so the counting stream must be closed before this function returns.
  CountingCookie cookie{file, 0, [&](std::uint64_t written) {
                          line.show(fmt::format("{}: {} MB written", what, written / 1'000'000));
                        }};
  cookie_io_functions_t functions{};
  functions.write = counting_write;
  std::FILE* counted = fopencookie(&cookie, "w", functions);
  // If the counting stream cannot be made, the output is still written, just without progress.
  if (counted == nullptr) return writer(file);
  auto failure = writer(counted);
  // Closing flushes what is buffered into `file`; a failed write shows there too.
  std::fclose(counted);
  return failure;
}

std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max) {
  std::uint64_t value = 0;
  if (korvel_package::internal::parse_decimal(text, max, value) != korvel_package::internal::Decimal::ok) return std::nullopt;
  return value;
}

void set_quiet(bool quiet) { quiet_flag() = quiet; }
bool quiet() { return quiet_flag(); }

// The current name is moved into previous_ before `what` replaces it, and the count of exceptions
// in flight is kept so that the destructor can tell unwinding from a normal end.
Activity::Activity(std::string what) : previous_(std::move(activity_name())), exceptions_(std::uncaught_exceptions()) {
  activity_name() = std::move(what);
}

Activity::~Activity() {
  if (std::uncaught_exceptions() > exceptions_) return;  // keep the name for the message
  activity_name() = std::move(previous_);
}

const std::string& current_activity() { return activity_name(); }

std::optional<Failure> flush_standard_output() {
  // std::cout is flushed first, so whatever it still holds is handed on before stdout is flushed
  // and checked.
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
    // On standard output, a failure the writer returns is reported ahead of any flush error.
    if (auto failure = writer(stdout)) return failure;
    return flush_standard_output();
  }
  std::optional<Failure> own;
  const auto written = korvel_profile::internal::write_output_file(path, [&](std::FILE* file) {
    // The writer's Failure is kept in `own`, and the placeholder Status only makes the library
    // treat the write as failed; its text is never shown, because `own` is checked first.
    own = writer(file);
    return own ? korvel_package::Status::failure("the writer's own failure") : korvel_package::Status::success();
  });
  if (own) return own;
  if (written.ok()) return std::nullopt;
  // The library names the file as given; shown on a terminal it is escaped.
  std::string message = written.error;
  // Only a message that begins with the raw path is rewritten: "a.json: no space" becomes
  // printable("a.json") followed by ": no space".
  if (message.starts_with(path)) message = printable(path) + message.substr(path.size());
  return Failure{kUsageOrInputError, std::move(message)};
}

std::optional<Failure> write_store_file(const korvel_profile::CalibrationStore& store, const std::string& path) {
  return write_output_file(path, [&](std::FILE* file) -> std::optional<Failure> {
    // The whole JSON text is built in memory before any byte of it is written.
    const std::string text = korvel_profile::calibration_store_json(store);
    std::fwrite(text.data(), 1, text.size(), file);
    return std::nullopt;
  });
}

std::optional<Failure> write_output_stream(const std::string& path, const StreamWriter& writer) {
  return write_output_file(path, [&](std::FILE* file) -> std::optional<Failure> {
    // FileStreamBuffer sets no put area, so each write goes straight through overflow or xsputn to
    // the FILE; the flush calls sync, which fflushes the FILE before write_output_file goes on.
    FileStreamBuffer buffer(file);
    std::ostream out(&buffer);
    auto failure = writer(out);
    out.flush();
    return failure;
  });
}

void print_profile_warnings(const korvel_package::ProfileColumns& profile) {
  constexpr std::size_t kShownPerKind = 10;
  // Counts and the first few: a profile where every tile warns holds no message per tile.
  const auto warnings = korvel_profile::summarize_profile_warnings(profile, kShownPerKind);
  for (const auto& warning : warnings.first) {
    std::fputs(fmt::format("korvel-profile: warning: {}\n", warning.message).c_str(), stderr);
  }
  for (const std::size_t count : warnings.counts) {
    // With 25 warnings of one kind, 10 are printed, followed by "15 more warnings like the above".
    if (count > kShownPerKind) {
      std::fputs(fmt::format("korvel-profile: warning: {} more warnings like the above\n", count - kShownPerKind).c_str(),
                 stderr);
    }
  }
}

std::optional<Failure> load_profile(const std::string& path, korvel_package::ProfileColumns& profile) {
  Activity doing("reading " + (path == "-" ? std::string("standard input") : printable(path)));
  // One file, index 0; the name is the one the reader's own messages use.
  LoadProgress progress(path == "-" ? "<stdin>" : path, 1);  // as the reader's messages name it
  auto loaded = korvel_package::read_profile_columns(path, progress.callback(0));
  // Unlike load_profiles, the reader's message is passed through input_error_message together with
  // the path.
  if (!loaded.ok()) return Failure{kUsageOrInputError, input_error_message(path, std::move(loaded.error))};
  profile = std::move(*loaded.value);
  return std::nullopt;
}

std::optional<Failure> load_profiles(const std::vector<std::string>& paths,
                                     std::vector<korvel_package::ProfileColumns>& profiles) {
  std::string names;
  // Joins the paths with ", " for the shared progress line, as in "a.json, b.json".
  for (const auto& path : paths) names += (names.empty() ? "" : ", ") + path;
  LoadProgress progress(names, paths.size());
  // One result slot per path, each written by exactly one thread, so the slots need no lock.
  std::vector<korvel_package::Result<korvel_package::ProfileColumns>> loaded(paths.size());
  {
    std::vector<std::thread> threads;
    // Paths from index 1 on get their own threads, while this thread reads path 0; every thread is
    // joined before any result is read.
    for (std::size_t i = 1; i < paths.size(); ++i) {
      threads.emplace_back([&, i] { loaded[i] = korvel_package::read_profile_columns(paths[i], progress.callback(i)); });
    }
    if (!paths.empty()) loaded[0] = korvel_package::read_profile_columns(paths[0], progress.callback(0));
    for (auto& thread : threads) thread.join();
  }
  profiles.clear();
  profiles.reserve(paths.size());
  for (auto& result : loaded) {
    // Results are checked in list order, so the failure reported is the first path's, whichever
    // thread failed first; `profiles` then holds the profiles loaded before it.
    if (!result.ok()) return Failure{kUsageOrInputError, std::move(result.error)};
    profiles.push_back(std::move(*result.value));
  }
  return std::nullopt;
}

// std::_Exit flushes no stdio buffers, so stdout is flushed and checked here by hand; if that
// fails, the process exits with the failure's status instead of `status`.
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
