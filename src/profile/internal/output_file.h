// profile/internal/output_file.h
//
// Internal to korvel (target korvel_internal, not installed). The one way
// korvel writes an output file, for the library's writers and every output
// of the command:
// - "-" writes standard output directly;
// - a symbolic link (also a dangling one, or a chain) is followed, and the file
//   it names is the one written;
// - a character or block device, a FIFO or a socket is written in place:
//   there is nothing to replace, and renaming over it would remove it;
// - anything else is written to a temporary file beside the target, flushed
//   and synced, given the mode (and, where the system allows, the owner) of
//   the file it replaces or the mode a new file would get, renamed over the
//   target and the folder synced. A failed, full or interrupted write leaves
//   an existing file as it was and removes the temporary one;
// - while the temporary file exists, SIGINT, SIGTERM, SIGHUP and SIGPIPE
//   remove it before ending the process, when their action is the default
//   one (a program that handles them itself, as Python does, keeps its own).
#ifndef KORVEL_PROFILE_INTERNAL_OUTPUT_FILE_H_
#define KORVEL_PROFILE_INTERNAL_OUTPUT_FILE_H_

#include <cstdio>
#include <functional>
#include <string>

#include "korvel/package/result.h"

namespace korvel_profile::internal {

// Fills `file`; a failure of its own, or success. Write errors of the stream
// itself need not be checked: write_output_file checks the stream after.
using OutputFiller = std::function<korvel_package::Status(std::FILE* file)>;

// Writes `path` with `fill` as described above. Fails with the filler's own
// failure, or with "<path>: cannot write: <reason>" (or cannot open, cannot
// create a temporary file beside it) naming `path` as given.
korvel_package::Status write_output_file(const std::string& path, const OutputFiller& fill);

// The file a path names once symbolic links are followed, whether it exists or
// not: `path` itself when it is no link. Stops after 40 links (a loop).
std::string resolve_output_path(const std::string& path);

}  // namespace korvel_profile::internal

#endif  // KORVEL_PROFILE_INTERNAL_OUTPUT_FILE_H_
