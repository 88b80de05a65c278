// korvel._korvel: the compiled half of the korvel Python package.
//
// Profiles stay in C++ as korvel's columns (ProfileColumns, shared by every
// copy); Python sees counts, DataFrames and dicts of the results. Reading, querying and calibrating run
// without the GIL, so threads can work on several profiles at once.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "frames.h"
#include "interrupt.h"
#include "korvel/profile.h"
#include "korvel/profile/profile_warnings.h"
#include "korvel/profile/query_members.h"
#include "korvel/profile/query_words.h"
#include "korvel/profile/calibration_store.h"
#include "output/diff_output.h"    // likewise for diff
#include "output/report_output.h"  // the command's JSON, so to_dict() equals its output
#include "profile_input.h"
#include "request.h"
#include "warnings.h"

namespace py = pybind11;
using namespace pybind11::literals;

namespace korvel_python {
namespace {

// Raised for a profile that cannot be read or parsed, and for read failures from calibrate_files
// and diff; the module registers it as korvel.ProfileError, so Python code catches it under that
// name or as a ValueError.
struct ProfileFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Raised for every failure the calibration code reports through a status or result; the module
// registers it as korvel.CalibrationError, a ValueError.
struct CalibrationFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using korvel_package::ProfileColumns;

// A file's identity, to notice one file given twice under two names.
struct FileId {
  // Device and inode from stat; together they name one file however its path is spelled, so
  // "run.json", "./run.json" and a hard link to it all compare equal.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The defaulted comparison needs both fields to match.
  friend bool operator==(const FileId&, const FileId&) = default;
};

// Gives nullopt for "-" (standard input) and for any path stat cannot resolve; an input without an
// identity is never matched as a duplicate by file.
std::optional<FileId> file_id(const std::string& path) {
  struct stat info {};
  if (path == "-" || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The path of a str, bytes or os.PathLike, with "~" expanded, as the bytes
// the file system takes (names that are not UTF-8 survive).
std::string expand_path(const py::handle& item) {
  const py::module_ os = py::module_::import("os");
  // os.fspath accepts str, bytes or a PathLike; os.fsdecode turns bytes into str with the file
  // system encoding, so expanduser always sees a str.
  const py::object text = os.attr("fsdecode")(os.attr("fspath")(item));
  // "-" is kept as it is, so standard input is never taken for a file named after a home
  // directory.
  const py::object expanded = text.cast<std::string_view>() == "-" ? text : os.attr("path").attr("expanduser")(text);
  // os.fsencode turns the str back into bytes, and the bytes cast keeps them byte for byte, so the
  // returned path is what the file system was given.
  return os.attr("fsencode")(expanded).cast<std::string>();
}

// Raises the OSError Python code expects (FileNotFoundError,
// PermissionError, IsADirectoryError, ...) for a path that cannot be opened.
// A pipe or device is not opened: that would take data from the reader.
void check_openable(const std::string& path) {
  // Standard input has nothing to stat or open here.
  if (path == "-") return;
  struct stat info {};
  int error = 0;
  // A failed stat keeps its errno (for example ENOENT or EACCES), which picks the OSError subclass
  // below.
  if (::stat(path.c_str(), &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    // A directory passes stat but cannot be read as a profile, so EISDIR is reported as if open
    // had failed, which raises IsADirectoryError.
    error = EISDIR;
  } else if (S_ISREG(info.st_mode)) {
    // Only a regular file is opened, and it is closed again at once: the open only tests
    // permission. O_CLOEXEC keeps the descriptor from reaching any child process started
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = errno;
    if (fd >= 0) ::close(fd);
  }
  // Zero here covers a readable regular file and any other kind of file (pipe, socket, device),
  // which is left unopened for the reader.
  if (error == 0) return;
  // PyErr_SetFromErrnoWithFilename reads errno itself, and the close call above may have changed
  // it, so the chosen error is stored back first.
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  // error_already_set carries the Python error now set through pybind11 to the caller unchanged.
  throw py::error_already_set();
}

// Freeing a profile's columns returns the memory to the system: a notebook
// that reads and drops large profiles should not keep their peak. The
// columns' storage gets one more owner whose deleter trims after the last
// copy lets go.
ProfileColumns hold_columns(ProfileColumns columns) {
  // The original owner is moved out of the columns, so from here on only `inner` (and any copies
  // made before this call) keeps the storage alive.
  std::shared_ptr<const void> inner = std::move(columns.storage);
  const void* memory = inner.get();
  // The new handle points at the same memory but has its own control block; every later copy of
  // the returned columns shares it. When the last copy lets go, the deleter drops `inner`, which
  // frees the storage if nothing else holds it, and then asks malloc to trim. The lambda is
  // mutable so reset can clear its own capture.
  columns.storage = std::shared_ptr<const void>(memory, [inner = std::move(inner)](const void*) mutable {
    inner.reset();
    malloc_trim(0);
  });
  return columns;
}

// Whether two handles share one owner (copies of one loaded profile).
bool same_owner(const std::shared_ptr<const void>& a, const std::shared_ptr<const void>& b) {
  // Neither handle ordering before the other under owner_before means both use one control block,
  // whatever pointer each stores; two empty handles also come out as the same owner.
  return !a.owner_before(b) && !b.owner_before(a);
}

// A loaded profile. Queries only read the columns, so copies share them.
struct Profile {
  // A shared handle: copying a Profile, or taking its columns for a query, copies the handle and
  // never the samples.
  ProfileColumns columns;
  // Set after the read: the path given to read_profile or the name given to parse_profile;
  // messages, reprs and pickling use it.
  std::string path;
  bool from_file = true;  // false when read from a file-like object or bytes
  // Set only for a path stat resolved; calibrate and Partial.add compare it to catch one file
  // given twice.
  std::optional<FileId> file;
  // Computed once from the columns when the profile is loaded; the warnings property and
  // warn_about_profile both read this list.
  std::vector<korvel_profile::ProfileWarning> warnings;
};

// Held by a shared_ptr in Python, so pickled copies and the lazily built frames belong to one
// object; the query is kept for the query property, for the groups frame's columns and for
// pickling.
struct QueryResult {
  korvel_profile::QueryReport report;
  korvel_profile::Query query;
  // Frames are built on first access and then kept.
  py::object groups;
  py::object samples;
};

struct Calibration {
  // Wraps the library's database so Python can hold it as korvel.CalibrationDatabase, by
  // shared_ptr.
  korvel_profile::CalibrationDatabase database;
};

// A progress callable and the first exception it raised. Whichever thread
// lets go of it last does so with the GIL.
struct CallbackHolder {
  // Empty when progress was None; progress_reporter then reports nothing.
  std::optional<py::object> callback;
  std::optional<py::object> failure;  // the exception the callable raised
  ~CallbackHolder() {
    // The last owner may be the reading thread after the Python call has returned, and releasing
    // Python objects needs the GIL. After the interpreter has shut down, Py_IsInitialized is false
    // and the objects are left untouched.
    if ((callback || failure) && Py_IsInitialized()) {
      py::gil_scoped_acquire gil;
      callback.reset();
      failure.reset();
    }
  }
};

using SharedCallback = std::shared_ptr<CallbackHolder>;

// The holder is shared between the calling thread and the reader's progress closure, so neither
// outlives the callable's owner.
SharedCallback hold_callback(const py::object& progress) {
  auto holder = std::make_shared<CallbackHolder>();
  if (!progress.is_none()) holder->callback = progress;
  return holder;
}

// Progress of a read, reported to the Python callable from the reading
// thread. After the callable raises, it is not called again, and the read
// ends with its exception (see raise_callback_failure).
korvel_package::ReadProgress progress_reporter(const SharedCallback& holder, const StopFlag& stop) {
  // An empty ReadProgress means the reader reports nothing.
  if (!holder->callback) return {};
  // The closure captures the holder and stop flag by value, so both stay alive while the reading
  // thread can still call it.
  return [holder, stop](std::size_t done, std::size_t total) {
    // This check runs before taking the GIL, so a reader that outlives an interrupted call never
    // touches Python again.
    if (stop->load()) return;  // the caller has gone, perhaps the interpreter too
    py::gil_scoped_acquire gil;
    // After the first exception the callable is never called again; later reports are dropped.
    if (holder->failure) return;
    try {
      (*holder->callback)(done, total);
    } catch (py::error_already_set& error) {
      // Only the exception value is kept; the read goes on, and the calling thread raises it
      // afterwards through raise_callback_failure.
      holder->failure = error.value();
    }
  };
}

// Called on the calling thread after the read has finished; returns quietly when the callable
// never raised.
void raise_callback_failure(const SharedCallback& holder) {
  if (!holder->failure) return;
  // The error is set with the exception instance's own type and the instance itself, so Python
  // code sees exactly what the callable raised.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(holder->failure->ptr())), holder->failure->ptr());
  throw py::error_already_set();
}

// The warnings the command prints for a profile: at most this many of each
// kind, then a count of the rest.
constexpr std::size_t kWarningsShownPerKind = 10;

void warn_about_profile(const Profile& profile) {
  // One counter per warning kind, indexed by the kind's value; three kinds are counted.
  std::array<std::size_t, 3> seen{};
  for (const auto& warning : profile.warnings) {
    const auto kind = static_cast<std::size_t>(warning.kind);
    // The counter goes up even past the limit, so the summary below has the true total. A kind
    // with no counter is skipped entirely. Example: 13 warnings of kind 0 give 10 messages here
    // and then "3 more warnings like the above".
    if (kind >= seen.size() || ++seen[kind] > kWarningsShownPerKind) continue;
    warn(profile.path + ": " + warning.message);
  }
  // The summaries come after every single message, one per kind over the limit, in kind order.
  for (const std::size_t count : seen) {
    if (count > kWarningsShownPerKind) {
      warn(profile.path + ": " + std::to_string(count - kWarningsShownPerKind) + " more warnings like the above");
    }
  }
}

Profile finish_profile(korvel_package::Result<ProfileColumns> loaded) {
  // A failed read or parse reaches Python as korvel.ProfileError with the library's message.
  if (!loaded.ok()) throw ProfileFailure(loaded.error);
  Profile profile;
  // The warnings are computed while the columns are still in `loaded`; hold_columns below moves
  // them out.
  profile.warnings = korvel_profile::profile_warnings(*loaded.value);
  profile.columns = hold_columns(std::move(*loaded.value));
  return profile;
}

korvel_package::ReadOptions read_options(unsigned threads, korvel_package::ReadProgress progress) {
  korvel_package::ReadOptions options;
  // Passed through unchanged; reread, Partial.add and diff give 0.
  options.threads = threads;
  options.progress = std::move(progress);
  return options;
}

// Reads a file (plain or gzip); interruptible, see interrupt.h.
Profile read_profile(const std::string& path, unsigned threads, const py::object& progress) {
  // The holder is made on the calling thread, so the callable's failure is still there to raise
  // after the worker ends.
  const SharedCallback holder = hold_callback(progress);
  // The worker captures the path and holder by value, so it depends on nothing on this thread's
  // stack.
  Profile profile = run_interruptibly([path, threads, holder](const StopFlag& stop) {
    return finish_profile(read_profile_input(path, read_options(threads, progress_reporter(holder, stop))));
  });
  // A callable's exception wins over a finished read: the profile is dropped and the exception
  // raised, before any warning is issued.
  raise_callback_failure(holder);
  profile.path = path;
  // The file's identity is taken after the read, from the same path.
  profile.file = file_id(path);
  // Warnings are issued here on the calling thread, where Python's warnings machinery can run.
  warn_about_profile(profile);
  return profile;
}

// Parses a document held in bytes (what a file-like object gave); `name`
// stands for it in messages.
Profile parse_profile(const py::buffer& data, const std::string& name, unsigned threads, const py::object& progress) {
  // The bytes are copied once so the parse can outlive an interrupted call.
  const py::buffer_info info = data.request();
  // size times itemsize counts bytes for any buffer format, so a memoryview of wider items is
  // copied whole.
  auto bytes = std::make_shared<std::string>(static_cast<const char*>(info.ptr),
                                             static_cast<std::size_t>(info.size * info.itemsize));
  const SharedCallback holder = hold_callback(progress);
  // The copy is captured through a shared_ptr, so the worker keeps it alive for as long as it
  // parses.
  Profile profile = run_interruptibly([bytes, name, threads, holder](const StopFlag& stop) {
    return finish_profile(parse_profile_input(*bytes, name, read_options(threads, progress_reporter(holder, stop))));
  });
  raise_callback_failure(holder);
  profile.path = name;
  // A parsed document has no path to read again, so pickling refuses it; no file identity is set
  // either.
  profile.from_file = false;
  warn_about_profile(profile);
  return profile;
}

QueryResult run_query(const Profile& profile, korvel_profile::Query query) {
  // A local copy of the handle is captured, so the worker's columns stay alive even if the Profile
  // is collected while the query runs.
  const ProfileColumns columns = profile.columns;
  QueryResult result;
  result.report = run_interruptibly(
      [columns, query](const StopFlag&) { return korvel_profile::query(columns, query); });
  result.query = std::move(query);
  return result;
}

// `caller` names the Python function in the error messages.
korvel_profile::Query query_of(const char* caller, const py::object& query, const py::kwargs& request) {
  if (!query.is_none()) {
    if (!py::isinstance<korvel_profile::Query>(query)) {
      // Any positional value but a korvel.Query is refused, for example a dict that was meant as
      // keyword arguments.
      throw py::type_error(std::string(caller) + " takes a korvel.Query; give a request's members as keyword arguments");
    }
    // Mixing the two is refused rather than merged.
    if (!request.empty()) throw py::type_error(std::string(caller) + " takes a korvel.Query or keyword arguments, not both");
    return query.cast<korvel_profile::Query>();
  }
  // Without a Query, the keyword arguments are the request, read by parse_request.
  return parse_request(request);
}

std::shared_ptr<QueryResult> profile_query(const Profile& profile, const py::object& query, const py::kwargs& request) {
  // A shared_ptr, to match the QueryReport holder type registered for QueryResult.
  return std::make_shared<QueryResult>(run_query(profile, query_of("query()", query, request)));
}

bool is_path(const py::handle& item) {
  // __fspath__ covers pathlib.Path and any other os.PathLike.
  return py::isinstance<py::str>(item) || py::isinstance<py::bytes>(item) || py::hasattr(item, "__fspath__");
}

// A str or bytes path is itself iterable, so a function that takes a list must check for a lone
// source before iterating.
bool is_single_source(const py::handle& item) { return is_path(item) || py::isinstance<Profile>(item); }

void fail_calibration(const korvel_package::Status& status) {
  // An ok status passes; any other becomes korvel.CalibrationError.
  if (!status.ok()) throw CalibrationFailure(status.error);
}

// What a calibration reads: a loaded profile used in place, or a path read
// when its turn comes.
struct CalibrationInput {
  // Set for a loaded Profile, whose columns are added as they are; empty for a path, which is read
  // later.
  std::optional<ProfileColumns> profile;
  std::string path;
  // Used by refuse_repeats and note_addition to spot the same file under two names or a Profile
  // beside its own file.
  std::optional<FileId> file;
};

// The library's message for one profile counted twice, for what it cannot
// see: a Profile given twice, or a Profile and the file it was read from.
void refuse_repeats(const std::vector<CalibrationInput>& inputs) {
  // Each pair is tested once, with j before i, and the message names the later input. Example: a
  // Profile read from "run.json" followed by "./run.json" share a device and inode, so the call
  // fails with "./run.json is given more than once".
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const bool same_report =
          inputs[i].profile && inputs[j].profile && same_owner(inputs[i].profile->storage, inputs[j].profile->storage);
      // The guard matters: two empty optionals compare equal, so two stream-read profiles would
      // otherwise match.
      const bool same_file = inputs[i].file && inputs[i].file == inputs[j].file;
      if (!same_report && !same_file) continue;
      throw CalibrationFailure(inputs[i].path + " is given more than once; a profile may be counted only once");
    }
  }
}

CalibrationInput calibration_input(const py::handle& item) {
  CalibrationInput input;
  if (py::isinstance<Profile>(item)) {
    const auto& profile = item.cast<const Profile&>();
    // Copying the handle keeps the same owner, so refuse_repeats and note_addition can recognise
    // copies of one profile.
    input.profile = profile.columns;
    input.path = profile.path;
    input.file = profile.file;
  } else if (is_path(item)) {
    input.path = expand_path(item);
    // An unopenable path raises its OSError here, before any file is read or any calibration work
    // starts.
    check_openable(input.path);
    input.file = file_id(input.path);
  } else {
    // The message names the offending type, for example "got int".
    throw py::type_error("calibrate() takes korvel.Profile objects or paths (str or os.PathLike), got " +
                         py::type::of(item).attr("__name__").cast<std::string>());
  }
  return input;
}

// Failures of calibrate_files that are about the calibration rather than
// about reading one file.
bool is_calibration_failure(const std::string& message) {
  // A clock mismatch or a profile counted twice is a failure of the calibration; everything else
  // calibrate_files reports is a failure to read one file.
  return message.starts_with(korvel_profile::kClockMismatchMessage) ||
         message.find("a profile may be counted only once") != std::string::npos;
}

// Files go through the library's calibrate_files (`jobs` read at a time, each
// added to a partial and dropped); loaded profiles are added in place, never
// copied.
Calibration calibrate(const py::iterable& sources, const std::string& target, const std::string& build_id,
                      unsigned jobs) {
  // Without this, a lone path string would be iterated character by character.
  if (is_single_source(sources)) {
    throw py::type_error("calibrate() takes a list of profiles or paths; wrap a single one in a list");
  }
  std::vector<CalibrationInput> inputs;
  // Every input is checked (type, openable, identity) before anything is read, so a bad item late
  // in the list fails the call at once.
  for (py::handle item : sources) inputs.push_back(calibration_input(item));
  // Duplicates are refused before any reading, so a repeated input costs no work.
  refuse_repeats(inputs);
  // The lists go to the worker by shared_ptr, so capturing them copies pointers, not the vectors.
  auto paths = std::make_shared<std::vector<std::string>>();
  auto profiles = std::make_shared<std::vector<ProfileColumns>>();
  // Each list keeps the given order of its own kind; files are added first and loaded profiles
  // after them, whatever the order of the input.
  for (const auto& input : inputs) {
    if (input.profile) {
      profiles->push_back(*input.profile);
    } else {
      paths->push_back(input.path);
    }
  }
  Calibration calibration;
  calibration.database = run_interruptibly([paths, profiles, jobs, target, build_id](const StopFlag&) {
    korvel_profile::FileCalibrationOptions options;
    options.jobs = jobs;
    // Several jobs share the cores; one job may use them all for its file.
    options.read_threads = jobs == 1 ? 0 : 1;
    // Only the paths go to calibrate_files; the loaded profiles never pass through its readers.
    auto files = korvel_profile::calibrate_files(*paths, options);
    if (!files.ok()) {
      if (is_calibration_failure(files.error)) throw CalibrationFailure(files.error);
      throw ProfileFailure(files.error);
    }
    // The partial from the files takes the loaded profiles next.
    korvel_profile::PartialCalibration partial = std::move(files.value->partial);
    // The first profile the partial refuses, for example on a clock mismatch, ends the whole call.
    for (const auto& profile : *profiles) fail_calibration(korvel_profile::add_profile(partial, profile));
    malloc_trim(0);  // the profiles read are gone; give their memory back
    // Finishing raises korvel.CalibrationError for anything it refuses, such as no profile at all.
    auto result = korvel_profile::finish_calibration(partial, target, build_id);
    if (!result.ok()) throw CalibrationFailure(result.error);
    return std::move(*result.value);
  });
  return calibration;
}

// A calibration in progress, one profile at a time; see korvel.Partial.
// Adding and merging run without the GIL, so two Python threads can reach one
// partial at once; its mutex keeps their changes apart.
struct Partial {
  korvel_profile::PartialCalibration partial;
  // A std::mutex cannot be moved, but a unique_ptr to one can, so a Partial can still be returned
  // and moved by value (partial_from_bytes, Store.partial).
  std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
  // What was added, to warn when the same samples come again. Not kept in
  // the bytes: a partial from elsewhere starts with none.
  std::vector<FileId> added_files;
  // weak_ptrs do not keep the columns alive after the add, yet each keeps its control block, so no
  // later profile can take over the same owner identity.
  std::vector<std::weak_ptr<const void>> added_profiles;  // their columns' storage

  Partial() = default;
  // Used to wrap a store's partial; it starts with no added files or profiles.
  explicit Partial(korvel_profile::PartialCalibration p) : partial(std::move(p)) {}
};

// Warns when `input` was added to `self` before; remembers it. Holds the mutex.
void note_addition(Partial& self, const CalibrationInput& input) {
  // The caller must hold self's mutex.
  bool seen = false;
  if (input.file) {
    // A linear search; each identity is remembered once.
    seen = std::find(self.added_files.begin(), self.added_files.end(), *input.file) != self.added_files.end();
    if (!seen) self.added_files.push_back(*input.file);
  }
  if (input.profile) {
    const std::shared_ptr<const void>& storage = input.profile->storage;
    for (const auto& added : self.added_profiles) {
      // The same owner test as same_owner, here against a weak_ptr; it still works after the
      // columns are freed.
      if (!added.owner_before(storage) && !storage.owner_before(added)) seen = true;
    }
    // A path-added input has no profile, so only its file identity is remembered.
    if (!seen) self.added_profiles.push_back(storage);
  }
  // Only a warning: the samples have already been added, and the call is not undone.
  if (seen) {
    warn((input.path.empty() ? std::string("the profile") : input.path) +
         " was already added to this partial; its samples now count twice");
  }
}

void partial_add(Partial& self, const py::handle& source) {
  // Checked before calibration_input, so the message names Partial.add() rather than calibrate().
  if (!is_single_source(source)) {
    throw py::type_error("Partial.add() takes a korvel.Profile or a path (str or os.PathLike), got " +
                         py::type::of(source).attr("__name__").cast<std::string>());
  }
  const CalibrationInput input = calibration_input(source);
  std::optional<ProfileColumns> profile = input.profile;
  if (!profile) {
    const std::string path = input.path;
    // A path is read in a worker with default threads and no progress callback.
    profile = run_interruptibly([path](const StopFlag&) {
      auto loaded = read_profile_input(path, read_options(0, {}));
      if (!loaded.ok()) throw ProfileFailure(loaded.error);
      // The columns live only for this call: a partial never keeps samples.
      return hold_columns(std::move(*loaded.value));
    });
  }
  {
    // Adding runs without the GIL, so other Python threads go on. The GIL is released before the
    // lock is taken, because some holders of this mutex (note_addition, repr, __eq__, the
    // properties) hold the GIL while they hold the mutex; waiting here with the GIL held could
    // deadlock.
    py::gil_scoped_release nogil;
    const std::lock_guard hold(*self.mutex);
    // A refused add throws, skipping the note below, so only added profiles are remembered.
    fail_calibration(korvel_profile::add_profile(self.partial, *profile));
  }
  // Taken with the GIL held, since note_addition may call warn, which runs Python.
  const std::lock_guard hold(*self.mutex);
  note_addition(self, input);
}

void partial_merge(Partial& self, const Partial& other) {
  // Merging a partial with itself would hand the library one object as both sides.
  if (&self == &other) {
    warn("a partial merged with itself counts each of its profiles twice");
    // The library takes two objects, so give it a copy.
    py::gil_scoped_release nogil;
    const std::lock_guard hold(*self.mutex);
    // The copy is taken under the lock, so it is the partial as it stood when the merge began.
    const auto copy = other.partial;
    fail_calibration(korvel_profile::merge_partials(self.partial, copy));
    return;
  }
  py::gil_scoped_release nogil;
  // std::scoped_lock takes both mutexes without deadlock, so a.merge(b) and b.merge(a) in two
  // threads cannot block each other.
  const std::scoped_lock hold(*self.mutex, *other.mutex);
  fail_calibration(korvel_profile::merge_partials(self.partial, other.partial));
}

Partial partial_from_bytes(const py::object& data) {
  // Objects without the buffer protocol are refused with the type's name; str is named explicitly
  // as well.
  if (!PyObject_CheckBuffer(data.ptr()) || py::isinstance<py::str>(data)) {
    throw py::type_error("Partial.from_bytes() takes bytes, bytearray or memoryview, got " +
                         py::type::of(data).attr("__name__").cast<std::string>());
  }
  const py::buffer_info info = py::reinterpret_borrow<py::buffer>(data).request();
  // A buffer of more than one dimension whose last stride differs from the item size has gaps, so
  // it is not read as one run of bytes.
  if (info.ndim > 1 && info.strides.back() != info.itemsize) {
    throw py::type_error("Partial.from_bytes() takes a contiguous buffer");
  }
  // A view into Python's buffer, valid while `info` holds it; the parse below runs with the GIL
  // held, so the buffer cannot change meanwhile.
  const std::string_view bytes(static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize));
  Partial out;
  auto parsed = korvel_profile::parse_partial(bytes);
  // Bytes that are not a partial raise korvel.CalibrationError with the parser's message.
  if (!parsed.ok()) throw CalibrationFailure(parsed.error);
  out.partial = std::move(*parsed.value);
  return out;
}

py::bytes partial_to_bytes(const Partial& self) {
  std::string bytes;
  {
    py::gil_scoped_release nogil;
    const std::lock_guard hold(*self.mutex);
    // Serializing runs without the GIL; the Python bytes object is built only after the GIL is
    // taken back.
    bytes = korvel_profile::serialize_partial(self.partial);
  }
  return py::bytes(bytes);
}

Calibration partial_finish(const Partial& self, const std::string& target, const std::string& build_id) {
  Calibration calibration;
  // Finishing only reads the partial, so the partial can take more profiles afterwards.
  py::gil_scoped_release nogil;
  const std::lock_guard hold(*self.mutex);
  auto result = korvel_profile::finish_calibration(self.partial, target, build_id);
  if (!result.ok()) throw CalibrationFailure(result.error);
  calibration.database = std::move(*result.value);
  return calibration;
}

// Writes this partial as a calibration store made from the files `sources`
// (fingerprinted here), with the library's writer.
void partial_to_store(const Partial& self, const py::object& path, const std::string& target,
                      const std::string& build_id, const py::iterable& source_paths) {
  // Paths are expanded while the GIL is held, since expand_path calls Python.
  const std::string output = expand_path(path);
  std::vector<std::string> sources;
  for (py::handle source : source_paths) sources.push_back(expand_path(source));
  korvel_profile::CalibrationStore store;
  store.target = target;
  store.build_id = build_id;
  {
    const std::lock_guard hold(*self.mutex);
    // A snapshot is taken under the lock; the checks and the written store all use it, even if
    // another thread changes the partial meanwhile.
    store.partial = self.partial;
  }
  // An empty partial gets the library's "no profiles" message before the source count is compared.
  if (store.partial.profile_count == 0) throw CalibrationFailure(std::string(korvel_profile::kNoProfilesMessage));
  // One source file per profile counted. Example: a partial of 3 profiles given 2 sources raises
  // ValueError "sources names 2 files, but the partial holds 3 profiles".
  if (sources.size() != store.partial.profile_count) {
    throw py::value_error("to_store(): sources names " + std::to_string(sources.size()) +
                          " files, but the partial holds " + std::to_string(store.partial.profile_count) +
                          " profiles; give the file of each profile added");
  }
  // Fingerprinting reads whole files, so it runs without the GIL; exceptions thrown below still
  // take the GIL back as the stack unwinds.
  py::gil_scoped_release nogil;
  for (const std::string& source : sources) {
    auto fingerprint = korvel_profile::fingerprint_file(source);
    if (!fingerprint.ok()) throw CalibrationFailure(fingerprint.error);
    // Each fingerprint is compared with those before it, so two names for identical contents are
    // refused and the message names both files.
    for (const auto& earlier : store.sources) {
      if (earlier.fingerprint == fingerprint.value->fingerprint) {
        throw CalibrationFailure(earlier.file + " and " + source + " have the same contents (fingerprint " +
                                 earlier.fingerprint + "); a profile may be counted only once");
      }
    }
    store.sources.push_back(std::move(*fingerprint.value));
  }
  // The store is written to `output` only after every source has been fingerprinted.
  fail_calibration(korvel_profile::write_calibration_store(store, output));
}

// One side of a comparison: a Profile as it is, or a path read for the call.
std::optional<ProfileColumns> diff_side(const py::handle& source, std::string& name) {
  // A Profile is used as it is; its recorded path is the name shown in the comparison.
  if (py::isinstance<Profile>(source)) {
    const auto& profile = source.cast<const Profile&>();
    name = profile.path;
    return profile.columns;
  }
  if (!is_path(source)) {
    throw py::type_error("diff() takes korvel.Profile objects or paths, got " +
                         py::type::of(source).attr("__name__").cast<std::string>());
  }
  // A path is expanded and checked now but read later, in the worker; nullopt tells diff to read
  // it.
  name = expand_path(source);
  check_openable(name);
  return std::nullopt;
}

struct Comparison {
  korvel_profile::QueryComparison comparison;
  korvel_profile::Query query;
  korvel_output::DiffSources sources;
  // Frames built on first access.
  py::object groups;
  py::object base_samples;
  py::object new_samples;
};

std::shared_ptr<Comparison> diff(const py::object& base, const py::object& next, const py::object& query,
                                 const py::kwargs& request) {
  // A shared_ptr, to match the Comparison holder type.
  auto out = std::make_shared<Comparison>();
  // The query is parsed before either side, so a bad request raises korvel.QueryError before any
  // path is touched.
  out->query = query_of("diff()", query, request);
  auto base_report = diff_side(base, out->sources.base_name);
  auto new_report = diff_side(next, out->sources.new_name);
  // The worker gets copies of the names and query, because it does not capture `out`.
  const auto sources = out->sources;
  const auto q = out->query;
  // mutable lets the worker fill its own copies of the two optionals.
  out->comparison = run_interruptibly([base_report, new_report, sources, q](const StopFlag&) mutable {
    const auto read = [](const std::string& path) {
      auto loaded = read_profile_input(path, read_options(0, {}));
      if (!loaded.ok()) throw ProfileFailure(loaded.error);
      return hold_columns(std::move(*loaded.value));
    };
    // The base is read before the new side; a failure of either reaches Python as
    // korvel.ProfileError, and hold_columns frees each side after the comparison.
    if (!base_report) base_report = read(sources.base_name);
    if (!new_report) new_report = read(sources.new_name);
    return korvel_profile::compare_profiles(*base_report, *new_report, q);
  });
  return out;
}

// Parses JSON text with Python's json module, so to_dict gives plain dicts, lists and numbers.
py::object json_loads(const std::string& text) { return py::module_::import("json").attr("loads")(text); }

// Python's repr of the text as a str, with quotes and escapes; "run.json" becomes 'run.json'.
std::string quoted(const std::string& text) { return py::repr(py::str(text)).cast<std::string>(); }

std::string query_repr(const korvel_profile::Query& query) {
  std::string text = "korvel.Query(";
  bool first = true;
  // query_request holds only the members that differ from the default, so the default query prints
  // "korvel.Query()" and Query(limit=8) prints "korvel.Query(limit=8)".
  for (auto [name, value] : query_request(query)) {
    if (!first) text += ", ";
    first = false;
    text += name.cast<std::string>() + "=" + py::repr(value).cast<std::string>();
  }
  return text + ")";
}

std::string profile_repr(const Profile& p) {
  // For example "<korvel.Profile 'run.json': 4 tiles, 1200 samples at 1000000000 Hz>".
  return "<korvel.Profile " + quoted(p.path) + ": " + std::to_string(korvel_package::tile_count(p.columns)) +
         " tiles, " + std::to_string(korvel_package::sample_count(p.columns)) + " samples at " +
         std::to_string(p.columns.clock_hz) + " Hz>";
}

std::string report_repr(const QueryResult& r) {
  const auto& report = r.report;
  return "<korvel.QueryReport " + std::to_string(report.matched_sample_count) + " of " +
         std::to_string(report.sample_count) + " samples matched on " + std::to_string(report.tile_count) +
         " tiles: " + std::to_string(report.groups.size()) + " groups, " + std::to_string(report.samples.size()) +
         " samples listed; span " + std::to_string(report.profile_span_cycles) + " cycles>";
}

std::string calibration_repr(const Calibration& c) {
  const auto& db = c.database;
  return "<korvel.CalibrationDatabase build " + quoted(db.build_id) + " for target " + quoted(db.target) + " at " +
         std::to_string(db.clock_hz) + " Hz: " + std::to_string(db.measurements.size()) + " measurements>";
}

// How Python names a query member's kind of value (korvel.QUERY_MEMBERS).
std::string_view value_word(korvel_profile::QueryValue value) {
  using korvel_profile::QueryValue;
  switch (value) {
    case QueryValue::Word: return "word";
    case QueryValue::Text: return "text";
    case QueryValue::Numbers32: return "numbers";
    case QueryValue::Filters: return "filters";
    case QueryValue::Number64: return "number";
  }
  // Reached only for a value outside the cases above.
  return "value";
}

// The words a member takes, for the docstrings; empty for members of other values.
std::string member_words(korvel_profile::QueryMember member) {
  using korvel_profile::QueryMember;
  switch (member) {
    case QueryMember::GroupBy: return korvel_profile::word_list(korvel_profile::kGroupByWords);
    case QueryMember::SortBy: return korvel_profile::word_list(korvel_profile::kSortByWords);
    // Kind also takes several words, which the docstring says after the word list.
    case QueryMember::Kind: return korvel_profile::word_list(korvel_profile::kStepKindWords) + ", or a list of several";
    // Members with no word list return an empty string, which members_text leaves out.
    default: return {};
  }
}

// The members as Python lists them: one line each, from the member table.
std::string members_text() {
  std::string text;
  // One line per member in table order: "    name: about (words)", with the parentheses only when
  // the member takes words.
  for (const auto& info : korvel_profile::kQueryMembers) {
    text += "    " + std::string(info.name) + ": " + std::string(info.about);
    const std::string words = member_words(info.member);
    if (!words.empty()) text += " (" + words + ")";
    text += "\n";
  }
  return text;
}

void bind_query(py::module_& m) {
  using korvel_profile::Query;
  // Built once from the member table, so the docstring lists the same members and words the reader
  // accepts.
  static const std::string doc = R"pbdoc(
A query request: which samples to select, how to group and order them, how
many groups and samples to return.

Built from keyword arguments with the query file's member names and values,
checked by the query file reader itself::

    q = korvel.Query(kind="compute", group_by="tile", sort_by="work_cycles",
                     limit=8, sample_limit=5, metadata=[("block", "0")])

Members (korvel.QUERY_MEMBERS), each also a read-only attribute:

)pbdoc" + members_text() + R"pbdoc(
None or an absent member means the default. A bad request raises
korvel.QueryError with the reader's message.

Lists (tiles, phases, metadata) take any iterable: a list, a range, a
numpy array, a pandas Index or Series, a generator. kind takes one word or
several (any iterable of words); metadata entries are names, (name, value)
tuples or {"name", "value"} dicts.

Queries are immutable, compare equal by value, hash by value (so they can
be dict keys and set members) and can be pickled.
)pbdoc";
  py::class_<Query> query(m, "Query", doc.c_str());
  // Query() takes keyword arguments only; parse_request checks them.
  query.def(py::init([](const py::kwargs& request) { return parse_request(request); }));
  // One attribute per member of the table, as the query file writes it; the
  // metadata filters as (name, value or None) tuples.
  for (const auto& info : korvel_profile::kQueryMembers) {
    const std::string name(info.name);
    // Only the metadata filters need reshaping; every other member is returned as query_members
    // gives it.
    const bool filters = info.value == korvel_profile::QueryValue::Filters;
    std::string about = std::string(info.about) + ".";
    if (filters) about += " As (name, value or None) tuples.";
    query.def_property_readonly(
        name.c_str(),
        [name, filters](const Query& q) -> py::object {
          // query_members gives each member as the query file writes it; this one entry is picked
          // by name.
          py::object value = query_members(q)[py::str(name)];
          if (!filters) return value;
          py::list entries;
          for (py::handle entry : value) {
            const auto fields = py::reinterpret_borrow<py::dict>(entry);
            // A filter without a value becomes None. Example: [{"name": "block", "value": "0"},
            // {"name": "core"}] gives [("block", "0"), ("core", None)].
            const py::object value_of = fields.contains("value") ? py::object(fields["value"]) : py::object(py::none());
            entries.append(py::make_tuple(fields["name"], value_of));
          }
          return entries;
        },
        about.c_str());
  }
  query
      .def("to_request", &query_request, R"pbdoc(
The members that differ from the default, as a dict that is also a valid
query file (json.dump it) and that Query(**request) reads back.
)pbdoc")
      .def("__repr__", &query_repr)
      .def(py::self == py::self)
      .def("__hash__", [](const Query& q) { return py::hash(py::str(korvel_profile::query_json(q))); })
      .def(py::pickle([](const Query& q) { return query_request(q); },
                      [](const py::dict& request) { return parse_request(request); }));

  // (name, kind of value, description) tuples in table order, stored as _query_members.
  py::list members;
  for (const auto& info : korvel_profile::kQueryMembers) {
    members.append(py::make_tuple(std::string(info.name), std::string(value_word(info.value)),
                                  std::string(info.about)));
  }
  m.attr("_query_members") = members;
}

MetadataChoice metadata_choice(const py::object& metadata) {
  MetadataChoice choice;
  // None and False both mean no metadata columns: an empty choice.
  if (metadata.is_none() || (PyBool_Check(metadata.ptr()) && metadata.ptr() == Py_False)) return choice;
  // The only bool left is True, meaning every name.
  if (PyBool_Check(metadata.ptr())) {
    choice.every_name = true;
  } else if (py::isinstance<py::str>(metadata)) {
    choice.names.push_back(metadata.cast<std::string>());
  } else if (py::isinstance<py::iterable>(metadata) && !py::isinstance<py::bytes>(metadata)) {
    for (py::handle name : metadata) {
      // The whole list is checked; the first item that is not a str raises.
      if (!py::isinstance<py::str>(name)) {
        throw py::type_error("samples(metadata=...) takes True, a name or names (str), got a " +
                             py::type::of(name).attr("__name__").cast<std::string>() + " in the list");
      }
      choice.names.push_back(name.cast<std::string>());
    }
  } else {
    throw py::type_error("samples(metadata=...) takes True, a name or names (str), got " +
                         py::type::of(metadata).attr("__name__").cast<std::string>());
  }
  return choice;
}

// The distinct texts of one id column (kernel, operation, or metadata names),
// in byte order: the dictionary is sorted by bytes, so marking the ids used
// and walking the dictionary once orders them without a sort.
std::vector<std::string> distinct_texts(const ProfileColumns& columns, std::span<const korvel_package::TextId> ids) {
  std::vector<std::string> out;
  {
    // The work below is pure C++, so it runs without the GIL.
    py::gil_scoped_release nogil;
    // One flag per dictionary entry; this relies on every id being below text_count.
    std::vector<bool> used(korvel_package::text_count(columns), false);
    // Duplicate ids just set the same flag. Example: ids [5, 2, 5] mark entries 2 and 5, and the
    // walk below gives text 2 then text 5.
    for (const korvel_package::TextId id : ids) used[id] = true;
    for (std::size_t id = 0; id < used.size(); ++id) {
      if (used[id]) out.emplace_back(korvel_package::text(columns, static_cast<korvel_package::TextId>(id)));
    }
  }
  return out;
}

std::vector<std::string> metadata_names(const ProfileColumns& columns) {
  std::vector<korvel_package::TextId> names;
  {
    py::gil_scoped_release nogil;
    // One name id per metadata entry, duplicates included; distinct_texts removes them.
    names.reserve(columns.metadata.size());
    for (const auto& entry : columns.metadata) names.push_back(entry.name);
  }
  return distinct_texts(columns, names);
}

Profile reread(const std::string& path) {
  // Used by unpickling: default threads and no progress. read_profile issues the profile's
  // warnings again.
  return read_profile(path, 0, py::none());
}

void bind_profile(py::module_& m) {
  // The class was registered in the module init; it is fetched back by name to add its members.
  py::reinterpret_borrow<py::class_<Profile>>(m.attr("Profile"))
      .def_readonly("path", &Profile::path, "The file it was read from (or the name a stream was given).")
      .def_property_readonly(
          "clock_hz", [](const Profile& p) { return p.columns.clock_hz; }, "The tiles' clock in hertz.")
      .def_property_readonly(
          "tile_count", [](const Profile& p) { return korvel_package::tile_count(p.columns); }, "Number of tile records.")
      .def_property_readonly(
          "sample_count", [](const Profile& p) { return korvel_package::sample_count(p.columns); },
          "Number of samples on all tiles.")
      .def_property_readonly(
          "warnings",
          [](const Profile& p) {
            std::vector<std::string> messages;
            for (const auto& warning : p.warnings) messages.push_back(warning.message);
            return messages;
          },
          R"pbdoc(
Everything odd but valid in the profile, one message each, in profile order:
a physical tile given by two tile entries, samples out of order, a tile that
runs longer than half the counter's range. read_profile also gives them as
korvel.KorvelWarning (at most 10 of each kind).
)pbdoc")
      .def_property_readonly(
          "tiles",
          [](const Profile& p) {
            // Copied, sorted and made unique, so each physical tile appears once in ascending
            // order, even one given by two tile entries.
            std::vector<std::uint32_t> tiles(p.columns.physical_tile.begin(), p.columns.physical_tile.end());
            std::sort(tiles.begin(), tiles.end());
            tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
            return tiles;
          },
          "The physical tiles, ascending, each once (empty tiles included).")
      .def_property_readonly(
          "kernels",
          [](const Profile& p) {
            // Every sample's kernel id goes in, so each kernel appears once, in dictionary order.
            return distinct_texts(p.columns, p.columns.kernel);
          },
          "The kernels the samples run, in byte order; \"\" stands for samples without one.")
      .def_property_readonly(
          "operations",
          [](const Profile& p) {
            return distinct_texts(p.columns, p.columns.operation);
          },
          "The operations of the samples, in byte order.")
      .def_property_readonly(
          "metadata_names",
          [](const Profile& p) {
            return metadata_names(p.columns);
          },
          "The metadata names of the samples, in byte order: what samples(metadata=True) gives columns for.")
      .def("_query", &profile_query, "query"_a = py::none())
      .def(
          "_samples",
          [](const Profile& p, const py::object& metadata) {
            return profile_samples_frame(p.columns, metadata_choice(metadata));
          },
          "metadata"_a = false)
      .def("__repr__", &profile_repr)
      .def(py::pickle(
          [](const Profile& p) {
            // A Profile pickles as its path, so one read from a stream or standard input has
            // nothing to read again and is refused.
            if (!p.from_file || p.path == "-") {
              throw py::type_error("a korvel.Profile read from " + std::string(p.path == "-" ? "standard input" : "a stream") +
                                   " cannot be pickled, since it pickles as its path; send paths to other "
                                   "processes, as korvel.dask does");
            }
            // The path goes as bytes, so names that are not UTF-8 survive the round trip.
            return py::make_tuple(py::bytes(p.path));
          },
          [](const py::tuple& state) { return reread(state[0].cast<std::string>()); }));

  m.def("_read_profile", &read_profile, "path"_a, "threads"_a, "progress"_a);
  m.def("_parse_profile", &parse_profile, "data"_a, "name"_a, "threads"_a, "progress"_a);
}

using GroupState = std::tuple<std::string, std::map<std::string, std::string>, std::uint64_t, std::uint64_t,
                              std::uint64_t, std::uint64_t, double, std::uint64_t, double, double, std::uint32_t,
                              std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>;

// The field order of this tuple is the pickled form; group_of must unpack the same order, and
// changing it breaks existing pickles of reports and comparisons.
GroupState group_state(const korvel_profile::GroupSummary& g) {
  return {g.name,       g.dimensions,           g.sample_count, g.tile_count, g.phase_count,
          g.phase_cycles, g.phase_ms,           g.work_cycles,  g.average_active_tiles,
          g.mean_cycles, g.p50_cycles,          g.p95_cycles,   g.maximum_cycles, g.first_offset, g.last_offset};
}

korvel_profile::GroupSummary group_of(const GroupState& t) {
  korvel_profile::GroupSummary g;
  std::tie(g.name, g.dimensions, g.sample_count, g.tile_count, g.phase_count, g.phase_cycles, g.phase_ms, g.work_cycles,
           g.average_active_tiles, g.mean_cycles, g.p50_cycles, g.p95_cycles, g.maximum_cycles, g.first_offset,
           g.last_offset) = t;
  return g;
}

using SampleState = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t, std::string,
                               std::string, std::string, std::vector<std::pair<std::string, std::string>>>;

// Each sample's metadata becomes (name, value) pairs, so the pickled state holds only plain Python
// values.
std::vector<SampleState> samples_state(const std::vector<korvel_profile::SampleRecord>& samples) {
  std::vector<SampleState> out;
  for (const auto& s : samples) {
    std::vector<std::pair<std::string, std::string>> metadata;
    for (const auto& entry : s.metadata) metadata.emplace_back(entry.name, entry.value);
    out.emplace_back(s.physical_tile, s.offset, s.duration, s.phase, s.epoch, s.kind, s.operation, s.kernel,
                     std::move(metadata));
  }
  return out;
}

std::vector<korvel_profile::SampleRecord> samples_of(const std::vector<SampleState>& states) {
  std::vector<korvel_profile::SampleRecord> out;
  for (const auto& t : states) {
    korvel_profile::SampleRecord s;
    std::vector<std::pair<std::string, std::string>> metadata;
    std::tie(s.physical_tile, s.offset, s.duration, s.phase, s.epoch, s.kind, s.operation, s.kernel, metadata) = t;
    // The pairs are moved back into the record's metadata entries, in the pickled order.
    for (auto& [name, value] : metadata) s.metadata.push_back({std::move(name), std::move(value)});
    out.push_back(std::move(s));
  }
  return out;
}

// A result pickles by value as its records' fields, in plain Python values.
py::tuple report_state(const QueryResult& r) {
  const auto& q = r.report;
  std::vector<GroupState> groups;
  for (const auto& g : q.groups) groups.push_back(group_state(g));
  // Items by index: 0 request, 1 clock, 2 tiles, 3 samples, 4 matched, 5 span cycles, 6 span ms, 7
  // at_offset, 8 groups, 9 samples. report_of_state reads the same indices.
  return py::make_tuple(query_request(r.query), q.clock_hz, q.tile_count, q.sample_count, q.matched_sample_count,
                        q.profile_span_cycles, q.profile_span_ms, q.at_offset, groups, samples_state(q.samples));
}

std::shared_ptr<QueryResult> report_of_state(const py::tuple& t) {
  auto r = std::make_shared<QueryResult>();
  // The query is rebuilt through parse_request from the pickled request dict.
  r->query = parse_request(t[0].cast<py::dict>());
  auto& q = r->report;
  q.clock_hz = t[1].cast<std::uint64_t>();
  q.tile_count = t[2].cast<std::uint64_t>();
  q.sample_count = t[3].cast<std::uint64_t>();
  q.matched_sample_count = t[4].cast<std::uint64_t>();
  q.profile_span_cycles = t[5].cast<std::uint64_t>();
  q.profile_span_ms = t[6].cast<double>();
  // at_offset may be None, hence the optional.
  q.at_offset = t[7].cast<std::optional<std::uint64_t>>();
  // The range is echoed from the query, which the state holds.
  q.from_offset = r->query.from_offset;
  q.to_offset = r->query.to_offset;
  for (const auto& g : t[8].cast<std::vector<GroupState>>()) q.groups.push_back(group_of(g));
  q.samples = samples_of(t[9].cast<std::vector<SampleState>>());
  return r;
}

// The frame in `cache`, built by `make` on first access.
template <typename Make>
py::object cached(py::object& cache, Make make) {
  // A default py::object is null, so `make` runs only on the first access; later accesses return
  // the very same object, including any changes made to it.
  if (!cache) cache = make();
  return cache;
}

void bind_report(py::module_& m) {
  py::reinterpret_borrow<py::class_<QueryResult, std::shared_ptr<QueryResult>>>(m.attr("QueryReport"))
      .def_property_readonly(
          "query", [](const QueryResult& r) { return r.query; }, "The korvel.Query it answers.")
      .def_property_readonly(
          "clock_hz", [](const QueryResult& r) { return r.report.clock_hz; }, "The profile's clock in hertz.")
      .def_property_readonly(
          "tile_count", [](const QueryResult& r) { return r.report.tile_count; }, "Tile records of the profile.")
      .def_property_readonly(
          "sample_count", [](const QueryResult& r) { return r.report.sample_count; }, "Samples of the profile.")
      .def_property_readonly(
          "matched_sample_count", [](const QueryResult& r) { return r.report.matched_sample_count; },
          "Samples the query selected.")
      .def_property_readonly(
          "profile_span_cycles", [](const QueryResult& r) { return r.report.profile_span_cycles; },
          "Largest end offset of any sample, in cycles.")
      .def_property_readonly(
          "profile_span_ms", [](const QueryResult& r) { return r.report.profile_span_ms; },
          "The span in milliseconds; 0.0 at clock 0.")
      .def_property_readonly(
          "at_offset", [](const QueryResult& r) { return r.report.at_offset; }, "The query's at_offset, or None.")
      .def_property_readonly(
          "from_offset", [](const QueryResult& r) { return r.report.from_offset; }, "The query's from_offset, or None.")
      .def_property_readonly(
          "to_offset", [](const QueryResult& r) { return r.report.to_offset; }, "The query's to_offset, or None.")
      .def_property_readonly(
          "groups",
          [](QueryResult& r) {
            // The query's group_by is passed along so the frame knows which key columns to give.
            return cached(r.groups, [&] { return groups_frame(r.report.groups, r.query.group_by); });
          },
          R"pbdoc(
The groups as a pandas DataFrame, in the report's order: name, the group's
key in the column samples() has for it (kind, kernel with "" for no kernel,
operation; phase and epoch, tile as uint32; metadata_key and
metadata_value), then sample_count, tile_count, phase_count, phase_cycles,
phase_ms, work_cycles, average_active_tiles, mean_cycles, p50_cycles,
p95_cycles, maximum_cycles, first_offset, last_offset. Counts, cycles and
offsets are uint64, the percentiles and maximum uint32. Built once, on first
access; the same DataFrame comes back each time.
)pbdoc")
      .def_property_readonly(
          "samples",
          [](QueryResult& r) { return cached(r.samples, [&] { return sample_records_frame(r.report.samples); }); },
          R"pbdoc(
The listed samples, longest first, as a pandas DataFrame with the columns of
Profile.samples(): tile, offset, end_offset, duration, kind, kernel and
operation (categoricals), phase, epoch, and metadata (a tuple of (name,
value) pairs). Built once, on first access.
)pbdoc")
      .def(
          "to_dict", [](const QueryResult& r) { return json_loads(korvel_output::query_report_json(r.report)); },
          "The report as korvel-profile query --format json writes it, read by json.loads.")
      .def("__repr__", &report_repr)
      .def(py::pickle(&report_state, &report_of_state));
}

using MeasurementState = std::tuple<std::string, std::map<std::string, std::string>, std::uint64_t, std::uint32_t,
                                    std::uint32_t, std::uint32_t, std::uint32_t>;

py::tuple calibration_state(const Calibration& c) {
  std::vector<MeasurementState> rows;
  // Each measurement becomes a plain tuple in MeasurementState order; calibration_of_state unpacks
  // the same order.
  for (const auto& r : c.database.measurements) {
    rows.emplace_back(r.key.kernel, r.key.dimensions, r.samples, r.minimum_cycles, r.median_cycles, r.p95_cycles,
                      r.maximum_cycles);
  }
  // Items by index: 0 schema version, 1 target, 2 build id, 3 clock, 4 measurement rows.
  return py::make_tuple(c.database.schema_version, c.database.target, c.database.build_id, c.database.clock_hz, rows);
}

std::shared_ptr<Calibration> calibration_of_state(const py::tuple& t) {
  auto c = std::make_shared<Calibration>();
  auto& db = c->database;
  db.schema_version = t[0].cast<std::uint32_t>();
  db.target = t[1].cast<std::string>();
  db.build_id = t[2].cast<std::string>();
  db.clock_hz = t[3].cast<std::uint64_t>();
  // Rows are rebuilt in their pickled order, which is the database's key order.
  for (auto& row : t[4].cast<std::vector<MeasurementState>>()) {
    korvel_profile::CalibrationMeasurement r;
    std::tie(r.key.kernel, r.key.dimensions, r.samples, r.minimum_cycles, r.median_cycles, r.p95_cycles,
             r.maximum_cycles) = std::move(row);
    db.measurements.push_back(std::move(r));
  }
  return c;
}

void bind_calibration(py::module_& m) {
  // Fetched back by name from the module init, with its shared_ptr holder.
  py::reinterpret_borrow<py::class_<Calibration, std::shared_ptr<Calibration>>>(m.attr("CalibrationDatabase"))
      .def_property_readonly(
          "schema_version", [](const Calibration& c) { return c.database.schema_version; }, "Always 1.")
      .def_property_readonly(
          "target", [](const Calibration& c) { return c.database.target; }, "The target it applies to.")
      .def_property_readonly(
          "build_id", [](const Calibration& c) { return c.database.build_id; }, "The build it measures.")
      .def_property_readonly(
          "clock_hz", [](const Calibration& c) { return c.database.clock_hz; }, "The profiles' common clock.")
      .def_property_readonly(
          "measurements", [](const Calibration& c) { return measurements_frame(c.database.measurements); },
          R"pbdoc(
The measurements as a pandas DataFrame in key order: kernel, dimensions (a
tuple of (name, value) pairs in name order: hashable, so the frame can be
grouped, deduplicated and merged on ["kernel", "dimensions"]), samples
(uint64), minimum_cycles, median_cycles, p95_cycles, maximum_cycles (uint32).
)pbdoc")
      .def(
          "to_dict", [](const Calibration& c) { return json_loads(korvel_output::calibration_json(c.database)); },
          "The database as korvel-profile calibrate --format json writes it, read by json.loads.")
      .def("__len__", [](const Calibration& c) { return c.database.measurements.size(); })
      .def("__repr__", &calibration_repr)
      .def(py::pickle(&calibration_state, &calibration_of_state));

  // Bound after CalibrationDatabase is registered, so the signature shows korvel's class name.
  m.def("_calibrate", &calibrate, "profiles"_a, "target"_a, "build_id"_a, "jobs"_a);
}

std::string partial_repr(const Partial& p) {
  // The lock is taken with the GIL held; partial_add's GIL release before locking keeps this from
  // deadlocking.
  const std::lock_guard hold(*p.mutex);
  return "<korvel.Partial " + std::to_string(p.partial.profile_count) + " profiles at " +
         std::to_string(p.partial.clock_hz) + " Hz: " + std::to_string(p.partial.measurements.size()) + " keys>";
}

constexpr const char* kPartialDoc = R"pbdoc(
A calibration in progress: every sample's cycles of the profiles added so
far, per key, nothing summarised yet. Add profiles one at a time (each is read,
added and dropped), merge partials made elsewhere, and finish::

    part = korvel.Partial()
    part.add("run1.json")
    other = korvel.Partial.from_bytes(bytes_from_another_machine)
    part.merge(other)
    db = part.finish(target="demo", build_id="b1")

Adding and merging in any order and grouping gives, bit for bit, the database
korvel.calibrate gives for all the profiles at once. A partial pickles as its
bytes (to_bytes). Adding and merging release the GIL; several threads may use
one partial, each change waiting for the one before.
)pbdoc";

void bind_partial(py::module_& m) {
  py::reinterpret_borrow<py::class_<Partial>>(m.attr("Partial"))
      .def(py::init<>(), "The empty partial: no profile yet.")
      .def("add", &partial_add, "profile"_a, R"pbdoc(
Adds the samples of one profile: a korvel.Profile or a path (str or
os.PathLike), which is read for the call alone. Raises korvel.CalibrationError
with "profile clock frequencies differ" when the partial already holds a
profile of another clock (the partial is then unchanged), and
korvel.ProfileError for a path that cannot be read.
)pbdoc")
      .def("merge", &partial_merge, "other"_a, R"pbdoc(
Adds everything another korvel.Partial holds. Raises korvel.CalibrationError
with "profile clock frequencies differ" when both hold profiles of different
clocks; this partial is then unchanged. Returns None.
)pbdoc")
      .def("to_bytes", &partial_to_bytes, R"pbdoc(
The partial as compact bytes for other processes and machines;
Partial.from_bytes reads them back into an equal partial.
)pbdoc")
      .def_static("from_bytes", &partial_from_bytes, "data"_a, R"pbdoc(
Reads bytes made by to_bytes. Bytes that are not a partial raise
korvel.CalibrationError naming the byte offset, e.g. "partial calibration:
... at byte 8".
)pbdoc")
      .def("finish", &partial_finish, py::kw_only(), "target"_a, "build_id"_a, R"pbdoc(
The korvel.CalibrationDatabase of everything added, as korvel.calibrate
returns it. Raises korvel.CalibrationError with "at least one profile is
required" when nothing was added. The partial is unchanged and can take more.
)pbdoc")
      .def_property_readonly(
          "profile_count", [](const Partial& p) {
            // Each property locks, so a read never sees a partial in the middle of an add or
            // merge.
            const std::lock_guard hold(*p.mutex);
            return p.partial.profile_count;
          },
          "Profiles added, directly or through merges.")
      .def_property_readonly(
          "clock_hz", [](const Partial& p) {
            const std::lock_guard hold(*p.mutex);
            return p.partial.clock_hz;
          },
          "The clock of every profile added; 0 while there is none.")
      .def("__len__", [](const Partial& p) {
            const std::lock_guard hold(*p.mutex);
            return p.partial.measurements.size();
          }, "Number of keys.")
      .def(
          "__eq__",
          [](const Partial& a, const py::object& b) -> py::object {
            // NotImplemented lets Python try the other operand and then fall back to identity.
            if (!py::isinstance<Partial>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            const auto& other = b.cast<const Partial&>();
            // Comparing a partial with itself returns at once: locking the same mutex twice
            // through scoped_lock is not allowed.
            if (&a == &other) return py::bool_(true);
            // Both mutexes are taken together without deadlock, so a == b and b == a in two
            // threads cannot block each other.
            const std::scoped_lock hold(*a.mutex, *other.mutex);
            return py::bool_(a.partial == other.partial);
          },
          py::is_operator())
      .def("__repr__", &partial_repr)
      .def("_to_store", &partial_to_store, "path"_a, "target"_a, "build_id"_a, "sources"_a)
      .def(py::pickle([](const Partial& p) { return py::make_tuple(partial_to_bytes(p)); },
                      [](const py::tuple& state) { return partial_from_bytes(state[0]); }));
}

struct Store {
  korvel_profile::CalibrationStore store;
};

// The path is expanded and checked on the calling thread, so an unopenable file raises its OSError
// before the worker starts.
Store read_store(const py::object& path) {
  Store out;
  const std::string name = expand_path(path);
  check_openable(name);
  out.store = run_interruptibly([name](const StopFlag&) {
    auto read = korvel_profile::read_calibration_store(name);
    // Any read or format failure reaches Python as korvel.CalibrationError.
    if (!read.ok()) throw CalibrationFailure(read.error);
    return std::move(*read.value);
  });
  return out;
}

py::tuple store_state(const Store& s) {
  std::vector<std::tuple<std::string, std::uint64_t, std::string>> sources;
  // Each source becomes (file, size, fingerprint); store_of_state unpacks the same order.
  for (const auto& source : s.store.sources) sources.emplace_back(source.file, source.size_bytes, source.fingerprint);
  // Items by index: 0 target, 1 build id, 2 sources, 3 the partial's bytes.
  return py::make_tuple(s.store.target, s.store.build_id, sources,
                        py::bytes(korvel_profile::serialize_partial(s.store.partial)));
}

Store store_of_state(const py::tuple& t) {
  Store out;
  out.store.target = t[0].cast<std::string>();
  out.store.build_id = t[1].cast<std::string>();
  for (auto& [file, size, fingerprint] : t[2].cast<std::vector<std::tuple<std::string, std::uint64_t, std::string>>>()) {
    out.store.sources.push_back({std::move(file), size, std::move(fingerprint)});
  }
  // The partial goes through partial_from_bytes, so bad pickled bytes raise
  // korvel.CalibrationError.
  out.store.partial = partial_from_bytes(t[3]).partial;
  return out;
}

Calibration store_database(const Store& s) {
  // A temporary Partial copies the store's partial so partial_finish, with its locking and GIL
  // release, can be reused.
  return partial_finish(Partial(s.store.partial), s.store.target, s.store.build_id);
}

constexpr const char* kStoreDoc = R"pbdoc(
A calibration store as korvel-profile calibrate -o writes it: the exact
partial calibration of its profiles, with target, build id and the files it
was made from.
)pbdoc";

void bind_store(py::module_& m) {
  py::reinterpret_borrow<py::class_<Store>>(m.attr("CalibrationStore"))
      .def_property_readonly(
          "target", [](const Store& s) { return s.store.target; }, "The target it applies to.")
      .def_property_readonly(
          "build_id", [](const Store& s) { return s.store.build_id; }, "The build it measures.")
      .def_property_readonly(
          "clock_hz", [](const Store& s) { return s.store.partial.clock_hz; }, "The profiles' common clock.")
      .def_property_readonly(
          "sources",
          [](const Store& s) {
            py::list files, sizes, fingerprints;
            for (const auto& source : s.store.sources) {
              files.append(py::str(source.file));
              sizes.append(source.size_bytes);
              fingerprints.append(py::str(source.fingerprint));
            }
            // Sizes go through a numpy uint64 array, so the column has that dtype whatever size
            // the values are.
            return py::module_::import("pandas").attr("DataFrame")(py::dict(
                "file"_a = files, "size_bytes"_a = py::module_::import("numpy").attr("array")(sizes, "dtype"_a = "uint64"),
                "fingerprint"_a = fingerprints));
          },
          "The profiles it was made from, as a DataFrame: file, size_bytes (uint64), fingerprint.")
      .def_property_readonly(
          "partial", [](const Store& s) { return Partial(s.store.partial); },
          "Its korvel.Partial, to merge with others or finish.")
      .def("database", &store_database, R"pbdoc(
The korvel.CalibrationDatabase of the store, with its target and build id:
what korvel-profile calibrate --format json shows for it.
)pbdoc")
      .def_property_readonly(
          "measurements", [](const Store& s) { return measurements_frame(store_database(s).database.measurements); },
          "The measurements as a DataFrame, as CalibrationDatabase.measurements.")
      .def(
          "to_dict", [](const Store& s) { return json_loads(korvel_profile::calibration_store_json(s.store)); },
          "The store's JSON, read by json.loads.")
      .def("__repr__", [](const Store& s) {
        // The profile count is the number of sources recorded in the store.
        return "<korvel.CalibrationStore build " + quoted(s.store.build_id) + " for target " + quoted(s.store.target) +
               ": " + std::to_string(s.store.sources.size()) + " profiles, " +
               std::to_string(s.store.partial.measurements.size()) + " keys>";
      })
      .def(py::pickle(&store_state, &store_of_state));

  m.def("_read_calibration_store", &read_store, "path"_a);
}

py::dict totals_dict(const korvel_profile::ReportTotals& t) {
  return py::dict("clock_hz"_a = t.clock_hz, "tile_count"_a = t.tile_count, "sample_count"_a = t.sample_count,
                  "matched_sample_count"_a = t.matched_sample_count, "profile_span_cycles"_a = t.profile_span_cycles,
                  "profile_span_ms"_a = t.profile_span_ms);
}

std::string comparison_repr(const Comparison& c) {
  std::size_t counts[3] = {0, 0, 0};
  // Status values 0, 1 and 2 are counted and printed as both, only_base and only_new.
  for (const auto& g : c.comparison.groups) ++counts[static_cast<int>(g.status)];
  return "<korvel.Comparison " + quoted(c.sources.base_name) + " -> " + quoted(c.sources.new_name) + ": " +
         std::to_string(c.comparison.groups.size()) + " groups (" + std::to_string(counts[0]) + " both, " +
         std::to_string(counts[1]) + " only_base, " + std::to_string(counts[2]) + " only_new)>";
}

using TotalsState = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double>;

// The field order here is the pickled form of each side's totals; totals_of unpacks it in the same
// order.
TotalsState totals_state(const korvel_profile::ReportTotals& t) {
  return {t.clock_hz, t.tile_count, t.sample_count, t.matched_sample_count, t.profile_span_cycles, t.profile_span_ms};
}

korvel_profile::ReportTotals totals_of(const TotalsState& s) {
  korvel_profile::ReportTotals t;
  std::tie(t.clock_hz, t.tile_count, t.sample_count, t.matched_sample_count, t.profile_span_cycles,
           t.profile_span_ms) = s;
  return t;
}

using ChangeState = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, double, std::int64_t, double,
                               double, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                               std::optional<double>, std::optional<double>, std::optional<double>,
                               std::optional<double>>;
using RowState = std::tuple<std::string, std::map<std::string, std::string>, int, std::optional<GroupState>,
                            std::optional<GroupState>, ChangeState>;

py::tuple comparison_state(const Comparison& c) {
  std::vector<RowState> rows;
  for (const auto& row : c.comparison.groups) {
    const auto& d = row.change;
    std::optional<GroupState> base;
    std::optional<GroupState> next;
    if (row.base_group) base = group_state(*row.base_group);
    if (row.new_group) next = group_state(*row.new_group);
    // The status is stored as its integer value; a side where the group is absent pickles as None.
    rows.emplace_back(row.name, row.dimensions, static_cast<int>(row.status), base, next,
                      ChangeState{d.sample_count, d.tile_count, d.phase_count, d.phase_cycles, d.phase_ms,
                                  d.work_cycles, d.average_active_tiles, d.mean_cycles, d.p50_cycles, d.p95_cycles,
                                  d.maximum_cycles, d.first_offset, d.last_offset, d.relative_phase_cycles,
                                  d.relative_work_cycles, d.relative_p50_cycles, d.relative_p95_cycles});
  }
  const auto& q = c.comparison;
  // Items by index: 0 request, 1 base name, 2 new name, 3 base totals, 4 new totals, 5 at_offset,
  // 6 rows, 7 base samples, 8 new samples.
  return py::make_tuple(query_request(c.query), c.sources.base_name, c.sources.new_name, totals_state(q.base_totals),
                        totals_state(q.new_totals), q.at_offset, rows, samples_state(q.base_samples),
                        samples_state(q.new_samples));
}

std::shared_ptr<Comparison> comparison_of_state(const py::tuple& t) {
  auto c = std::make_shared<Comparison>();
  c->query = parse_request(t[0].cast<py::dict>());
  c->sources.base_name = t[1].cast<std::string>();
  c->sources.new_name = t[2].cast<std::string>();
  auto& q = c->comparison;
  q.base_totals = totals_of(t[3].cast<TotalsState>());
  q.new_totals = totals_of(t[4].cast<TotalsState>());
  q.at_offset = t[5].cast<std::optional<std::uint64_t>>();
  for (auto& [name, dimensions, status, base, next, change] : t[6].cast<std::vector<RowState>>()) {
    korvel_profile::GroupComparison row;
    row.name = std::move(name);
    row.dimensions = std::move(dimensions);
    // The status integer is cast back to the enum, in the same numbering comparison_state stored.
    row.status = static_cast<korvel_profile::GroupStatus>(status);
    // Each side's group is rebuilt only when it was pickled; None leaves it empty.
    if (base) row.base_group = group_of(*base);
    if (next) row.new_group = group_of(*next);
    auto& d = row.change;
    std::tie(d.sample_count, d.tile_count, d.phase_count, d.phase_cycles, d.phase_ms, d.work_cycles,
             d.average_active_tiles, d.mean_cycles, d.p50_cycles, d.p95_cycles, d.maximum_cycles, d.first_offset,
             d.last_offset, d.relative_phase_cycles, d.relative_work_cycles, d.relative_p50_cycles,
             d.relative_p95_cycles) = change;
    q.groups.push_back(std::move(row));
  }
  q.base_samples = samples_of(t[7].cast<std::vector<SampleState>>());
  q.new_samples = samples_of(t[8].cast<std::vector<SampleState>>());
  return c;
}

constexpr const char* kComparisonDoc = R"pbdoc(
The comparison of two runs answered by korvel.diff: the query's groups over a
base and a new profile, matched by name and dimensions. The whole-report
figures of each side are the dicts base and new; the groups, with every
figure of both sides and its change, are the DataFrame groups.
)pbdoc";

void bind_diff(py::module_& m) {
  py::reinterpret_borrow<py::class_<Comparison, std::shared_ptr<Comparison>>>(m.attr("Comparison"))
      .def_property_readonly(
          "query", [](const Comparison& c) { return c.query; }, "The korvel.Query both sides answer.")
      .def_property_readonly(
          "base_file", [](const Comparison& c) { return c.sources.base_name; }, "The base profile's path.")
      .def_property_readonly(
          "new_file", [](const Comparison& c) { return c.sources.new_name; }, "The new profile's path.")
      .def_property_readonly(
          "base", [](const Comparison& c) { return totals_dict(c.comparison.base_totals); }, R"pbdoc(
The base report's whole-report figures: clock_hz, tile_count, sample_count,
matched_sample_count, profile_span_cycles, profile_span_ms.
)pbdoc")
      .def_property_readonly(
          "new", [](const Comparison& c) { return totals_dict(c.comparison.new_totals); },
          "The new report's whole-report figures, as base.")
      .def_property_readonly(
          "at_offset", [](const Comparison& c) { return c.comparison.at_offset; }, "The query's at_offset, or None.")
      .def_property_readonly(
          "groups",
          [](Comparison& c) {
            return cached(c.groups, [&] { return comparison_groups_frame(c.comparison.groups, c.query.group_by); });
          },
          R"pbdoc(
The compared groups as a pandas DataFrame, largest change of the query's sort
figure first: name, one column per dimension, status (categorical "both",
"only_base" or "only_new"), base_ and new_ of every group figure (nullable
UInt64/UInt32/Float64, <NA> on the side where the group is absent), change_
of every figure (new minus base, an absent side counting as zeros; int64 or
float64) and relative_phase_cycles, relative_work_cycles,
relative_p50_cycles, relative_p95_cycles (nullable Float64, <NA> where the
base figure is 0).
)pbdoc")
      .def_property_readonly(
          "base_samples",
          [](Comparison& c) {
            return cached(c.base_samples, [&] { return sample_records_frame(c.comparison.base_samples); });
          },
          "The base's longest samples (at most sample_limit), as QueryReport.samples.")
      .def_property_readonly(
          "new_samples",
          [](Comparison& c) {
            return cached(c.new_samples, [&] { return sample_records_frame(c.comparison.new_samples); });
          },
          "The new profile's longest samples, likewise.")
      .def(
          "to_dict",
          [](const Comparison& c) { return json_loads(korvel_output::comparison_json(c.comparison, c.sources)); },
          "The comparison as korvel-profile diff BASE NEW --format json writes it, read by json.loads.")
      .def("__len__", [](const Comparison& c) { return c.comparison.groups.size(); }, "Number of groups.")
      .def("__repr__", &comparison_repr)
      .def(py::pickle(&comparison_state, &comparison_of_state));

  // Bound after Comparison is registered, so the signature shows korvel's class name.
  m.def("_diff", &diff, "base"_a, "new"_a, "query"_a = py::none());
}

}  // namespace
}  // namespace korvel_python

PYBIND11_MODULE(_korvel, m) {
  using namespace korvel_python;
  m.doc() = "The compiled part of korvel; import korvel instead.";
  m.attr("__version__") = KORVEL_VERSION;

  // All three are ValueErrors: each reports input the library refused.
  auto profile_error = py::register_exception<ProfileFailure>(m, "ProfileError", PyExc_ValueError);
  // Registered with ValueError as the base, so `except ValueError` also catches these.
  profile_error.doc() = "A profile file that cannot be read or is not valid; the message is the reader's.";
  auto query_error = py::register_exception<QueryFailure>(m, "QueryError", PyExc_ValueError);
  query_error.doc() = "A query request the query file reader refuses; the message is the reader's.";
  auto calibration_error = py::register_exception<CalibrationFailure>(m, "CalibrationError", PyExc_ValueError);
  calibration_error.doc() = "One of the calibration's two failures, with its message.";

  register_warning_category(m);

  // Every class is registered before any function that names it, so
  // signatures and help() show korvel's names.
  bind_query(m);
  // bind_profile and the other bind functions below fetch these classes back by attribute name, so
  // every class must be registered before the first of them runs.
  py::class_<Profile>(m, "Profile", R"pbdoc(
A profile read with korvel.read_profile (a JSON or packed file). It stays in
C++ as korvel's columns, a few dozen bytes a sample; a Profile can answer any
number of queries, from several threads at once. It pickles as its path:
unpickling reads the file again.
)pbdoc");
  py::class_<QueryResult, std::shared_ptr<QueryResult>>(m, "QueryReport", R"pbdoc(
The answer to one query. tile_count, sample_count and the span describe the
whole profile; matched_sample_count, groups and samples the matched samples.
It pickles by value.
)pbdoc");
  py::class_<Calibration, std::shared_ptr<Calibration>>(m, "CalibrationDatabase", R"pbdoc(
A calibration database: per kernel and metadata combination, the number of
samples and the minimum, median, 95th percentile and maximum cycles per
invocation. It pickles by value.
)pbdoc");
  py::class_<Partial>(m, "Partial", kPartialDoc);
  py::class_<Comparison, std::shared_ptr<Comparison>>(m, "Comparison", kComparisonDoc);
  py::class_<Store>(m, "CalibrationStore", kStoreDoc);
  bind_profile(m);
  bind_report(m);
  bind_calibration(m);
  bind_partial(m);
  bind_diff(m);
  bind_store(m);
}
