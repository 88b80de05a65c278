// Calibrating a list of profile files, a few at a time, through partials.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "korvel/package/profile_file.h"
#include "korvel/profile/calibration_store.h"
#include "package/internal/file_input.h"

namespace korvel_profile {
namespace {

using korvel_package::Result;

// The index of an earlier path naming the same file as paths[i], if any.
std::optional<std::size_t> earlier_same_file(std::span<const std::string> paths, std::size_t i,
                                             std::span<const std::optional<std::pair<dev_t, ino_t>>> identities) {
  // The path text is compared first, so a repeat is caught even without an identity, as for "-";
  // otherwise two paths match when both stat to the same device and inode, as two spellings of one
  // file or hard links do.
  for (std::size_t j = 0; j < i; ++j) {
    if (paths[j] == paths[i]) return j;
    if (identities[i] && identities[j] && *identities[i] == *identities[j]) return j;
  }
  return std::nullopt;
}

// Progress over all files: bytes done and known per file, summed under a lock.
class SharedProgress {
 public:
  // report_ is held by reference, so the caller's function must outlive this object; each file's
  // last reported figures start at zero.
  SharedProgress(std::size_t files, const std::function<void(std::uint64_t, std::uint64_t)>& report)
      : report_(report), done_(files, 0), total_(files, 0) {}

  korvel_package::ReadProgress of(std::size_t file) {
    // Without a progress function the read gets an empty callback and nothing is summed.
    if (!report_) return {};
    // Each file's callback adds only the change since its own last report, so cumulative figures
    // are counted once. Example: file 0 reports 100 of 400, then 250 of 400; the sums rise by 100
    // and then by 150. report_ runs under the lock.
    return [this, file](std::size_t done, std::size_t total) {
      const std::lock_guard<std::mutex> lock(mutex_);
      all_done_ += done - done_[file];
      all_total_ += total - total_[file];
      done_[file] = done;
      total_[file] = total;
      report_(all_done_, all_total_);
    };
  }

 private:
  const std::function<void(std::uint64_t, std::uint64_t)>& report_;
  std::mutex mutex_;
  std::vector<std::uint64_t> done_;
  std::vector<std::uint64_t> total_;
  std::uint64_t all_done_ = 0;
  std::uint64_t all_total_ = 0;
};

}  // namespace

Result<FileCalibration> calibrate_files(std::span<const std::string> paths, const FileCalibrationOptions& options) {
  using R = Result<FileCalibration>;
  const std::size_t count = paths.size();
  FileCalibration calibration;
  calibration.clock_hz.assign(count, 0);
  if (count == 0) return R::success(std::move(calibration));

  // A file given twice would count its samples twice, and standard input
  // given twice would have two readers race for one stream.
  std::vector<std::optional<std::pair<dev_t, ino_t>>> identities(count);
  // "-" and any path stat cannot reach get no identity and are matched by text alone.
  for (std::size_t i = 0; i < count; ++i) {
    struct stat status {};
    if (paths[i] != "-" && stat(paths[i].c_str(), &status) == 0) identities[i] = std::make_pair(status.st_dev, status.st_ino);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (earlier_same_file(paths, i, identities)) {
      return R::failure(korvel_package::internal::source_of(paths[i]) +
                        " is given more than once; a profile may be counted only once");
    }
  }
  if (options.fingerprint) {
    for (const std::string& path : paths) {
      if (path == "-") return R::failure("standard input cannot be a source of a store: its fingerprint needs a file");
    }
  }

  // A jobs value of 0 means one per hardware thread, at least one since hardware_concurrency may
  // return 0; there are never more workers than files.
  unsigned jobs = options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, count));
  // Each worker adds into its own partial, so profiles need no lock; failures and clock_hz are
  // indexed by file and written only by the worker that took that file.
  std::vector<PartialCalibration> partials(jobs);
  std::vector<bool> clocks_differ(jobs, false);
  std::vector<std::string> failures(count);
  if (options.fingerprint) calibration.sources.resize(count);
  SharedProgress progress(count, options.progress);
  std::atomic<std::size_t> next{0};
  // Files after a failed one need not be read: the earliest failure is the one reported.
  std::atomic<std::size_t> first_failure{count};
  // The loop lowers first_failure to i; a failed exchange reloads seen, and the loop ends once
  // seen is at or below i. Example: failures at 5, then at 3, leave 3.
  const auto failed = [&](std::size_t i, std::string message) {
    failures[i] = std::move(message);
    std::size_t seen = first_failure.load();
    while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
    }
  };
  const auto work = [&](std::size_t worker) {
    // Each atomic next++ hands one index to exactly one worker; once it passes count, every
    // worker's loop ends.
    for (std::size_t i = next++; i < count; i = next++) {
      // Files before the earliest failure so far are still read, since one of them may fail too
      // and become the earliest.
      if (i > first_failure.load()) continue;
      const std::string& path = paths[i];
      if (options.fingerprint) {
        auto fingerprint = fingerprint_file(path);
        if (!fingerprint.ok()) {
          failed(i, std::move(fingerprint.error));
          continue;
        }
        calibration.sources[i] = std::move(*fingerprint.value);
      }
      korvel_package::ReadOptions read;
      read.progress = progress.of(i);
      read.threads = options.read_threads;
      auto loaded = korvel_package::read_profile_columns(path, read);
      if (!loaded.ok()) {
        failed(i, std::move(loaded.error));
        continue;
      }
      calibration.clock_hz[i] = loaded.value->clock_hz;
      // A failed add means this worker's profiles differ in clock or overflow the count; either
      // case is reported as a clock mismatch below.
      if (!add_profile(partials[worker], *loaded.value).ok()) clocks_differ[worker] = true;
    }
  };
  if (jobs == 1) {
    work(0);
  } else {
    std::vector<std::thread> threads;
    threads.reserve(jobs);
    for (unsigned worker = 0; worker < jobs; ++worker) threads.emplace_back(work, worker);
    for (std::thread& thread : threads) thread.join();
  }

  // Scanning in index order returns the lowest-indexed failure, whichever worker finished first.
  for (std::string& failure : failures) {
    if (!failure.empty()) return R::failure(std::move(failure));
  }
  if (options.fingerprint) {
    // Fingerprints are fixed-size hex: sorting them is safe from crafted input.
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    // The stable sort keeps equal fingerprints in path order, so each run starts with its earliest
    // path.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return calibration.sources[a].fingerprint < calibration.sources[b].fingerprint;
    });
    // The pair whose later member comes first in the list, as a scan in order would find it.
    std::optional<std::pair<std::size_t, std::size_t>> repeat;
    for (std::size_t k = 0; k < count;) {
      const std::size_t first = order[k];
      std::size_t end = k + 1;
      for (; end < count && calibration.sources[order[end]].fingerprint == calibration.sources[first].fingerprint; ++end) {
        // Each later member of a run is paired with the run's first, keeping the smallest later
        // index. Example: fingerprints A, B, A, B at 0 to 3 give (0, 2) and (1, 3); since 2 < 3,
        // (0, 2) is reported.
        if (!repeat || order[end] < repeat->second) repeat = std::make_pair(first, order[end]);
      }
      k = end;
    }
    if (repeat) {
      const CalibrationSource& a = calibration.sources[repeat->first];
      const CalibrationSource& b = calibration.sources[repeat->second];
      return R::failure(a.file + " and " + b.file + " have the same contents (fingerprint " + b.fingerprint +
                        "); a profile may be counted only once");
    }
  }
  bool differ = std::find(clocks_differ.begin(), clocks_differ.end(), true) != clocks_differ.end();
  for (PartialCalibration& partial : partials) {
    if (differ) break;
    // The first partial with profiles is moved in instead of merged; an empty partial later merges
    // as a no-op.
    if (calibration.partial.profile_count == 0) {
      calibration.partial = std::move(partial);
    } else if (!merge_partials(calibration.partial, partial).ok()) {
      differ = true;
    }
  }
  if (differ) {
    std::string message(kClockMismatchMessage);
    message += "\nclocks:";
    // Every file's clock is listed, and 0 stands for a file that was skipped after an earlier
    // failure.
    for (std::size_t i = 0; i < count; ++i) {
      message += (i == 0 ? " " : ", ") + korvel_package::internal::source_of(paths[i]) + " " +
                 std::to_string(calibration.clock_hz[i]) + " Hz";
    }
    return R::failure(std::move(message));
  }
  return R::success(std::move(calibration));
}

}  // namespace korvel_profile
