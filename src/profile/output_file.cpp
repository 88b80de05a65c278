#include "profile/internal/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace korvel_profile::internal {
namespace {

using korvel_package::Status;

// The temporary file being written, removed by a signal that ends the process
// before it is renamed. Plain storage: a signal handler may only read it.
char g_temporary_path[4096];
volatile std::sig_atomic_t g_has_temporary = 0;

constexpr std::array<int, 4> kEndingSignals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void remove_temporary_and_die(int signal) {
  if (g_has_temporary != 0) unlink(g_temporary_path);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

Status failure(const std::string& path, const char* what, int error) {
  return Status::failure(path + ": " + what + ": " + std::strerror(error));
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A temporary file beside the target, removed again unless it was renamed
// into place; while it exists, signals whose action is to end the process
// remove it first.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() { discard(); }

  // Creates it; errno tells why when this fails.
  bool create(const std::string& target) {
    const auto slash = target.rfind('/');
    std::string name = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    name += '.';
    name += slash == std::string::npos ? target : target.substr(slash + 1);
    name += ".tmp-XXXXXX";
    if (name.size() >= sizeof g_temporary_path) {
      errno = ENAMETOOLONG;
      return false;
    }
    // Block the signals while the handlers and the name are set up, so that
    // none arrives between the file's creation and its name being known.
    sigset_t ending, previous_mask;
    sigemptyset(&ending);
    for (const int signal : kEndingSignals) sigaddset(&ending, signal);
    pthread_sigmask(SIG_BLOCK, &ending, &previous_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      struct sigaction current {};
      sigaction(kEndingSignals[i], nullptr, &current);
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction on_signal {};
      on_signal.sa_handler = remove_temporary_and_die;
      sigemptyset(&on_signal.sa_mask);
      sigaction(kEndingSignals[i], &on_signal, &previous_[i]);
      replaced_[i] = true;
    }
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
      std::memcpy(g_temporary_path, name.c_str(), name.size() + 1);
      g_has_temporary = 1;
      path_ = std::move(name);
    }
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (fd < 0) {
      errno = error;
      return false;
    }
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
      const int fdopen_error = errno;
      close(fd);
      errno = fdopen_error;
      return false;
    }
    return true;
  }

  std::FILE* file() const { return file_; }

  // Flushes, gives the file its owner and mode, syncs and closes it, then
  // renames it to `target`; false with errno set when any step fails.
  bool commit(const std::string& target, const struct stat* replaced, mode_t mode) {
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) return fail_keeping_errno();
    const int fd = fileno(file_);
    // The owner first: changing it may clear set-id bits that the mode then restores.
    // Only root (or the owner, for the group) may, so a refusal is not a failure.
    if (replaced != nullptr && (replaced->st_uid != geteuid() || replaced->st_gid != getegid())) {
      if (fchown(fd, replaced->st_uid, replaced->st_gid) != 0) {
        [[maybe_unused]] const int ignored = fchown(fd, static_cast<uid_t>(-1), replaced->st_gid);
      }
    }
    if (fchmod(fd, mode) != 0 || fsync(fd) != 0) return fail_keeping_errno();
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) return false;
    if (std::rename(path_.c_str(), target.c_str()) != 0) return false;
    g_has_temporary = 0;
    path_.clear();
    // The rename itself lasts once the folder is synced; a failure here
    // leaves a complete file, so it is not reported.
    const int dir = open(parent_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      if (replaced_[i]) sigaction(kEndingSignals[i], &previous_[i], nullptr);
      replaced_[i] = false;
    }
    errno = error;
  }

  std::string path_;
  std::FILE* file_ = nullptr;
  std::array<bool, kEndingSignals.size()> replaced_{};
  std::array<struct sigaction, kEndingSignals.size()> previous_{};
};

Status write_in_place(const std::string& path, const std::string& target, const OutputFiller& fill) {
  std::FILE* file = std::fopen(target.c_str(), "wb");
  if (file == nullptr) return failure(path, "cannot open for writing", errno);
  errno = 0;
  Status filled = fill(file);
  const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
  const int error = errno == 0 ? EIO : errno;
  const bool closed = std::fclose(file) == 0;
  if (!filled.ok()) return filled;
  if (!flushed || !closed) return failure(path, "cannot write", error);
  return Status::success();
}

}  // namespace

std::string resolve_output_path(const std::string& path) {
  std::string current = path;
  for (int links = 0; links < 40; ++links) {
    struct stat status {};
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return current;
    std::string target(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 4096) + 1, '\0');
    const ssize_t length = readlink(current.c_str(), target.data(), target.size());
    if (length < 0) return current;
    target.resize(static_cast<std::size_t>(length));
    if (!target.starts_with('/') && current.find('/') != std::string::npos) {
      target = parent_of(current) + "/" + target;
    }
    current = std::move(target);
  }
  return current;
}

Status write_output_file(const std::string& path, const OutputFiller& fill) {
  if (path == "-") {
    errno = 0;
    if (Status filled = fill(stdout); !filled.ok()) return filled;
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      return failure("<stdout>", "cannot write", errno == 0 ? EIO : errno);
    }
    return Status::success();
  }
  const std::string target = resolve_output_path(path);
  struct stat existing {};
  const bool exists = stat(target.c_str(), &existing) == 0;
  if (exists && !S_ISREG(existing.st_mode)) return write_in_place(path, target, fill);
  mode_t mode = 0;
  if (exists) {
    mode = existing.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  TemporaryFile temporary;
  if (!temporary.create(target)) return failure(path, "cannot create a temporary file beside it", errno);
  errno = 0;
  if (Status filled = fill(temporary.file()); !filled.ok()) return filled;
  if (!temporary.commit(target, exists ? &existing : nullptr, mode)) {
    return failure(path, "cannot write", errno == 0 ? EIO : errno);
  }
  return Status::success();
}

}  // namespace korvel_profile::internal
