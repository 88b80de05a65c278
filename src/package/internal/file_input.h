// package/internal/file_input.h
//
// Internal to korvel (target korvel_internal, not installed). Input for the
// strict readers: padded buffers and reading files or standard input into
// them, with korvel's messages for files that cannot be read.
#ifndef KORVEL_PACKAGE_INTERNAL_FILE_INPUT_H_
#define KORVEL_PACKAGE_INTERNAL_FILE_INPUT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "korvel/package/result.h"

namespace korvel_package::internal {

// Bytes owned by a reader: the document followed by SIMDJSON_PADDING zeros.
// Large documents live in their own mapping backed by huge pages where the
// system allows, which saves most of the page faults of filling it.
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  PaddedBuffer(const PaddedBuffer&) = delete;
  PaddedBuffer& operator=(const PaddedBuffer&) = delete;
  ~PaddedBuffer();

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }  // at least size + SIMDJSON_PADDING once filled
  std::size_t size = 0;

  bool reserve(std::size_t bytes);
  void zero_padding();
  // Hands the memory of bytes [0, end) back to the system, in whole huge
  // pages, when the buffer is a mapping of its own; they read as zeros after.
  // For input that has been read and is not needed again.
  void release_front(std::size_t end);

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t released_ = 0;
};

// Copies `json` into `buffer` and pads it; false when memory runs out.
bool copy_to_buffer(std::string_view json, PaddedBuffer& buffer);

// The name of `path` in messages: "<stdin>" for "-".
std::string source_of(const std::string& path);

// Input that is not a regular file (standard input, a pipe, a device) is
// read whole into memory, up to this many bytes by default.
inline constexpr std::size_t kDefaultMaxStreamBytes = std::size_t{16} << 30;

// Reads the whole file at `path` ("-" reads standard input) into `buffer`.
// Fails with "<source>: <what>"; `noun` says
// what the file should hold: "is a directory, expected a <noun> file", "the
// file is empty, expected a JSON <noun>".
Status read_input(const std::string& path, std::string_view noun, PaddedBuffer& buffer);

// An input opened by open_input; closed with it unless it is standard input.
struct InputFile {
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int fd = -1;
  bool owned = false;
  bool regular = false;  // a regular file: seekable, and `size` is known
  std::size_t size = 0;
};

// The two halves of read_input: opening (failing for a directory), then
// reading from the current position to the end.
Status open_input(const std::string& path, std::string_view noun, InputFile& file);
// Input that is not a regular file fails past `max_stream_bytes`. Input whose
// first byte that is not space cannot open an object is read no further than
// 64 bytes past that byte.
Status read_input(const InputFile& file, const std::string& path, std::string_view noun, PaddedBuffer& buffer,
                  std::size_t max_stream_bytes = kDefaultMaxStreamBytes);

}  // namespace korvel_package::internal

#endif  // KORVEL_PACKAGE_INTERNAL_FILE_INPUT_H_
